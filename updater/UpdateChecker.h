#pragma once

#include "updater/FileMover.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <utility>
#include <vector>

class FileObject;
class QSettings;
namespace Manifest {
struct ListEntry;
}
class UrlReq;

// Runs one update of the game client: fetches the .hash manifest, stops early when
// today's fast-check entry matches, fetches and checks the .list, lets one FileObject
// per listed file check, download and unpack it side by side, reports progress every
// 500 ms, installs the results all or nothing, and then either hands over to a new
// launcher executable (signalQuitUpdater()) or announces the end of the update step.
//
// Every path ends with exactly one of updateFinished() or signalQuitUpdater() as its
// last action: the receiver may delete the checker inside that signal.
//
// A launcher built with an update key also fetches "<profile>.sig" right after the
// .hash and trusts the .hash only when that signature holds (UpdateSignature); the
// fast check comes after it, so no run ends on an unsigned .hash either. A signature
// that fails makes that .hash attempt fail, and the next attempt fetches both again.
//
// Every failure is an Error with its report on; a manifest is tried at most three
// times (a 404 once); any file that fails for good ends the whole update, after which
// the run goes on to the login as after a success.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    static constexpr int requestTimeoutMs = 30000;
    static constexpr int progressIntervalMs = 500;
    static constexpr int maxAttempts = 3;
    // All the .hash requests of a run together, with those of its signature, may take
    // this long: as long as one of them could before. The .hash is a line of text that
    // an honest server sends in one round trip, so three attempts fit in it even on a
    // slow line; a server that drips it, a byte now and then, can no longer hold the
    // update step for three whole request limits. The list and the client files keep
    // their own limits, made for their size.
    static constexpr int hashBudgetMs = 60000;
    // File objects at once. Checks take turns on a pool of a thread per core and
    // downloads on UnpackStream::maxAdmitted streams, so a few hundred keep both busy
    // even where long runs of the list are up to date or wait for a download; each
    // costs a couple of KiB while it waits.
    static constexpr int fileWindow = 1024;

    // `splash` (may be null) becomes the parent and receives downloadInfo() in its slot
    // of the same name.
    explicit UpdateChecker(QObject *splash);
    ~UpdateChecker() override;

    // The log's word for a manifest that the server made longer than its bound
    // (RequestLimits): the name and the bound in bytes. The user sees the usual failure.
    static constexpr char overBoundText[] = "%1 exceeds its %2-byte bound";

    // Texts for the splash window.
    static constexpr char startingText[] = "Орвана запускается";
    static constexpr char failedText[] = "Не удалось обновиться. Орвана запускается";
    // A folder the launcher cannot write to (installed under Program Files by hand, a
    // read-only share) fails every file alike: it is said once, before any of them.
    static constexpr char readOnlyText[] = "Папка игры закрыта для записи. Орвана запускается";
    static constexpr char readOnlyLogText[] =
        "Папка игры %1 закрыта для записи: обновление невозможно. Установите игру заново в свою папку "
        "(установщик предлагает её сам) или разрешите запись в эту папку";
    static constexpr char writingText[] = "Запись файлов на диск";
    static constexpr char restartingText[] = "Перезапуск системы обновления";
    static constexpr char unverifiedLauncherText[] = "%1 не совпадает со списком обновления и не будет запущен";
    static constexpr char progressText[] =
        "Загрузка файлов обновления. Осталось <span style=\"color: #0d7595;\">%1</span> Мб";

signals:
    void downloadInfo(const QString &txt, int progress);
    void updateFinished();
    // A new launcher was started to take over: end this run.
    void signalQuitUpdater();

public slots:
    void check();

private slots:
    void downloadFile(const QString &filename, int attempts);
    void loadFinish();
    void checkUpdateDone(int status);
    void checkProgress();

private:
    void handleHashFile(const QByteArray &data);
    void handleSignatureFile(const QByteArray &data);
    // Goes on from a .hash that can be trusted: the fast check, or the list.
    void trustHash();
    void handleListFile(const QByteArray &data);
    void install();
    void restartLauncher();
    // Broken downloads of files of this list may go on; what else is left goes.
    void removeLeftovers() const;
    // Drops the launcher's entry from `offsets` (lines of `list`) when it names a launcher
    // whose takeover failed.
    static void skipFailedLauncher(const QByteArray &list, QVector<int> &offsets);
    void finish(const QString &text);
    QList<FileObject *> fileObjects() const;
    // Makes file objects for the next entries of the list while the window has room.
    void fillWindow();
    void createFileObject(int entry);
    // Whether a file can be made in `folder` (and is removed again at once).
    static bool writable(const QString &folder);
    // The report of the file object of list entry `entry`; ends in checkUpdateDone().
    void fileReported(FileObject *file, int entry, int status);

    QSettings *settings;
    QByteArray cachedHash;
    QByteArray remoteHash;
    int hashAttempt = 1; // the attempt of the .hash last asked for; its signature shares it
    qint64 hashSpentMs = 0;    // by the .hash and signature requests that have ended
    QElapsedTimer hashRequestClock; // of the one running, if it is one of them
    int fileCount = 0;
    int downloadedCount = 0;
    int finishedCount = 0;
    bool isFinished = false;
    const char *failureText = failedText; // what the splash says when the update fails
    QString profile;
    QHash<QString, int> cacheUseCount;
    QString cacheDir;
    QByteArray listData;        // the .list being worked through
    QVector<int> entryOffsets;  // of each entry's line in listData
    int nextEntry = 0;          // the first entry without a file object yet
    int liveCount = 0;          // file objects that have not reported
    // Of the files that reported: the download bytes of those that fetched anything.
    qint64 reportedBytesToFetch = 0;
    qint64 reportedBytesFetched = 0;
    // The files to install, by list entry; sorted into list order before installing.
    std::vector<std::pair<int, FileMover::Item>> readyFiles;
    QByteArray launcherHash;    // of the launcher among them, if it is
};
