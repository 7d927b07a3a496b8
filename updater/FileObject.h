#pragma once

#include "updater/FileCheck.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class ChunkedBuild;
class Error;
class PartialDownload;
class UnpackStream;
class UrlReq;

// One entry of the update list: finds out whether the installed file is already
// right, whether a verified copy already waits in update_cache, or whether the file
// has to be downloaded, and in the last case downloads it (up to three attempts),
// unpacks it from bzip2 and stores the verified result in update_cache under the hex
// of its file hash. The outcome is reported once by signalFinished(): StatusReady,
// StatusUpToDate or StatusFailed. Nothing in the program's folder is changed here.
//
// The state machine lives on the GUI thread; the heavy work does not. Installed and
// cached files are hashed on a shared pool of a few threads (one per core), and a
// download is hashed, unpacked, hashed again and written while it arrives
// (UnpackStream), so memory does not grow with the file and both cores are busy. A
// download's request goes out when its stream is admitted (see UnpackStream); until
// then it waits in line, with status StatusDownloading. Logged lines, reported
// errors, statuses and cache files are the same as if everything were done at the end
// of the download, in this order: download failure, packed digest, "downloaded" line,
// unpacked digest, opening, writing.
//
// A download that breaks leaves its packed bytes in update_cache (PartialDownload);
// the next attempt, or the next run, asks only for the rest and unpacks the kept
// bytes again before it. bytesReceived counts the kept bytes too. A download whose
// connection is cut or falls silent after it brought bytes that were kept is no
// failed attempt: it goes on at once from there, in the same attempt and without an
// Error, up to resumeAllowance() times per file (so that a server that sends a few
// bytes a connection cannot keep it going for ever).
//
// Every failed attempt is an Error with its report on. A failure is retried after a
// pause (retryDelayMs, doubled for the third attempt), up to the third attempt,
// except after a 404 or an Error code of 100 or more (the cache cannot be written). A
// file that fails for good sets the process-wide "downloads failed" flag; from then on
// every file object ignores the end of its running download.
class FileObject : public QObject {
    Q_OBJECT
public:
    enum Status {
        StatusWaiting = 0,     // created, check not yet run
        StatusDownloading = 1, // a request is running
        StatusUnpacking = 2,   // the download matched its packed hash
        StatusReady = 3,       // a verified copy is in update_cache
        StatusUpToDate = 4,    // the installed file is already right
        StatusFailed = 5,      // the file cannot be provided; the update ends
    };

    static constexpr int defaultRequestTimeoutMs = 30000;
    static constexpr int maxAttempts = 3;
    // Before the second attempt; twice as long before the third. A server that has just
    // dropped connections, or a link that has just come back, gets a moment.
    static constexpr int retryDelayMs = 500;
    // A download may go on after a cut minResumes times, and once more for every
    // resumeBytes of its size: a link that cuts every connection after a few MiB needs
    // fewer.
    static constexpr int minResumes = 8;
    static constexpr qint64 resumeBytes = 1024 * 1024;

    static constexpr char emptyHashText[] = "FileObject::startCheck() remoteHash.isEmpty()!";
    static constexpr char noSenderText[] = "Отсутствует sender(), вызвавший слот FileObject::loadFinish()!";
    static constexpr char downloadingText[] = "Скачиваем файл";
    static constexpr char attemptText[] = "попытка";
    static constexpr char downloadFailedText[] = "Не удалось скачать файл %1. Ошибка %2";
    // For status 0: a request that ended with neither an HTTP status nor a network
    // error. A real time-out is status -5 and takes downloadFailedText; the words of
    // this text are older than that distinction and stay as the logs know them.
    static constexpr char downloadNoStatusText[] =
        "Не удалось скачать файл %1. Истекло время ожидания ответа сервера";
    static constexpr char checksumText[] = "Контрольная сумма не совпадает! ";
    static constexpr char downloadedText[] = "Успешно скачан файл";
    static constexpr char unpackFailedText[] = "Не удалось распаковать файл обновления ";
    static constexpr char openFailedText[] = "Не удалось открыть файл для записи ";
    static constexpr char writeFailedText[] = "Не удалось записать файл ";
    static constexpr char updateFailedText[] = "UPDATE FAILED 1";
    static constexpr char resumingText[] = "Докачиваем файл %1 с байта %2";
    static constexpr char notContinuedText[] = "Сервер не продолжил файл %1 (ответ %2): скачиваем заново";
    static constexpr char oversizeText[] = "Файл %1 больше, чем указано в списке обновления";
    static constexpr char chunksBuiltText[] = "Собран из частей файл %1: скачано %2 байт из %3, взято с диска %4";
    static constexpr char chunksFailedText[] = "Файл %1 не собран из частей (%2): скачиваем его целиком";

