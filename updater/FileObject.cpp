/*
 * Brings one listed file into the cache folder and reports the outcome through signalFinished. The
 * constructor queues a check on a pool thread; checkDone() then ends at once if the installed or
 * the cached copy already matches, or else starts a chunked build or a whole download, the latter
 * also being the fallback when a build fails. In a whole download, UrlReq feeds an UnpackStream,
 * answerArrived() decides whether the body may be used, and unpackDone() judges the result. Cut
 * transfers resume from the kept part; other failures go through failed(), which retries with
 * growing delays. A process-wide failure flag lets one file's final failure stop the others, so
 * resetForNewUpdate() has to clear it before another update.
 */
#include "updater/FileObject.h"

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "handover/Error.h"
#include "net/RequestLimits.h"
#include "net/UrlReq.h"
#include "updater/ChunkedBuild.h"
#include "updater/FileCheck.h"
#include "updater/FileMover.h"
#include "updater/Manifest.h"
#include "updater/PartialDownload.h"
#include "updater/UnpackStream.h"
#include "updater/UpdateQuery.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// Shared by every FileObject. Once failed() sets it, downloads still under way drop their results
// without calling finishWith(), so nobody should wait for a signal from each of them.
bool downloadsFailed = false;
int requestTimeoutMs = FileObject::defaultRequestTimeoutMs;

constexpr int notFound = 404;

} // namespace

FileObject::FileObject(QObject *parent, const QString &fileName, const QByteArray &fileHash,
                       const QByteArray &packedHash, qint64 fileSize, const QString &cacheDir,
                       const QString &profile, qint64 unpackedSize, const QString &relativePath)
    : QObject(parent), fileName(fileName), relativePath(relativePath.isEmpty() ? fileName : relativePath),
      cacheDir(cacheDir), fileHash(fileHash), packedHash(packedHash),
      fileSize(fileSize), unpackedSize(unpackedSize), profile(profile), alive(std::make_shared<std::atomic<bool>>(true))
{
    // Queued, so that the check starts from the event loop after construction, when the creator
    // has had the chance to connect to signalFinished.
    QMetaObject::invokeMethod(this, &FileObject::startCheck, Qt::QueuedConnection);
}

// Pool jobs hold their own reference to this flag, so it outlives the object; a job that has not
// begun yet sees false and skips the hashing.
FileObject::~FileObject()
{
    *alive = false;
}

QString FileObject::cachePath() const
{
    return QDir::toNativeSeparators(cacheDir + QLatin1Char('/') + QString::fromLatin1(fileHash.toHex()));
}

// Meaningful only after checkDone() has stored localHash. While that is empty, the result is the
// cache folder itself with a trailing separator.
QString FileObject::backupPath() const
{
    return QDir::toNativeSeparators(cacheDir + QLatin1Char('/') + QString::fromLatin1(localHash.toHex()));
}

// The place on disk follows relativePath, while downloadUrl() uses fileName; the two differ when
// the constructor was given a relativePath of its own.
QString FileObject::targetPath() const
{
    return QDir::toNativeSeparators(AppInfo::appDirPath() + QLatin1Char('/') + relativePath);
}

void FileObject::resetForNewUpdate()
{
    downloadsFailed = false;
}

void FileObject::setRequestTimeout(int ms)
{
    requestTimeoutMs = ms;
}

void FileObject::startCheck()
{
    if (fileHash.isEmpty() || packedHash.isEmpty()) {
        Log() << emptyHashText;
        finishWith(StatusFailed);
        return;
    }
    QThreadPool *pool = FileCheck::pool();
    const QPointer<FileObject> self(this);
    const QString installed = AppInfo::appDirPath() + QLatin1Char('/') + relativePath;
    const QString cached = cacheDir + QLatin1Char('/') + QString::fromLatin1(fileHash.toHex());
    // The worker gets copies of the paths and the hash and never touches this object. Its result
    // is posted with the pool as context, because the object may be deleted while the hashing
    // runs; self is tested only when the posted call is executed.
    pool->start(QRunnable::create([pool, self, alive = alive, installed, cached, hash = fileHash] {
        if (!*alive)
            return;
        const FileCheck::Result result = FileCheck::run(installed, cached, hash);
        QMetaObject::invokeMethod(
            pool,
            [self, result] {
                if (self)
                    self->checkDone(result);
            },
            Qt::QueuedConnection);
    }));
}

