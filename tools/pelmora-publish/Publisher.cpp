#include "Publisher.h"
#include "PackJob.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QThreadPool>

#include <atomic>

namespace {

// `path` with symbolic links resolved, also when its last parts do not exist yet.
QString resolved(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QStringList missing;
    while (!info.exists() && !info.isRoot()) {
        missing.prepend(info.fileName());
        info.setFile(info.absolutePath());
    }
    const QString existing = info.canonicalFilePath();
    return missing.isEmpty() ? existing : QDir::cleanPath(existing + '/' + missing.join('/'));
}

} // namespace

Publisher::Publisher(const QString &webRoot, const QString &projectId, int level, int jobs)
    : level(level), jobs(jobs), manifestDir(QDir::cleanPath(webRoot + '/' + updateDirectory)),
      profileDir(manifestDir + '/' + projectId + profileSuffix)
{}

QString Publisher::projectIdProblem(const QString &projectId)
{
    // The identifier becomes a file name next to the other profiles' files.
    if (projectId.isEmpty())
        return QStringLiteral("the project id is empty");
    if (projectId.contains('/') || projectId.contains('\\') || projectId.contains(QLatin1String("..")))
        return QStringLiteral("the project id \"%1\" must not contain \"/\", \"\\\" or \"..\"")
            .arg(projectId);
    for (const QChar c : projectId)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the project id must not contain control characters");
    return {};
}

bool Publisher::publish(const ClientFolder &client)
{
    problems.clear();
    const QVector<ClientFile> &clientFiles = client.files();
    if (!prepareProfileFolder(client.canonicalPath()) || !clearWay(clientFiles))
        return false;
    QByteArray list;
    if (!packAll(clientFiles, list))
        return false;
    const QByteArray hash = QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex();
    if (!writeWhole(profileDir + ".list", list) || !writeWhole(profileDir + ".hash", hash))
        return false;
    removeStale(profileDir, QString());
    return problems.isEmpty();
}

bool Publisher::prepareProfileFolder(const QString &clientRoot)
{
    // Publishing into the client would publish the output next time; a client inside
    // the update directory could be removed as stale. Checked before anything is created.
    const QString manifestsResolved = resolved(manifestDir);
    if (manifestsResolved == clientRoot || manifestsResolved.startsWith(clientRoot + '/') ||
        clientRoot.startsWith(manifestsResolved + '/')) {
        problems << QStringLiteral("%1 and %2 overlap: keep the client folder out of the web root's "
                                   "update directory and vice versa")
                        .arg(clientRoot, manifestsResolved);
        return false;
    }
    if (!QDir().mkpath(profileDir)) {
        problems << QStringLiteral("%1: cannot create the folder").arg(profileDir);
        return false;
    }
    const QFileInfo manifests(manifestDir);
    const QFileInfo profile(profileDir);
    if (!manifests.isWritable() || !profile.isWritable()) {
        problems << QStringLiteral("%1: not writable").arg(manifests.isWritable() ? profileDir : manifestDir);
        return false;
    }
    return true;
}

bool Publisher::clearWay(const QVector<ClientFile> &clientFiles)
{
    // An earlier publication may hold a file where a folder is needed now, or the other
    // way round. Those entries are stale anyway; they go first so that the new files
    // fit. Symbolic links go too: writing through one could land outside the web root.
    publishedFiles.clear();
    publishedFolders.clear();
    for (const ClientFile &file : clientFiles) {
        publishedFiles.insert(file.relativePath);
        const QStringList parts = file.relativePath.split('/');
        QString folder;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            folder += (i ? "/" : "") + parts[i];
            if (publishedFolders.contains(folder))
                continue;
            publishedFolders.insert(folder);
            const QString path = profileDir + '/' + folder;
            const QFileInfo info(path);
            if (info.isSymLink() || (info.exists() && !info.isDir())) {
                if (!removeInTheWay(path))
                    return false;
            }
        }
        const QString target = profileDir + '/' + file.relativePath;
        const QFileInfo info(target);
        if (info.isSymLink() || info.isDir()) {
            if (!removeInTheWay(target))
                return false;
        }
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            problems << QStringLiteral("%1: cannot create the folder").arg(QFileInfo(target).absolutePath());
            return false;
        }
    }
    return true;
}

bool Publisher::removeInTheWay(const QString &path)
{
    const QFileInfo info(path);
    const bool removed =
        info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
    if (!removed)
        problems << QStringLiteral("%1: cannot remove what is in the way").arg(path);
    return removed;
}

bool Publisher::packAll(const QVector<ClientFile> &clientFiles, QByteArray &list)
{
    QVector<PackResult> results(clientFiles.size());
    std::atomic_bool cancelled{false};
    {
        QThreadPool pool;
        pool.setMaxThreadCount(jobs);
        // Largest first: a big file started last would leave the other threads idle.
        QVector<int> order(clientFiles.size());
        for (int i = 0; i < order.size(); ++i)
            order[i] = i;
        QVector<qint64> sizes(clientFiles.size());
        for (int i = 0; i < clientFiles.size(); ++i)
            sizes[i] = QFileInfo(clientFiles[i].sourcePath).size();
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
        for (const int i : order)
            pool.start(new PackJob(clientFiles[i].sourcePath, profileDir + '/' + clientFiles[i].relativePath,
                                   level, &results[i], &cancelled));
        pool.waitForDone();
    }
    for (const PackResult &result : results)
        if (!result.error.isEmpty())
            problems << result.error;
    if (!problems.isEmpty())
        return false;

    for (int i = 0; i < clientFiles.size(); ++i) {
        const PackResult &result = results[i];
        list += result.fileMd5.toHex() + ';' + result.packedMd5.toHex() + ';' +
                QByteArray::number(result.bytesOut) + ';' + clientFiles[i].listPath + '\n';
        totalIn += result.bytesIn;
        totalOut += result.bytesOut;
    }
    files = clientFiles.size();
    return true;
}

bool Publisher::writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    problems << QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
    return false;
}

// Removes everything below `folder` that the new list does not name. True when the
// folder is empty afterwards.
bool Publisher::removeStale(const QString &folder, const QString &prefix)
{
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int kept = 0;
    for (const QFileInfo &entry : entries) {
        const QString relative = prefix.isEmpty() ? entry.fileName() : prefix + '/' + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            // A stale folder that is not empty afterwards has already had its failures reported.
            const bool empty = removeStale(entry.absoluteFilePath(), relative);
            if (publishedFolders.contains(relative) || !empty) {
                ++kept;
            } else if (!QDir(folder).rmdir(entry.fileName())) {
                problems
                    << QStringLiteral("%1: cannot remove the stale folder").arg(entry.absoluteFilePath());
                ++kept;
            }
            continue;
        }
        if (publishedFiles.contains(relative) && !entry.isSymLink()) {
            ++kept;
            continue;
        }
        if (!QFile::remove(entry.absoluteFilePath())) {
            problems << QStringLiteral("%1: cannot remove the stale file").arg(entry.absoluteFilePath());
            ++kept;
        }
    }
    return kept == 0;
}
