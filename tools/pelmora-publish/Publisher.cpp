/*
 * Publishes a client folder under a web root's update directory: packed streams, optionally chunk
 * packs and indexes, then the list that names them, its hash and its signature. publish settles
 * the paths, reads the served list for reuse, clears the target, packs in a thread pool and writes
 * the manifests after that; hold builds a stage with an empty list instead. profileDir and
 * manifestDir are where output goes, in the stage if there is one, while liveProfileDir stays the
 * served profile. Failing steps add to problems, and notes collects what did not stop the run.
 */
#include "Publisher.h"

#include "ChunkJob.h"
#include "ChunkStore.h"
#include "PackJob.h"
#include "ProfileSignature.h"
#include "Progress.h"
#include "ServedList.h"

#include "core/ChunkIndex.h"
#include "net/RequestLimits.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace {

// `path` with symbolic links resolved, also when its last parts do not exist yet.
QString resolved(const QString &path)
{
    // Walks up to the nearest part that exists, keeping the names passed on the way, since
    // canonicalFilePath gives nothing for a missing path. If /srv/stage links to /data/stage and
    // "new" is not there yet, /srv/stage/new becomes /data/stage/new.
    QFileInfo info(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QStringList missing;
    while (!info.exists() && !info.isRoot()) {
        missing.prepend(info.fileName());
        info.setFile(info.absolutePath());
    }
    const QString existing = info.canonicalFilePath();
    return missing.isEmpty() ? existing : QDir::cleanPath(existing + '/' + missing.join('/'));
}

bool within(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + '/');
}

std::filesystem::path fsPath(const QString &path)
{
    // toStdString gives UTF-8, and u8path reads it as such; a path built straight from the string
    // would use the platform's narrow encoding, which on Windows need not be UTF-8.
    return std::filesystem::u8path(path.toStdString());
}

// A served list bigger than this is no list this tool wrote (a million files take
// about 100 MB); it is then not used for reuse.
constexpr qint64 maxServedListBytes = 512LL * 1024 * 1024;

// What the list of `files` takes at least, known before anything is packed: only the
// packed size is unknown then, and it has a digit at least. A file gets its index id
// for sure when even one segment and one pack per chunk keep its index's head within
// the bound, which holds for every file of up to about 146 MiB.
qint64 leastListBytes(const QVector<ClientFile> &files, bool chunking)
{
    constexpr qint64 md5Field = 32 + 1;
    constexpr qint64 indexField = 1 + 64;
    constexpr qint64 surelyIndexedChunks =
        (ChunkIndex::maxHeadBytes - ChunkIndex::fixedHeadBytes) / (ChunkIndex::packIdBytes + ChunkIndex::segmentEntryBytes);
    qint64 total = 0;
    for (const ClientFile &file : files) {
        const qint64 size = QFileInfo(file.sourcePath).size();
        // Adds up the line that packAll writes: two MD5s with their semicolons, one digit and a
        // semicolon for the packed size, the path, the plain size and the line feed. A 10-byte
        // path and a file of 1000 bytes give 66 + 2 + 11 + 5 = 84, or 149 with an index id.
        total += 2 * md5Field + 1 + 1 + file.listPath.size() + 1 + QByteArray::number(size).size() + 1;
        // Chunks have a minimum size, so size / minChunkBytes + 1 is the most a file can be cut
        // into, the last one perhaps shorter. Only files that fit even then are counted with an
        // id, which keeps the total a lower bound.
        if (chunking && size / ChunkIndex::minChunkBytes + 1 <= surelyIndexedChunks)
            total += indexField;
    }
    return total;
}

QString listTooLarge(qint64 bytes)
{
    return QStringLiteral("%1 bytes, over the %2 bytes launchers accept for a list: every launcher would refuse it; "
                          "publish fewer files or shorter paths")
        .arg(bytes)
        .arg(RequestLimits::listFileBytes);
}

} // namespace