void FileObject::checkDone(const FileCheck::Result &result)
{
    // Stored before any branch, because backupPath() and buildFromChunks() depend on it. An empty
    // value cannot pass for a match below: startCheck() has already refused an empty fileHash.
    localHash = result.localHash;
    if (localHash == fileHash) {
        finishWith(StatusUpToDate);
    } else if (result.cachedCopyValid) {
        finishWith(StatusReady);
    } else {
        downloadStarted = true;
        // A build needs an index id and a known unpacked size. Zero counts as known; a negative
        // size leads to the whole download.
        if (!chunkIndexId.isEmpty() && unpackedSize >= 0)
            buildFromChunks();
        else
            downloadFile();
    }
}

void FileObject::buildFromChunks()
{
    ChunkedBuild::Target target;
    target.fileName = fileName;
    // Without a local hash there is no readable installed file to take chunks from, which the
    // empty path tells the build.
    target.installedPath = localHash.isEmpty() ? QString() : targetPath();
    target.cachePath = cachePath();
    target.keptPath = keptChunksPath();
    target.fileHash = fileHash;
    target.size = unpackedSize;
    target.packedSize = fileSize;
    ChunkHasher::fromHex(chunkIndexId, &target.indexId);
    const QString server = ServiceConfig::updateServerUrl();
    const QString folder = QLatin1String(Manifest::chunksFolder);
    target.indexUrl = Manifest::updateResourceUrl(server, profile,
                                                  folder + QString::fromLatin1(chunkIndexId) + QLatin1String(ChunkIndex::indexSuffix));
    target.packUrlBase = Manifest::updateResourceUrl(server, profile, folder);
    target.timeoutMs = requestTimeoutMs;
    build = new ChunkedBuild(target, this);
    connect(build, &ChunkedBuild::finished, this, &FileObject::chunksDone);
    status = StatusDownloading;
    build->queue();
}

void FileObject::chunksDone(bool ok, const QString &why)
{
    // The figures are copied before the build is let go, since bytesToFetch() and bytesFetched()
    // answer from these fields afterwards. The build is released with deleteLater() because this
    // slot runs inside its own signal.
    chunkBytesToFetch = build->bytesToFetch();
    chunkBytesFetched = build->bytesFetched();
    const qint64 reused = build->bytesReused();
    build->deleteLater();
    build = nullptr;
    if (downloadsFailed)
        return; // the update is over; the end of this file no longer matters
    if (ok) {
        Log() << QString::fromUtf8(chunksBuiltText)
                     .arg(fileName)
                     .arg(chunkBytesFetched)
                     .arg(unpackedSize)
                     .arg(reused);
        finishWith(StatusReady);
        return;
    }
    Log() << QString::fromUtf8(chunksFailedText).arg(fileName, why);
    // Switches the progress figures back to the whole download: with -1 they come from fileSize
    // and bytesReceived.
    chunkBytesToFetch = -1;
    downloadFile();
}

qint64 FileObject::bytesToFetch() const
{
    if (build)
        return build->bytesToFetch();
    // The test is >= 0 because a finished build may have had nothing to fetch: 0 then stays 0
    // instead of turning into fileSize.
    return chunkBytesToFetch >= 0 ? chunkBytesToFetch : fileSize;
}

qint64 FileObject::bytesFetched() const
{
    if (build)
        return build->bytesFetched();
    return chunkBytesToFetch >= 0 ? chunkBytesFetched : bytesReceived;
}

QString FileObject::downloadUrl() const
{
    return Manifest::updateResourceUrl(ServiceConfig::updateServerUrl(), profile, QLatin1Char('/') + fileName) +
           updateRequestQuery();
}

void FileObject::downloadFile()
{
    {
        Log line;
        line << downloadingText << fileName;
        if (attempt > 1)
            line << attemptText << attempt;
    }
    openStream(attempt > 1);
}

void FileObject::openStream(bool ahead)
{
    delete stream;
    stream = new UnpackStream(cacheDir + QLatin1Char('/') + QString::fromLatin1(fileHash.toHex()), packedHash,
                              fileHash, this);
    // Going past the packed limit raises surplus, which ends the attempt in refuseSurplus(); going
    // past the unpacked one shows up as tooLarge in the outcome.
    stream->setPackedLimit(fileSize);
    stream->setUnpackedLimit(unpackedSize);
    oversize = false;
    connect(stream, &UnpackStream::surplus, this, &FileObject::refuseSurplus);
    connect(stream, &UnpackStream::finished, this, &FileObject::unpackDone);
    if (!partial)
        partial = std::make_unique<PartialDownload>(cacheDir, fileHash, packedHash, fileSize);
    // The request goes out once the stream may hold data; until then the download
    // waits in line, as it would for a connection.
    connect(stream, &UnpackStream::admitted, this, [this] {
        if (downloadsFailed) {
            // Its end would be ignored anyway: give the place back unused.
            stream->deleteLater();
            stream = nullptr;
            return;
        }
        sendRequest(true);
    });
    // Comes after the connections, so that no signal of the stream can be missed. Retries and
    // resumed transfers ask to go ahead of files that have not started.
    stream->requestAdmission(ahead);
    status = StatusDownloading;
}

