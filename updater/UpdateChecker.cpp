#include "updater/UpdateChecker.h"

#include "core/AppInfo.h"
#include "core/Args.h"
#include "core/ClientEnvironment.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "core/Settings.h"
#include "handover/Error.h"
#include "handover/ProcessStarter.h"
#include "net/RequestLimits.h"
#include "net/UrlReq.h"
#include "updater/ChunkedBuild.h"
#include "updater/FileCheck.h"
#include "updater/FileMover.h"
#include "updater/FileObject.h"
#include "updater/Manifest.h"
#include "updater/SelfUpdate.h"
#include "updater/PartialDownload.h"
#include "updater/UpdateQuery.h"
#include "updater/UpdateSignature.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>

namespace {
// Once an update has failed it stays failed for the rest of the run, whatever
// reports still arrive.
bool updateAborted = false;
int lastProgress = 0;

constexpr char filenameProperty[] = "filename";
constexpr char attemptsProperty[] = "attempts";

QString projectId()
{
    return Settings::instance() ? Settings::instance()->projectId : QString();
}

// Only the list is big; the other manifests are a line or two.
qint64 maxBodySize(const QString &filename)
{
    return filename == QLatin1String(Manifest::listFileName) ? RequestLimits::listFileBytes
                                                             : RequestLimits::hashFileBytes;
}
} // namespace

UpdateChecker::UpdateChecker(QObject *splash)
    : QObject(splash),
      settings(new QSettings(QLatin1String(ClientEnvironment::organization),
                             QLatin1String(ClientEnvironment::launcherApplication), this))
{
    settings->beginGroup(QLatin1String(Manifest::fastCheckGroup));
    cachedHash = Manifest::readFastCheckHash(*settings, projectId(), QDate::currentDate());
    profile = Manifest::updateProfile(projectId());

    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &UpdateChecker::checkProgress);
    timer->start(progressIntervalMs);

    // The splash is only known as a window with a slot of that name; this class draws nothing.
    if (splash)
        connect(this, SIGNAL(downloadInfo(QString, int)), splash, SLOT(downloadInfo(QString, int)));

    QMetaObject::invokeMethod(this, &UpdateChecker::check, Qt::QueuedConnection);
    Log() << "Используем профиль" << profile;
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::finish(const QString &text)
{
    emit downloadInfo(text, 0);
    emit updateFinished(); // may delete this object: nothing may follow
}

void UpdateChecker::check()
{
    Log() << "Проверка обновлений";
    downloadFile(QLatin1String(Manifest::hashFileName), 1);
}

void UpdateChecker::downloadFile(const QString &filename, int attempts)
{
    if (filename == QLatin1String(Manifest::hashFileName))
        hashAttempt = attempts;
    auto *request = new UrlReq(this);
    connect(request, &UrlReq::signalFinished, this, &UpdateChecker::loadFinish);
    request->setProperty(filenameProperty, filename);
    request->setProperty(attemptsProperty, attempts);
    const QString url =
        Manifest::updateResourceUrl(ServiceConfig::updateServerUrl(), profile, filename) + updateRequestQuery();
    // Only the list is big; the other manifests are a line or two.
    const bool list = filename == QLatin1String(Manifest::listFileName);
    int overallMs = RequestLimits::listFileMs;
    int silenceMs = requestTimeoutMs;
    if (!list) {
        const int left = int(std::max<qint64>(1, hashBudgetMs - hashSpentMs));
        overallMs = std::min(RequestLimits::hashFileMs, left);
        silenceMs = std::min(requestTimeoutMs, left);
        hashRequestClock.start();
    }
    request->setOverallTimeout(overallMs);
    request->setMaxBodySize(maxBodySize(filename));
    request->get(QUrl(url), false, UrlReq::userAgent(), silenceMs, false);
}