// Output goes to the live folders until publish or hold finds a stage. Members are initialised in
// the order of their declaration, so liveProfileDir has to be declared before profileDir, which
// copies it.
Publisher::Publisher(const QString &webRoot, const QString &projectId, int level, int jobs)
    : level(level), jobs(jobs), webRoot(webRoot), projectId(projectId),
      liveProfileDir(QDir::cleanPath(webRoot + '/' + updateDirectory) + '/' + projectId + profileSuffix),
      manifestDir(QDir::cleanPath(webRoot + '/' + updateDirectory)), profileDir(liveProfileDir)
{}

// Defined here, where ServedList and ChunkStore are complete types, as std::unique_ptr needs to
// delete what it owns.
Publisher::~Publisher() = default;

// An empty result means the id can be used. Any ".." is refused, even inside a name such as
// "a..b". A line feed among the control characters would also break the profile line of the
// signature file, which is read line by line.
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
    notes.clear();
    if (!stageRoot.isEmpty()) {
        manifestDir = QDir::cleanPath(stageRoot + '/' + updateDirectory);
        profileDir = manifestDir + '/' + projectId + profileSuffix;
    }
    const QVector<ClientFile> &clientFiles = client.files();
    // Refused before a stream is written: in place, streams replace the served ones.
    const qint64 leastBytes = leastListBytes(clientFiles, chunkLevel > 0);
    if (leastBytes > RequestLimits::listFileBytes) {
        problems << QStringLiteral("%1.list: at least %2").arg(profileDir, listTooLarge(leastBytes));
        return false;
    }
    // Reads from the live profile even when a stage is used, since the stage gets no copy of the
    // served list. packAll and prepareChunks depend on the result, so this comes before both.
    readServed();
    if (!stageRoot.isEmpty() && !prepareStage(false))
        return false;
    // The order matters: the overlap check has to pass before clearWay deletes anything, and the
    // folders have to be free before packing starts. The first failure stops the rest.
    if (!prepareProfileFolder(client.canonicalPath()) || !clearWay(clientFiles) || !prepareChunks())
        return false;
    QByteArray list;
    if (!packAll(clientFiles, list))
        return false;
    // The earlier test used a lower bound with one digit for each packed size; now the real length
    // is known and can still be over the limit.
    if (list.size() > RequestLimits::listFileBytes) {
        problems << QStringLiteral("%1.list: %2 (not written)").arg(profileDir, listTooLarge(list.size()));
        return false;
    }
    const QByteArray hash = QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex();
    if (!writeWhole(profileDir + ".list", list) || !writeWhole(profileDir + ".hash", hash) ||
        !writeSignature(list, QDateTime::currentSecsSinceEpoch()))
        return false;
    // Stale entries go only after the new list is written, because until then the old list still
    // names them. A stage starts empty and gets none of the old streams, so it has nothing to
    // clean.
    if (stageRoot.isEmpty()) {
        removeStale(profileDir, QString());
        chunkStore->removeUnnamed(problems);
    }
    // A stale entry that cannot be removed makes the result false although the new manifests are
    // already in place.
    return problems.isEmpty();
}

// Fills served for reuse, or leaves it null, which is normal on a first publication. Trouble with
// the old list is only a note: it costs packing time but does not stop the run.
void Publisher::readServed()
{
    // Without this, a second publish on the same object could reuse the list of the run before.
    served.reset();
    QFile file(liveProfileDir + ".list");
    if (!file.exists())
        return;
    if (file.size() > maxServedListBytes || !file.open(QIODevice::ReadOnly)) {
        notes << QStringLiteral("%1: cannot be read, every file is packed anew").arg(file.fileName());
        return;
    }
    served = std::make_unique<ServedList>(file.readAll());
    if (!served->problems().isEmpty())
        notes << QStringLiteral("%1: %2 unusable lines, their files are packed anew (first: %3)")
                     .arg(file.fileName())
                     .arg(served->problems().size())
                     .arg(served->problems().first());
}

