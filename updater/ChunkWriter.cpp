#include "updater/ChunkWriter.h"

#include "core/ChunkHasher.h"
#include "core/ContentChunker.h"
#include "platform/OwnFile.h"
#include "updater/ParallelFor.h"
#include "updater/UnpackStream.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace {

QString text(const char *latin)
{
    return QString::fromLatin1(latin);
}

} // namespace

ChunkWriter::ChunkWriter(const QString &cachePath, const QString &keptPath, qint64 keepFrom, qint64 size,
                         const QVector<QString> &sources, QThreadPool *helpers)
    : file(cachePath, UnpackStream::freeSpaceReserve, UnpackStream::spaceCheckInterval), keptPath(keptPath),
      keepFrom(keepFrom), sourcePaths(sources), helpers(helpers), size(size)
{
    file.setExpectedSize(size);
}

ChunkWriter::~ChunkWriter()
{
    // The sources first: the kept file may be one, and Windows renames no open file.
    sources.clear();
    if (!committed && file.bytesWritten() >= keepFrom)
        file.keepAs(keptPath);
}

QThreadPool *ChunkWriter::pool()
{
    // A writer decodes and hashes, which takes a core, and commits its copy, which
    // waits for the disk to take the file's data; one thread more than cores keeps both
    // cores busy through such waits (a fresh installation commits thousands of files).
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(std::max(1, QThread::idealThreadCount()) + 1);
    }
    return pool;
}

bool ChunkWriter::write(const std::vector<ChunkPlan::Item> &batch, QString *why)
{
    // One batch of a build runs at a time, so the build's decoder and stage need no
    // lock. They are not thread_local: under mingw's threads, the destructors of pool
    // threads' thread_local objects ran at process exit and hung or crashed it. The
    // stage lives as long as the batch, so only the batches running, not every build
    // waiting for its answers, hold one; a small file needs no more than its size.
    stage =
        QByteArray(int(std::clamp<qint64>(size, 1, stageBytes + ContentChunker::maxSize)), Qt::Uninitialized);
    const auto dropStage = qScopeGuard([this] { stage = QByteArray(); });
    qint64 staged = 0;
    for (const ChunkPlan::Item &item : batch) {
        if (written + staged + item.rawLength > size) {
            *why = text("the chunks make more than the file's size");
            return false;
        }
        if (staged + item.rawLength > stage.size() && !putStaged(&staged, why))
            return false;
        char *out = stage.data() + staged;
        if (item.group) {
            const ChunkPlan::Group &group = *item.group;
            const char *packed = group.data.constData() + (item.packOffset - group.start);
            if (!codec.decode(packed, item.packedLength, out, item.rawLength)) {
                *why = text("a chunk does not decode");
                return false;
            }
            if (ChunkHasher::of(out, item.rawLength) != item.hash) {
                *why = text("a chunk does not match its hash");
                return false;
            }
        } else {
            QFile *source = sourceFile(item.source);
            if (!source || !source->seek(qint64(item.offset)) ||
                source->read(out, item.rawLength) != qint64(item.rawLength)) {
                *why = text("a file here changed while it was read");
                return false;
            }
            reused += item.rawLength;
        }
        staged += item.rawLength;
    }
    return putStaged(&staged, why);
}

// Checked chunks go to the MD5 and to the file side by side: for a big file rebuilt
// mostly from the installed copy these two are nearly all of the work.
bool ChunkWriter::putStaged(qint64 *staged, QString *why)
{
    const QByteArray bytes = QByteArray::fromRawData(stage.constData(), int(*staged));
    ParallelFor::run(helpers, 1, 2, [&](int job) {
        if (job == 0)
            md5.addData(bytes.constData(), bytes.size());
        else
            file.write(bytes);
    });
    written += *staged;
    *staged = 0;
    if (file.openFailed() || file.writeFailed()) {
        *why = text(file.diskFull() ? "the disk is full" : "update_cache cannot be written");
        return false;
    }
    return true;
}

bool ChunkWriter::finish(const QByteArray &fileHash, QString *why)
{
    if (written != size || md5.result() != fileHash) {
        *why = text("the chunks do not make the listed file");
        return false;
    }
    if (!file.commit()) {
        *why = text("update_cache cannot be written");
        return false;
    }
    committed = true;
    return true; // the file object removes what an earlier build kept
}

QFile *ChunkWriter::sourceFile(quint32 index)
{
    if (index >= quint32(sourcePaths.size()))
        return nullptr;
    while (sources.size() <= size_t(index))
        sources.emplace_back();
    if (!sources[index]) {
        auto source = std::make_unique<QFile>();
        const int descriptor = OwnFile::openForReading(sourcePaths.at(int(index)), true);
        if (descriptor < 0 || !source->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return nullptr;
        sources[index] = std::move(source);
    }
    return sources[index].get();
}