void UpdateChecker::loadFinish()
{
    auto *request = qobject_cast<UrlReq *>(sender());
    if (!request) {
        Log() << "Отсутствует sender(), вызвавший слот UpdateChecker::loadFinish()!";
        checkUpdateDone(FileObject::StatusFailed);
        return;
    }
    request->deleteLater();
    const QString filename = request->property(filenameProperty).toString();
    const int status = request->status();
    // Without this line the log would only say that the empty remainder does not match.
    if (request->bodyOverBound())
        Log() << QString::fromUtf8(overBoundText).arg(filename).arg(maxBodySize(filename));
    if (filename != QLatin1String(Manifest::listFileName))
        hashSpentMs += hashRequestClock.elapsed();
    try {
        if (status != 200) {
            if (status == 0)
                throw Error(QString::fromUtf8(FileObject::downloadNoStatusText).arg(filename), true);
            throw Error(QString::fromUtf8(FileObject::downloadFailedText).arg(filename).arg(status), true);
        }
        if (filename == QLatin1String(Manifest::hashFileName))
            handleHashFile(request->body);
        else if (filename == QLatin1String(UpdateSignature::fileName))
            handleSignatureFile(request->body);
        else
            handleListFile(request->body);
    } catch (const Error &error) {
        const int attempts = request->property(attemptsProperty).toInt();
        // A list that arrived but does not fit its .hash (or a signature that does not
        // fit it): the server may have switched to a new release between the two reads,
        // so the next attempt starts again from the .hash.
        const QString next = filename == QLatin1String(UpdateSignature::fileName) ||
                                     (filename == QLatin1String(Manifest::listFileName) && status == 200)
                                 ? QString::fromLatin1(Manifest::hashFileName)
                                 : filename;
        const bool budgetSpent = next != QLatin1String(Manifest::listFileName) && hashSpentMs >= hashBudgetMs;
        if (attempts >= maxAttempts || status == 404 || error.code >= 100 || budgetSpent)
            checkUpdateDone(FileObject::StatusFailed);
        else
            downloadFile(next, attempts + 1);
    }
}

void UpdateChecker::handleHashFile(const QByteArray &data)
{
    remoteHash = Manifest::readHashFile(data);
    if (!UpdateSignature::trustedKey().isEmpty()) {
        downloadFile(QLatin1String(UpdateSignature::fileName), hashAttempt);
        return;
    }
    trustHash();
}

void UpdateChecker::handleSignatureFile(const QByteArray &data)
{
    const qint64 published = UpdateSignature::check(data, UpdateSignature::trustedKey(), profile, remoteHash,
                                                    UpdateSignature::newestAccepted(projectId()));
    UpdateSignature::remember(projectId(), published);
    Log() << "Подпись профиля проверена, опубликован"
          << QDateTime::fromSecsSinceEpoch(published, Qt::UTC).toString(Qt::ISODate);
    trustHash();
}

void UpdateChecker::trustHash()
{
    if (!Args::noFastCheck() && remoteHash == cachedHash) {
        Log() << "Быстрая проверка. Обновление не требуется";
        isFinished = true;
        finish(QString::fromUtf8(startingText));
        return;
    }
    // Counted on from the .hash: an attempt that started again there is the same attempt.
    downloadFile(QLatin1String(Manifest::listFileName), hashAttempt);
}

void UpdateChecker::handleListFile(const QByteArray &data)
{
    Manifest::checkListFile(data, remoteHash);
    Log() << "Получен список файлов обновления";

    // Every download goes to update_cache and every install into the game's folder: when
    // they cannot be written, one clear line says why, rather than a failure per file.
    const QString gameDir = AppInfo::appDirPath();
    cacheDir = Manifest::updateCacheDir();
    if (!writable(gameDir) || (QFileInfo(cacheDir).isDir() && !writable(cacheDir))) {
        failureText = readOnlyText;
        throw Error(Error::CacheWriteFailed, QString::fromUtf8(readOnlyLogText).arg(QDir::toNativeSeparators(gameDir)),
                    true);
    }
    // A link in its place would take every download and parked file elsewhere.
    if (QFileInfo(cacheDir).isSymLink() || QFileInfo(cacheDir).isJunction() ||
        (!QFileInfo(cacheDir).isDir() && !QDir().mkpath(cacheDir)))
        throw Error(Error::CacheWriteFailed,
                    QStringLiteral("Не удалось создать директорию для записи файлов! ") +
                        QFileInfo(cacheDir).absoluteFilePath(),
                    true);

    // The whole list is read and checked before any file object exists: a bad line
    // anywhere means that nothing of this list is used.
    entryOffsets = Manifest::readListOffsets(data, Args::noSelfUpdate());
    skipFailedLauncher(data, entryOffsets);
    listData = data;
    removeLeftovers();
    FileObject::resetForNewUpdate();
    fileCount = entryOffsets.size();
    if (fileCount == 0) {
        checkUpdateDone(FileObject::StatusUpToDate);
        return; // the update step may be over and this object gone
    }
    fillWindow();
    Log() << "Начинаем проверку и скачивание" << fileCount << "файлов";
}