// Builds a stage that mirrors the web root with its streams and chunks but gives this profile an
// empty list. Nothing is packed, and the live root is only read.
bool Publisher::hold()
{
    problems.clear();
    notes.clear();
    if (stageRoot.isEmpty()) {
        problems << QStringLiteral("holding needs a stage folder (--stage DIR)");
        return false;
    }
    manifestDir = QDir::cleanPath(stageRoot + '/' + updateDirectory);
    profileDir = manifestDir + '/' + projectId + profileSuffix;
    if (!QFileInfo(liveProfileDir + ".list").isFile()) {
        problems << QStringLiteral("%1.list: no such file: the web root does not serve the project").arg(liveProfileDir);
        return false;
    }
    // With true the served streams and chunk packs come along too, so files named by the served
    // list can still be fetched from the stage.
    if (!prepareStage(true))
        return false;
    if (!QDir().mkpath(manifestDir)) {
        problems << QStringLiteral("%1: cannot create the folder").arg(manifestDir);
        return false;
    }
    // An empty list tells a launcher that starts now that there is nothing to fetch.
    const QByteArray empty;
    qint64 time = QDateTime::currentSecsSinceEpoch();
    QFile liveSignature(liveProfileDir + ProfileSignature::suffix);
    ProfileSignature::Parsed parsed;
    QString ignored;
    // The held files keep the time of the live signature when it can be read: if that says
    // 1765843200, so does the new one. Otherwise the current time stays. One byte over the limit
    // is read so that parse can refuse a file that is too long.
    if (liveSignature.open(QIODevice::ReadOnly) &&
        ProfileSignature::parse(liveSignature.read(ProfileSignature::maxFileBytes + 1), parsed, ignored))
        time = parsed.time;
    return writeWhole(profileDir + ".list", empty) &&
           writeWhole(profileDir + ".hash", QCryptographicHash::hash(empty, QCryptographicHash::Md5).toHex()) &&
           writeSignature(empty, time);
}

bool Publisher::writeSignature(const QByteArray &list, qint64 time)
{
    const QString path = profileDir + ProfileSignature::suffix;
    // Without a key, a signature left from before would cover the MD5 of another list, so it has
    // to go. exists() follows links and is false for a dangling one, hence the separate isSymLink
    // test.
    if (signingKey.isEmpty()) {
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
            if (!QFile::remove(path)) {
                problems << QStringLiteral("%1: cannot remove the signature of the earlier publication").arg(path);
                return false;
            }
            notes << QStringLiteral("%1: removed: it signed the earlier publication; launchers built with a key "
                                    "refuse this profile until it is published with --sign-key")
                         .arg(path);
        }
        return true;
    }
    // The signed profile name is the last part of profileDir, the project id with its suffix, so a
    // stage and the live root give the same name. sign takes the raw 16-byte MD5 and turns it into
    // hex itself.
    return writeWhole(path, ProfileSignature::sign(QFileInfo(profileDir).fileName(), time,
                                                   QCryptographicHash::hash(list, QCryptographicHash::Md5),
                                                   signingKey));
}

// Accepts only a new or empty stage that is separate from the web root, then fills it from there.
// withServedStreams is true for hold, which packs nothing, and false for publish, which makes the
// streams itself.
bool Publisher::prepareStage(bool withServedStreams)
{
    // Resolved first, so that a symbolic link or a ".." cannot hide an overlap. A stage inside the
    // web root would be mirrored into itself.
    const QString stage = resolved(stageRoot);
    const QString live = resolved(webRoot);
    if (within(stage, live) || within(live, stage)) {
        problems << QStringLiteral("the stage %1 and the web root %2 overlap: put the stage beside the web root")
                        .arg(stage, live);
        return false;
    }
    const QFileInfo info(stage);
    // Hidden and System are asked for so that dot files and dangling links also count as content.
    if (info.exists() &&
        (!info.isDir() ||
         !QDir(stage).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty())) {
        problems << QStringLiteral("%1: the stage must be a new or empty folder").arg(stageRoot);
        return false;
    }
    if (!QDir().mkpath(stage)) {
        problems << QStringLiteral("%1: cannot create the folder").arg(stageRoot);
        return false;
    }
    // A web root that does not exist yet has nothing to mirror, and that counts as success.
    return !QFileInfo(live).isDir() || mirrorLiveRoot(live, stage, withServedStreams);
}

