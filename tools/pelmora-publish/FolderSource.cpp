/*
 * Reads a published tree straight from disk and answers what `ServedSource` asks of it. Resource
 * names become paths through `describe`. Single reads run on the calling thread and report through
 * a bool and a problem text, while stream checks are spread over a private thread pool, where a
 * job fills only its own slot of the results. `unlisted` works the other way round and walks the
 * disk for files the given list does not name.
 */
#include "FolderSource.h"

#include "Progress.h"
#include "Publisher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRunnable>
#include <QSet>
#include <QThreadPool>

#include <algorithm>

namespace {

constexpr qint64 chunkSize = 1 << 20;

// Reads one stream file through a StreamCheck on a pool thread.
class FileCheckJob : public QRunnable {
public:
    FileCheckJob(const QString &path, const ServedSource::StreamRequest &request, StreamFacts *facts,
                 Progress *progress)
        : path(path), request(request), facts(facts), progress(progress)
    {}

    void run() override
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            facts->readError = file.exists() ? file.errorString() : QStringLiteral("no such file");
            progress->addFile();
            return;
        }
        StreamCheck check(request.maxFileSize);
        QByteArray buffer(chunkSize, Qt::Uninitialized);
        // For a listed size of 10 the loop takes in at most 11 bytes; once `total` is 11 the next
        // request is for 0 bytes, which ends the loop.
        qint64 total = 0;
        qint64 read = 0;
        // One byte past the listed size is enough to know that it is too long.
        while ((read = file.read(buffer.data(), std::min(chunkSize, request.packedSize + 1 - total))) > 0) {
            check.feed(buffer.constData(), read);
            progress->addBytes(read);
            total += read;
        }
        *facts = check.finish();
        // `finish` replaces the whole result, so the error text is set after it.
        if (read < 0)
            facts->readError = file.errorString();
        else if (total > request.packedSize)
            facts->readError = ServedSource::overlongProblem(request.packedSize);
        progress->addFile();
    }

private:
    QString path;
    ServedSource::StreamRequest request;
    StreamFacts *facts;
    Progress *progress;
};

} // namespace

FolderSource::FolderSource(const QString &webRoot)
    : updateDir(QDir::cleanPath(webRoot + QLatin1Char('/') + QLatin1String(Publisher::updateDirectory)))
{}

QString FolderSource::describe(const QString &name) const
{
    return updateDir + QLatin1Char('/') + name;
}

bool FolderSource::readWhole(const QString &name, qint64 maxBytes, QByteArray &bytes, QString &problem)
{
    QFile file(describe(name));
    if (!file.exists()) {
        problem = QStringLiteral("missing");
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read: ") + file.errorString();
        return false;
    }
    // One byte beyond the limit tells a file that is exactly at it from a longer one: with a limit
    // of 100, 100 bytes pass and 101 fail.
    bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) {
        problem = QStringLiteral("larger than %1 bytes").arg(maxBytes);
        return false;
    }
    return true;
}

bool FolderSource::readRange(const QString &name, qint64 offset, qint64 length, QByteArray &bytes, qint64 &size,
                             QString &problem)
{
    QFile file(describe(name));
    if (!file.exists()) {
        problem = QStringLiteral("missing");
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read: ") + file.errorString();
        return false;
    }
    size = file.size();
    bytes.clear();
    // A start at or past the end is no error: the caller gets no bytes and learns the real length
    // from `size`.
    if (offset >= size)
        return true;
    if (!file.seek(offset)) {
        problem = QStringLiteral("cannot read: ") + file.errorString();
        return false;
    }
    // A range over the end is cut to what exists: offset 900 and length 200 in a file of 1000
    // bytes ask for 100.
    bytes = file.read(qMin(length, size - offset));
    if (bytes.size() < qMin(length, size - offset)) {
        problem = QStringLiteral("cannot read: ") + file.errorString();
        return false;
    }
    return true;
}

void FolderSource::checkStreams(const QVector<StreamRequest> &requests, int jobs, QVector<StreamFacts> &facts,
                                Progress &progress)
{
    // Sized before the first job starts and not resized while jobs run, as they keep pointers to
    // its elements.
    facts = QVector<StreamFacts>(requests.size());
    QThreadPool pool;
    pool.setMaxThreadCount(jobs);
    for (int i = 0; i < requests.size(); ++i)
        pool.start(new FileCheckJob(describe(requests[i].name), requests[i], &facts[i], &progress));
    // Times out after 100 ms so that the calling thread can tick; the loop ends only when no job
    // uses `facts` or `progress` any more.
    while (!pool.waitForDone(100))
        progress.tick();
}

QStringList FolderSource::unlisted(const QString &folder, const QStringList &listed)
{
    const QString root = QFileInfo(describe(folder)).absoluteFilePath();
    const QSet<QString> known(listed.begin(), listed.end());
    QStringList extra;
    // Hidden and system entries are included so that stray dot files show up too; linked folders
    // are not entered.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        if (!known.contains(relative))
            extra << relative;
    }
    extra.sort();
    return extra;
}