bool UpdateChecker::writable(const QString &folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".pelmora-write-XXXXXX")));
    return probe.open(); // removed when the probe goes
}

void UpdateChecker::fillWindow()
{
    while (liveCount < fileWindow && nextEntry < entryOffsets.size())
        createFileObject(nextEntry++);
}

void UpdateChecker::createFileObject(int entry)
{
    const Manifest::ListEntry line = Manifest::readListEntry(listData, entryOffsets.at(entry));
    auto *file = new FileObject(this, line.name, line.fileHash, line.packedHash, line.size, cacheDir, profile,
                                line.unpackedSize, line.path);
    file->setChunkIndex(line.chunkIndexId);
    connect(file, &FileObject::signalFinished, this,
            [this, file, entry](int status) { fileReported(file, entry, status); });
    ++liveCount;
}

void UpdateChecker::fileReported(FileObject *file, int entry, int status)
{
    --liveCount;
    if (file->downloadStarted) {
        reportedBytesToFetch += file->bytesToFetch();
        reportedBytesFetched += file->bytesFetched();
    }
    if (status == FileObject::StatusReady) {
        if (file->relativePath.toLower() == QLatin1String(AppInfo::executableName))
            launcherHash = file->fileHash;
        readyFiles.push_back(
            {entry, {file->relativePath, file->cachePath(), file->targetPath(), file->backupPath()}});
    }
    // It is still on the stack of its report. Out of the children at once, so that
    // progress does not count it twice.
    file->setParent(nullptr);
    file->deleteLater();
    if (!updateAborted && status != FileObject::StatusFailed && !isFinished)
        fillWindow();
    checkUpdateDone(status); // may delete this object: nothing may follow
}

void UpdateChecker::skipFailedLauncher(const QByteArray &list, QVector<int> &offsets)
{
    // A launcher that could not take over once is left where it is, with its entry:
    // installing it again would only restart into the same failure.
    const QByteArray failed = SelfUpdate::failedTakeover();
    if (failed.isEmpty())
        return;
    for (int i = offsets.size() - 1; i >= 0; --i) {
        const Manifest::ListEntry entry = Manifest::readListEntry(list, offsets.at(i));
        if (entry.path.compare(QLatin1String(Manifest::launcherEntryName), Qt::CaseInsensitive) == 0 &&
            entry.fileHash == failed) {
            Log() << SelfUpdate::skippedText;
            offsets.remove(i);
        }
    }
}

void UpdateChecker::removeLeftovers() const
{
    // Verified copies and parked files are named by 32 hex digits; anything else is a
    // temporary file that a run ended before it could take its final name, or what a
    // broken download kept of a file that this list no longer wants. No file object of
    // this run exists yet, so none of them is still being written.
    static const QRegularExpression digestName(QStringLiteral("^[0-9a-f]{32}$"));
    static const QRegularExpression partialName(QStringLiteral("^([0-9a-f]{32})(%1|%2|%3)$")
                                                    .arg(QRegularExpression::escape(PartialDownload::partSuffix),
                                                         QRegularExpression::escape(PartialDownload::recordSuffix),
                                                         QRegularExpression::escape(ChunkedBuild::keptSuffix)));
    const QDir cache(cacheDir);
    QStringList partials;
    QSet<QByteArray> partialHashes;
    for (const QString &name : cache.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (digestName.match(name).hasMatch())
            continue;
        const QRegularExpressionMatch partial = partialName.match(name);
        if (partial.hasMatch()) {
            partials.append(name);
            partialHashes.insert(QByteArray::fromHex(partial.captured(1).toLatin1()));
        } else {
            QFile::remove(cache.filePath(name));
        }
    }
    if (partials.isEmpty())
        return;
    // Few files are ever broken off: the list is read again for them, not held as a
    // set of every hash it names.
    QSet<QByteArray> listed;
    for (const int offset : entryOffsets) {
        const QByteArray hash = Manifest::readListEntry(listData, offset).fileHash;
        if (partialHashes.contains(hash))
            listed.insert(hash);
    }
    for (const QString &name : qAsConst(partials)) {
        if (!listed.contains(QByteArray::fromHex(name.left(32).toLatin1())))
            QFile::remove(cache.filePath(name));
    }
}