// Everything of the live web root but this profile's manifests (and, unless
// `withServedStreams`, its streams), into the stage: folders made anew, files
// hard-linked (copied where no link can be made), symbolic links as they are.
bool Publisher::mirrorLiveRoot(const QString &liveRoot, const QString &stage, bool withServedStreams)
{
    const QString profileRelative = QStringLiteral("%1/%2%3").arg(QLatin1String(updateDirectory), projectId,
                                                                   QLatin1String(profileSuffix));
    QSet<QString> skipped{profileRelative + ".list", profileRelative + ".hash",
                          profileRelative + ProfileSignature::suffix};
    if (!withServedStreams) {
        // The packs still used are linked once the new indexes say which they are.
        skipped.insert(profileRelative);
        skipped.insert(profileRelative + ChunkIndex::folderSuffix);
    }
    int copies = 0;
    // Holds folders still to be walked, relative to the root; the empty string is the root itself.
    // A folder is added only after its copy is created, so its entries find their parent in the
    // stage.
    QStringList pending{QString()};
    while (!pending.isEmpty()) {
        const QString relative = pending.takeLast();
        const QString from = relative.isEmpty() ? liveRoot : liveRoot + '/' + relative;
        const QFileInfoList entries =
            QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            const QString name = relative.isEmpty() ? entry.fileName() : relative + '/' + entry.fileName();
            if (skipped.contains(name))
                continue;
            const QString to = stage + '/' + name;
            std::error_code error;
            // Links are tested first because isDir follows them: a link to a folder would
            // otherwise be walked as a folder, without end if it pointed to one of its parents.
            if (entry.isSymLink()) {
                std::filesystem::copy_symlink(fsPath(entry.absoluteFilePath()), fsPath(to), error);
            } else if (entry.isDir()) {
                std::filesystem::create_directory(fsPath(to), error);
                pending << name;
            } else {
                // A hard link shares its data with the live file, so writing into it in place
                // would change what is served; replace such a file as a whole, as writeWhole does.
                // Linking fails across file systems, and then a copy is tried; if that fails too,
                // the error of the link is reported.
                std::filesystem::create_hard_link(fsPath(entry.absoluteFilePath()), fsPath(to), error);
                if (error && QFile::copy(entry.absoluteFilePath(), to)) {
                    error.clear();
                    ++copies;
                }
            }
            if (error) {
                problems << QStringLiteral("%1: cannot bring it into the stage: %2")
                                .arg(to, QString::fromStdString(error.message()));
                return false;
            }
        }
    }
    if (copies > 0)
        notes << QStringLiteral("%1 files of the web root were copied into the stage, not linked: "
                                "put the stage on the web root's file system")
                     .arg(copies);
    return true;
}

bool Publisher::prepareProfileFolder(const QString &clientRoot)
{
    // Publishing into the client would publish the output next time; a client inside
    // the update directory could be removed as stale. Checked before anything is created.
    const QString manifestsResolved = resolved(manifestDir);
    // clientRoot is canonical, so manifestDir has to be resolved before the two can be compared as
    // text.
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
    // Both folders are tested before any packing: the manifests go into one and the streams into
    // the other.
    if (!manifests.isWritable() || !profile.isWritable()) {
        problems << QStringLiteral("%1: not writable").arg(manifests.isWritable() ? profileDir : manifestDir);
        return false;
    }
    return true;
}