// One resume more for each full resumeBytes of the packed size: a file of 2.5 times resumeBytes
// gets minResumes + 2. A negative size counts as 0, and the cap of 1048576 extra resumes keeps the
// conversion to int in range.
int FileObject::resumeAllowance() const
{
    return minResumes + int(std::min<qint64>(std::max<qint64>(fileSize, 0) / resumeBytes, 1 << 20));
}

// Resumes without using up an attempt, but only if the cut request added something. If it started
// at byte 4000 and 4000 bytes are still all that is kept, this returns false and the caller treats
// the cut as a failure, so a stalled server cannot cause endless requests.
bool FileObject::resumeAfterCut()
{
    if (!partial || resumes >= resumeAllowance() || partial->readKept() <= resumeFrom)
        return false;
    ++resumes;
    openStream(true);
    return true;
}

void FileObject::sendRequest(bool resume)
{
    request = new UrlReq(this);
    request->setBulk(true);
    connect(request, &UrlReq::signalFinished, this, &FileObject::loadFinish);
    connect(request, &UrlReq::downloadProgress, this, &FileObject::slotDownloadProgress);
    connect(request, &UrlReq::headersReceived, this, [this, request = request.data()] { answerArrived(request); });
    bodyTaken = false;
    resumeFrom = resume ? partial->readKept() : 0;
    if (resumeFrom > 0)
        partial->addRangeHeaders(*request);
    // Progress starts at the kept bytes: with 1000 kept and 200 received, slotDownloadProgress()
    // reports 1200.
    bytesReceived = resumeFrom;
    request->setBodySink(stream);
    request->setMinimumRate(RequestLimits::downloadMinimumBytesPerSecond, requestTimeoutMs);
    request->get(QUrl(downloadUrl()), false, AppInfo::userAgent(), requestTimeoutMs, true);
}

// Runs when the headers are in and decides what the body is worth. bodyTaken stays false for a
// refused answer, which makes loadFinish() fail by status instead of waiting for the stream's
// verdict.
void FileObject::answerArrived(UrlReq *request)
{
    if (!stream)
        return;
    const int answer = request->status();
    if (resumeFrom > 0) {
        if (partial->continues(*request)) {
            Log() << QString::fromUtf8(resumingText).arg(fileName).arg(resumeFrom);
            stream->keepPacked(partial->partPath(), resumeFrom);
            bodyTaken = true;
            return;
        }
        if (answer == 206 || answer == 416) {
            // A rest of something else, or none: ask for the whole, in the same attempt,
            // once. A part that cannot be removed is not asked about again.
            Log() << QString::fromUtf8(notContinuedText).arg(fileName).arg(answer);
            partial->discard();
            request->cancel();
            request->deleteLater();
            // With false, resumeFrom becomes 0, so the new answer cannot enter this branch again.
            sendRequest(false);
            return;
        }
        if (answer == 200)
            Log() << QString::fromUtf8(notContinuedText).arg(fileName).arg(answer);
    }
    if (answer != 200)
        return; // a failure like any other; what was kept stays for the next attempt
    // The whole resource from byte 0: it replaces whatever was kept.
    resumeFrom = 0;
    bodyTaken = true;
    // If the part cannot be started over, the download still goes on; it merely leaves nothing to
    // resume from.
    if (partial->startOver(*request))
        stream->keepPacked(partial->partPath(), 0);
}