QList<FileObject *> UpdateChecker::fileObjects() const
{
    // Those that have not reported yet: a file object leaves the children when it reports.
    return findChildren<FileObject *>(QString(), Qt::FindDirectChildrenOnly);
}

void UpdateChecker::checkUpdateDone(int status)
{
    if (updateAborted || status == FileObject::StatusFailed) {
        const bool wasFinished = isFinished;
        updateAborted = true;
        isFinished = true;
        if (!wasFinished)
            finish(QString::fromUtf8(failureText));
        return;
    }

    ++finishedCount;
    if (status == FileObject::StatusReady)
        ++downloadedCount;
    if (isFinished || finishedCount < fileCount)
        return;
    isFinished = true;

    if (downloadedCount == 0) {
        Log() << "Обновление не требуется";
        Manifest::writeFastCheckEntry(*settings, projectId(), remoteHash, QDate::currentDate());
        finish(QString::fromUtf8(startingText));
        return;
    }
    install();
}

void UpdateChecker::install()
{
    bool launcherUpdated = !launcherHash.isEmpty();
    cacheUseCount.clear();
    // Files report in any order; they are installed in the order of the list.
    std::sort(readyFiles.begin(), readyFiles.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<FileMover::Item> items;
    items.reserve(int(readyFiles.size()));
    for (auto &ready : readyFiles) {
        cacheUseCount[ready.second.cachePath] += 1;
        items.append(std::move(ready.second));
    }
    readyFiles = {};
    listData.clear();
    entryOffsets = {};

    Log() << QStringLiteral("Все файлы (%1) успешно скачаны! Обновление готово к установке").arg(downloadedCount);
    emit downloadInfo(QString::fromUtf8(writingText), 0);

    FileMover mover(items, cacheUseCount);
    const bool installed = mover.install();
    if (!installed)
        checkUpdateDone(FileObject::StatusFailed); // already finished: only marks the update as aborted

    // Only the launcher this installation put there, as the list describes it: after a
    // rollback, a pelmora_new.exe left by anything else must not run.
    const QString newLauncher = AppInfo::appFilePath(QLatin1String(AppInfo::newExecutableName));
    if (launcherUpdated && installed && FileCheck::md5OfFile(newLauncher) != launcherHash) {
        Log() << QString::fromUtf8(unverifiedLauncherText).arg(QLatin1String(AppInfo::newExecutableName));
        launcherUpdated = false;
    }
    if (launcherUpdated && installed) {
        Log() << "Запускается процедура самообновления";
        emit downloadInfo(QString::fromUtf8(restartingText), 0);
        restartLauncher();
        return;
    }
    finish(QString::fromUtf8(startingText));
}

void UpdateChecker::restartLauncher()
{
    // A launcher that is itself the result of a restart never restarts again.
    if (Args::restart()) {
        emit updateFinished();
        return;
    }
    QStringList arguments = Args::arguments();
    arguments.append(QLatin1String(Args::restartSwitch));
    arguments.removeDuplicates();
    const QString newLauncher = AppInfo::appFilePath(QLatin1String(AppInfo::newExecutableName));
    // Update files carry no permissions of their own; the new launcher must be runnable.
    QFile::setPermissions(newLauncher, QFile::permissions(newLauncher) | QFile::ExeOwner | QFile::ExeUser |
                                           QFile::ExeGroup | QFile::ExeOther);
    if (startProcess(newLauncher, arguments) == ProcessStarted) {
        emit signalQuitUpdater(); // the run ends; nothing more from this object
        return;
    }
    emit updateFinished();
}

void UpdateChecker::checkProgress()
{
    if (isFinished)
        return;
    const QList<FileObject *> files = fileObjects();
    if (files.isEmpty() && finishedCount == 0)
        return;
    // Over the whole list: what the files that reported fetched, and what the others do.
    qint64 total = reportedBytesToFetch;
    qint64 received = reportedBytesFetched;
    for (const FileObject *file : files) {
        if (!file->downloadStarted)
            continue;
        total += file->bytesToFetch();
        received += file->bytesFetched();
    }
    const int progress = total > 0 ? int(double(received) / double(total) * 1000.0) : 0;
    if (progress == lastProgress)
        return;
    lastProgress = progress;
    const QString remaining = QString::number(double(total - received) / 1024.0 / 1024.0, 'f', 2);
    emit downloadInfo(QString::fromUtf8(progressText).arg(remaining), progress);
}