// Also fills publishedFiles and publishedFolders, which removeStale later takes as the full set of
// what to keep. Both hold paths relative to profileDir.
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
        // For a/b/c.txt this visits "a" and then "a/b". Going from the outside in, a link at "a"
        // is gone before anything is looked up beneath it. Folders seen for an earlier file are
        // skipped.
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
        // A plain file at the target is left alone, as only a link or a folder would stand in the
        // way of a stream.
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
    // isDir is also true for a link to a folder; such a link must be removed itself, not the
    // contents it points to.
    const bool removed =
        info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
    if (!removed)
        problems << QStringLiteral("%1: cannot remove what is in the way").arg(path);
    return removed;
}

bool Publisher::prepareChunks()
{
    // The first path is where served chunks are found, the second where new ones go; without a
    // stage they are the same folder.
    chunkStore = std::make_unique<ChunkStore>(liveProfileDir + ChunkIndex::folderSuffix,
                                              profileDir + ChunkIndex::folderSuffix);
    // Without chunks the store stays empty: in place, whatever chunks were served go.
    if (chunkLevel == 0)
        return true;
    if (served)
        chunkStore->learnServed(*served, notes);
    QString error;
    if (!chunkStore->prepare(&error)) {
        problems << error;
        return false;
    }
    return true;
}

bool Publisher::packAll(const QVector<ClientFile> &clientFiles, QByteArray &list)
{
    // Each job gets a pointer to its own element of results, and of cut when chunking, so neither
    // vector may be resized or copied and written to while the pool runs.
    QVector<PackResult> results(clientFiles.size());
    std::atomic_bool cancelled{false};
    // Largest first: a big file started last would leave the other threads idle.
    QVector<int> order(clientFiles.size());
    QVector<qint64> sizes(clientFiles.size());
    qint64 totalSize = 0;
    for (int i = 0; i < clientFiles.size(); ++i) {
        order[i] = i;
        sizes[i] = QFileInfo(clientFiles[i].sourcePath).size();
        totalSize += sizes[i];
    }
    // Only the starting order changes: sizes 5, 900 and 70 give the order 1, 2, 0. Results keep
    // the index of their file, so the list follows the client's order whichever job ends first.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[a] > sizes[b]; });
    // A file's chunks are cut beside its stream, each in a job of its own, so that one
    // large file keeps two cores busy.
    const bool chunking = chunkLevel > 0;
    QVector<ChunkResult> cut(chunking ? clientFiles.size() : 0);
    const int passes = chunking ? 2 : 1;
    Progress progress(QStringLiteral("publishing"), clientFiles.size(), totalSize, progressMs, stderr);
    progress.setPasses(passes);
    {
        QThreadPool pool;
        pool.setMaxThreadCount(jobs);
        for (const int i : order) {
            pool.start(new PackJob(clientFiles[i].sourcePath, profileDir + '/' + clientFiles[i].relativePath,
                                   clientFiles[i].relativePath, level, served.get(), liveProfileDir, &results[i],
                                   &cancelled, &progress));
            if (chunking)
                pool.start(new ChunkJob(clientFiles[i].sourcePath, chunkStore.get(), chunkLevel, &cut[i], &cancelled,
                                        &progress));
        }
        // waitForDone gives false after 100 ms with work left, so tick runs about ten times a
        // second on this thread. The loop ends when no job is left that could still use results,
        // cancelled or progress.
        while (!pool.waitForDone(100))
            progress.tick();
    }
    progress.finish();
    for (const PackResult &result : results)
        if (!result.error.isEmpty())
            problems << result.error;
    for (const ChunkResult &result : cut)
        if (!result.error.isEmpty())
            problems << result.error;
    QVector<QByteArray> indexIds(clientFiles.size());
    // Errors of all the jobs are gathered before stopping, so one run reports them together.
    // indexIds starts with empty entries and indexAll fills in those files that get an index.
    if (!problems.isEmpty() || (chunking && !indexAll(clientFiles, results, cut, indexIds)))
        return false;

    int copied = 0;
    for (int i = 0; i < clientFiles.size(); ++i) {
        const PackResult &result = results[i];
        // The fifth field comes after the four that launchers read, the sixth after
        // the five that launchers without chunks read.
        list += result.fileMd5.toHex() + ';' + result.packedMd5.toHex() + ';' +
                QByteArray::number(result.bytesOut) + ';' + clientFiles[i].listPath + ';' +
                QByteArray::number(result.bytesIn) + (indexIds[i].isEmpty() ? QByteArray() : ';' + indexIds[i]) +
                '\n';
        totalIn += result.bytesIn;
        totalOut += result.bytesOut;
        reused += result.reused ? 1 : 0;
        copied += result.copied ? 1 : 0;
    }
    if (copied > 0)
        notes << QStringLiteral("%1 reused streams were copied, not linked: put the stage on the web root's "
                                "file system")
                     .arg(copied);
    files = clientFiles.size();
    return true;
}