    // `parent` is the update driver. `relativePath` is the normalised form of `fileName`
    // (the same when not given). Hashes are the decoded 16-byte digests of the
    // list; `fileSize` is the download size: a download that brings more is refused
    // (unless it is 0, unknown). `unpackedSize` (-1 when the list does not say) bounds
    // what it may unpack to. The check starts on the next turn of the event loop.
    FileObject(QObject *parent, const QString &fileName, const QByteArray &fileHash,
               const QByteArray &packedHash, qint64 fileSize, const QString &cacheDir,
               const QString &profile, qint64 unpackedSize = -1, const QString &relativePath = QString());
    ~FileObject() override;

    // Native paths: the verified copy in update_cache, the parking place of the
    // installed file (named after the MD5 it was found with), the installed file.
    QString cachePath() const;
    QString backupPath() const;
    QString targetPath() const;


    // Before the check has run: the profile serves this file as chunks too, from the
    // index with this id (64 hex digits). A file to fetch is then first rebuilt from
    // chunks (ChunkedBuild), and fetched as its stream only when that fails.
    void setChunkIndex(const QByteArray &id) { chunkIndexId = id; }

    // The bytes this file has to fetch (an estimate while a chunk plan is not yet
    // whole) and has fetched, for the progress of the whole update.
    qint64 bytesToFetch() const;
    qint64 bytesFetched() const;

    // A new update starts with no failed downloads (for a second update in one process).
    static void resetForNewUpdate();
    // The silence after which a download is given up; defaultRequestTimeoutMs unless
    // changed (tests shorten it).
    static void setRequestTimeout(int ms);

    // The name as the list writes it, for the download address, messages and records.
    const QString fileName;
    // Where it is installed, relative to the program's folder ("/"-separated).
    const QString relativePath;
    const QString cacheDir;
    const QByteArray fileHash;
    const QByteArray packedHash;
    QByteArray localHash; // MD5 of the installed file as found; empty if missing or unreadable
    int attempt = 1;
    const qint64 fileSize;
    const qint64 unpackedSize;
    qint64 bytesReceived = 0;
    bool downloadStarted = false;
    int status = StatusWaiting;
    const QString profile;

signals:
    void signalFinished(int status);

public slots:
    void downloadFile();
    void loadFinish();
    void startCheck();
    void slotDownloadProgress(qint64 bytesReceived);

private:
    void checkDone(const FileCheck::Result &result);
    void buildFromChunks();
    // A new stream for the next request: `ahead` puts it at the front of the line.
    void openStream(bool ahead);
    // After a broken download: goes on from what it kept, when that grew.
    bool resumeAfterCut();
    int resumeAllowance() const;
    void chunksDone(bool ok, const QString &why);
    // With `resume`, asks for the rest of what an earlier attempt kept, if anything.
    void sendRequest(bool resume);
    void answerArrived(UrlReq *request);
    void refuseSurplus();
    void unpackDone();
    void finishWith(int newStatus);
    // Retries or gives up after a failed attempt.
    void failed(const Error &error, int requestStatus);
    QString downloadUrl() const;
    QString keptChunksPath() const;

    UnpackStream *stream = nullptr; // of the running attempt
    std::unique_ptr<PartialDownload> partial; // null for small files and twins
    qint64 resumeFrom = 0;   // bytes the running request continues from
    int resumes = 0;         // downloads gone on after a cut
    bool bodyTaken = false;  // the running request's answer goes into the stream
    bool inputValid = false; // the last attempt's input was whole
    bool oversize = false;   // the last attempt brought more than the list says
    QPointer<UrlReq> request; // the running one
    QByteArray chunkIndexId;
    QPointer<ChunkedBuild> build; // while the file is rebuilt from chunks
    qint64 chunkBytesToFetch = -1; // of the finished build; -1 without one
    qint64 chunkBytesFetched = 0;
    int requestStatus = 0;          // of the last request that ended
    // Read by pool threads: a check still queued when the object goes is skipped.
    std::shared_ptr<std::atomic<bool>> alive;
};