void FileObject::loadFinish()
{
    auto *request = qobject_cast<UrlReq *>(sender());
    if (!request) {
        Log() << noSenderText;
        finishWith(StatusFailed);
        return;
    }
    request->deleteLater();
    if (downloadsFailed) {
        delete stream;
        stream = nullptr;
        return;
    }
    requestStatus = request->status();
    if (bodyTaken && stream) {
        // The verdict on the body comes with unpackDone(), once the stream has caught up.
        inputValid = request->bodyKept();
        stream->finish(inputValid);
        return;
    }
    // The body was not used, so there is no digest to judge. Status 0 means that no HTTP answer
    // came, and it gets a message of its own.
    delete stream;
    stream = nullptr;
    if (requestStatus == 0)
        failed(Error(QString::fromUtf8(downloadNoStatusText).arg(fileName), true), requestStatus);
    else
        failed(
            Error(QString::fromUtf8(downloadFailedText).arg(fileName, QString::number(requestStatus)), true),
            requestStatus);
}

void FileObject::unpackDone()
{
    if (!stream)
        return;
    const UnpackStream::Outcome outcome = stream->outcome();
    stream->deleteLater();
    stream = nullptr;
    // A whole download has had its say, right or wrong; a broken one is kept for the
    // next attempt, unless its kept bytes could not be read back.
    if (inputValid || outcome.keptUnreadable || outcome.keptGivenUp || oversize || outcome.tooLarge)
        partial->discard();
    else if (resumeAfterCut())
        return;
    try {
        // The order picks the most telling cause: surplus first, then damage in transfer (packed
        // digest), then a bad unpacking. Disk errors are considered only once both digests match,
        // when the content is known to be right.
        if (oversize || outcome.tooLarge)
            throw Error(QString::fromUtf8(oversizeText).arg(fileName), true);
        if (outcome.packedDigest != packedHash)
            throw Error(QString::fromUtf8(checksumText) + fileName, true);
        Log() << downloadedText << fileName;
        status = StatusUnpacking;
        if (outcome.unpackedDigest != fileHash)
            throw Error(QString::fromUtf8(unpackFailedText) + fileName, true);
        // A full disk is said in so many words: it is the one cause the user can remedy.
        const QString diskFull = outcome.diskFull ? QString::fromUtf8(FileMover::diskFullText) : QString();
        if (outcome.openFailed)
            throw Error(Error::CacheFileOpenFailed, QString::fromUtf8(openFailedText) + fileName + diskFull, true);
        if (!outcome.committed)
            throw Error(Error::CacheWriteFailed, QString::fromUtf8(writeFailedText) + fileName + diskFull, true);
    } catch (const Error &error) {
        failed(error, requestStatus);
        return;
    }
    finishWith(StatusReady);
}

void FileObject::failed(const Error &error, int requestStatus)
{
    // Gives up after the last attempt, on a 404, or on an error code from 100 up, where repeating
    // is not tried. The shared flag is set before finishWith(), so whoever handles the signal
    // already finds the update stopped.
    if (attempt >= maxAttempts || requestStatus == notFound || error.code >= 100) {
        Log() << updateFailedText;
        downloadsFailed = true;
        finishWith(StatusFailed);
        return;
    }
    ++attempt;
    // The delay doubles: attempt was just raised, so the second attempt waits retryDelayMs << 0,
    // the third twice that, the fourth four times.
    QTimer::singleShot(retryDelayMs << (attempt - 2), this, &FileObject::downloadFile);
}

void FileObject::slotDownloadProgress(qint64 received)
{
    bytesReceived = resumeFrom + received;
}

void FileObject::refuseSurplus()
{
    // Whoever sends more than the list announced (a server, or a network in between)
    // would otherwise have the launcher unpack and write whatever it likes until the
    // digest is known at the very end. The stream took none of the surplus; nothing
    // of this attempt is kept for the next.
    if (oversize || !stream)
        return;
    // Set before the stream is finished, because unpackDone() reads it to discard the kept part
    // and to report the excess rather than a wrong checksum. It also turns further surplus signals
    // into no-ops.
    oversize = true;
    if (request) {
        // Read before the request is cancelled; unpackDone() passes it on to failed().
        requestStatus = request->status();
        request->cancel();
        request->deleteLater();
    }
    inputValid = false;
    stream->finish(false);
}

QString FileObject::keptChunksPath() const
{
    return cacheDir + QLatin1Char('/') + QString::fromLatin1(fileHash.toHex()) + QLatin1String(ChunkedBuild::keptSuffix);
}

void FileObject::finishWith(int newStatus)
{
    // What a broken build kept of this file is of no more use.
    if (newStatus != StatusFailed && !chunkIndexId.isEmpty())
        QFile::remove(keptChunksPath());
    // The status is updated before the signal, so that receivers reading it see the new value.
    status = newStatus;
    emit signalFinished(newStatus);
}