// After the jobs: closes the new packs, then writes each file's index; only then may
// a list name them.
bool Publisher::indexAll(const QVector<ClientFile> &clientFiles, const QVector<PackResult> &packed,
                         const QVector<ChunkResult> &cut, QVector<QByteArray> &indexIds)
{
    QString error;
    if (!chunkStore->finishPacks(&error)) {
        problems << error;
        return false;
    }
    int streamOnly = 0;
    for (int i = 0; i < clientFiles.size(); ++i) {
        const ChunkResult &result = cut[i];
        // The stream and the chunks come from two separate reads of the source. Different MD5s
        // mean it changed in between, and the index would describe other content than the stream.
        // The loop goes on, so further changed files are reported as well.
        if (!result.beyondIndex && result.fileMd5 != packed[i].fileMd5) {
            problems << QStringLiteral("%1: changed while it was published: publish again")
                            .arg(clientFiles[i].sourcePath);
            continue;
        }
        ChunkDigest id;
        const QByteArray index = result.beyondIndex ? QByteArray() : chunkStore->indexOf(result.chunks, &id);
        // Either the job found the file beyond an index or indexOf gave none. Its id stays empty,
        // and packAll then leaves out the sixth field.
        if (index.isEmpty()) {
            ++streamOnly;
            continue;
        }
        if (!chunkStore->putIndex(id, index, &error)) {
            problems << error;
            return false;
        }
        indexIds[i] = ChunkHasher::toHex(id);
    }
    if (streamOnly > 0)
        notes << QStringLiteral("%1 files are too large for a chunk index: launchers fetch their streams")
                     .arg(streamOnly);
    int copies = 0;
    // A changed file ends the run here, before served packs are linked. Linking has to follow the
    // loop, since the new indexes decide which of those packs are still used.
    if (!problems.isEmpty() || !chunkStore->linkServedPacks(problems, &copies))
        return false;
    if (copies > 0)
        notes << QStringLiteral("%1 served packs were copied into the stage, not linked: put the stage on the web "
                                "root's file system")
                     .arg(copies);
    chunkLine = QStringLiteral("%1: %2 chunks packed, %3 bytes in %4 new packs; %5 served chunks reused")
                    .arg(chunkStore->path())
                    .arg(chunkStore->newChunks())
                    .arg(chunkStore->newBytes())
                    .arg(chunkStore->newPacks())
                    .arg(chunkStore->reusedChunks());
    return true;
}

bool Publisher::writeWhole(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and commit renames it over the target, so a reader sees
    // the old content or the whole new one. After a short write commit is not reached and the old
    // file stays.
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
    // Relies on the sets filled by clearWay in the same run; with empty sets it would delete
    // everything below folder. prefix is the path of folder relative to profileDir, empty at the
    // top.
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
        // A link is removed even under a published name, as the streams are plain files. Links to
        // folders also end up here and are not entered.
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
