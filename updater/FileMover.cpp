#include "updater/FileMover.h"

#include "core/AppInfo.h"
#include "core/ListPath.h"
#include "core/Log.h"
#include "handover/Error.h"
#include "platform/FaultInjection.h"
#include "platform/FileTransfer.h"
#include "updater/LinkGuard.h"
#include "updater/Manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>

namespace {
using Step = InstallJournal::Step;
} // namespace

FileMover::FileMover(const QList<Item> &items, const QHash<QString, int> &useCount, const QString &programDir)
    : items(items), useCount(useCount), programDir(programDir)
{}

QString FileMover::programPath(const char *name) const
{
    return QDir::toNativeSeparators(programDir + QLatin1Char('/') + QLatin1String(name));
}

QString FileMover::relative(const QString &path) const
{
    return QDir(programDir).relativeFilePath(QDir::fromNativeSeparators(path));
}

void FileMover::moveFile(const QString &from, const QString &to, bool copyIfShared, bool record,
                         const QString &backup)
{
    if (!QFileInfo::exists(from))
        throw Error(QString::fromUtf8(sourceMissingText).arg(from), true);

    if (record && !backup.isEmpty() && QFileInfo::exists(to)) {
        // A folder in the place of a file is the player's own, not something to carry
        // off into update_cache.
        const QFileInfo displaced(to);
        if (displaced.isDir() && !displaced.isSymLink() && !displaced.isJunction())
            throw Error(QString::fromUtf8(replaceFailedText).arg(to), true);
        // The player sees which file could not be replaced, not where it would have gone.
        if (const int error = retryWhileHeld(to, [&] { return FileTransfer::rename(to, backup); }))
            throw Error(QString::fromUtf8(replaceFailedText).arg(to) + diskFullNote(error), true);
        moves.append(MoveRecord{to, backup, true});
        Log() << QString::fromUtf8(movedText).arg(relative(to), relative(backup));
        FaultInjection::journalledStepDone();
    }

    // A folder is never removed here, so such a target fails rather than being
    // replaced blindly.
    if (QFileInfo::exists(to)) {
        const int error = retryWhileHeld(to, [&] {
            FileTransfer::clearLastError();
            if (QFile::remove(to))
                return 0;
            const int code = FileTransfer::lastError();
            return code ? code : -1;
        });
        if (error)
            throw Error(QString::fromUtf8(replaceFailedText).arg(to), true);
    }

    const QString dir = QFileInfo(to).absolutePath();
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        throw Error(QString::fromUtf8(makeDirFailedText).arg(relative(dir)), true);

    // The last target that needs a cache file gets the file itself; the others copies.
    bool copied = false;
    if (copyIfShared && useCount.value(from, 0) > 1) {
        --useCount[from];
        copied = true;
        if (const int error = retryWhileHeld(
                to, [&] { return FileTransfer::copy(from, to, InstallJournal::temporaryFor(to)); }))
            throw Error(QString::fromUtf8(copyFailedText).arg(relative(from), relative(to), QString::number(error)) +
                            diskFullNote(error),
                        true);
    } else if (const int error = retryWhileHeld(to, [&] { return FileTransfer::rename(from, to); })) {
        throw Error(QString::fromUtf8(moveFailedText).arg(relative(from), relative(to), QString::number(error)) +
                        diskFullNote(error),
                    true);
    }

    const QString step = QString::fromUtf8(copied ? copiedText : movedText).arg(relative(from), relative(to));
    if (record) {
        moves.append(MoveRecord{from, to, backup.isEmpty()});
        Log() << step;
        FaultInjection::journalledStepDone();
    } else {
        Log() << undonePrefix << step;
    }
}

int FileMover::retryWhileHeld(const QString &path, const std::function<int()> &step)
{
    // Short pauses first: most holds (a scanner's look, a closing game) end within a
    // moment, and a long one is waited out with few tries.
    constexpr int firstPauseMs = 50;
    constexpr int longestPauseMs = 1000;
    int pauseMs = firstPauseMs;
    for (bool told = false;; told = true) {
        const int error = step();
        if (error == 0 || !FileTransfer::isHeld(error) || heldWaitLeftMs <= 0)
            return error;
        if (!told)
            Log() << QString::fromUtf8(heldText).arg(relative(path)).arg(error);
        const int pause = int(std::min<qint64>(pauseMs, heldWaitLeftMs));
        QElapsedTimer slept;
        slept.start();
        QThread::msleep(ulong(pause));
        heldWaitLeftMs -= std::max<qint64>(pause, slept.elapsed());
        pauseMs = std::min(2 * pauseMs, longestPauseMs);
    }
}

QString FileMover::diskFullNote(int error)
{
    return FileTransfer::isDiskFull(error) ? QString::fromUtf8(diskFullText) : QString();
}

QString FileMover::targetOf(const Item &item) const
{
    const bool isLauncher =
        item.fileName.compare(QLatin1String(Manifest::launcherEntryName), Qt::CaseInsensitive) == 0;
    return isLauncher ? programPath(AppInfo::newExecutableName) : item.targetPath;
}

void FileMover::refuseSharedTargets() const
{
    // Lists that name one file twice are refused when read; this holds for any caller,
    // and for the launcher's own entry beside a listed "pelmora_new.exe".
    QHash<QString, int> seen;
    for (int i = 0; i < items.size(); ++i) {
        const QString name =
            ListPath::windowsName(QDir::cleanPath(QDir::fromNativeSeparators(targetOf(items.at(i)))));
        const auto earlier = seen.constFind(name);
        if (earlier != seen.constEnd())
            throw Error(QString::fromUtf8(sameTargetText)
                            .arg(relative(targetOf(items.at(earlier.value()))), relative(targetOf(items.at(i)))),
                        true);
        seen.insert(name, i);
    }
}

void FileMover::chooseParkingPlaces()
{
    // Two files parked under one name would leave one content for both to go back to:
    // two items of one target (refused above, but parked names must not depend on it),
    // two targets with the same old content, a target whose old content is a cache
    // file's, a file that could not be read. Names are compared as Windows does, where
    // update_cache finds a name whatever its case.
    const QString cacheDir = programDir + QLatin1Char('/') + QLatin1String(Manifest::cacheDirName);
    const auto key = [](const QString &path) {
        return ListPath::windowsName(QDir::cleanPath(QDir::fromNativeSeparators(path)));
    };
    QSet<QString> taken;
    for (const Item &item : qAsConst(items))
        taken.insert(key(item.cachePath));
    const auto free = [&](const QString &path) {
        const QFileInfo info(path);
        return !path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')) && !info.exists() &&
               !info.isSymLink() && !taken.contains(key(path));
    };
    parkPaths.clear();
    for (const Item &item : qAsConst(items)) {
        // 32 hex digits, as every parked file has: what sweeps update_cache keeps them.
        QString park = item.backupPath;
        for (int n = 1; !free(park); ++n) {
            const QByteArray seed = (relative(targetOf(item)) + QLatin1Char('\n') + QString::number(n)).toUtf8();
            park = QDir::toNativeSeparators(
                cacheDir + QLatin1Char('/') +
                QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex()));
        }
        taken.insert(key(park));
        parkPaths.append(park);
    }
}

InstallJournal FileMover::plan() const
{
    // The same decisions as install() and moveFile() make, taken on the same files
    // just before: what is in place now is parked, a cache file that later items
    // still need is copied, the last item that needs it gets the file itself.
    InstallJournal journal(programDir);
    QHash<QString, int> uses = useCount;
    QSet<QString> madeFolders;
    for (int i = 0; i < items.size(); ++i) {
        const Item &item = items.at(i);
        const QString target = targetOf(item);
        if (QFileInfo::exists(target))
            journal.steps.append(Step{Step::Park, target, parkPaths.at(i)});

        QStringList missing;
        for (QString folder = QFileInfo(target).absolutePath();
             !QFileInfo(folder).isDir() && !madeFolders.contains(folder);) {
            missing.prepend(folder);
            const QString parent = QFileInfo(folder).absolutePath();
            if (parent == folder)
                break;
            folder = parent;
        }
        for (const QString &folder : qAsConst(missing)) {
            madeFolders.insert(folder);
            journal.folders.append(folder);
        }

        if (uses.value(item.cachePath, 0) > 1) {
            --uses[item.cachePath];
            journal.steps.append(Step{Step::Copy, item.cachePath, target, InstallJournal::temporaryFor(target)});
        } else {
            journal.steps.append(Step{Step::Move, item.cachePath, target});
        }
    }
    return journal;
}

void FileMover::writeJournal(const InstallJournal &journal)
{
    if (const int error = journal.write())
        throw Error(QString::fromUtf8(journalFailedText).arg(relative(journal.path()), QString::number(error)) +
                        diskFullNote(error),
                    true);
}

bool FileMover::install()
{
    heldWaitLeftMs = heldWaitMs;
    try {
        refuseSharedTargets();
        chooseParkingPlaces();
        refuseLinks();
    } catch (const Error &) {
        return false; // nothing was moved
    }
    InstallJournal journal = plan();
    try {
        writeJournal(journal);
    } catch (const Error &) {
        return false; // nothing was moved
    }

    try {
        for (int i = 0; i < items.size(); ++i) {
            const Item &item = items.at(i);
            const QString target = targetOf(item);
            // Programs keep their ".exe" names on every system; where running needs a
            // permission bit, a game launcher installed without it could not be started.
            // Set on the cache copy, so the file appears under its name ready to run.
            if (target.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
                QFile::setPermissions(item.cachePath, QFile::permissions(item.cachePath) | QFile::ExeOwner |
                                                          QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther);
            moveFile(item.cachePath, target, true, true, parkPaths.at(i));
        }
        // The commit point. The downloads were written without waiting for the disk;
        // one flush of the whole file system here puts every new file's content and
        // every rename on it at once, before the mark that forbids a rollback.
        if (const int error = FileTransfer::syncFileSystem(programDir))
            throw Error(QString::fromUtf8(syncFailedText).arg(error) + diskFullNote(error), true);
        journal.committed = true;
        writeJournal(journal);
        FaultInjection::journalledStepDone();
    } catch (const Error &) {
        // After a failed rollback the journal stays: the next run tries again.
        if (rollBack()) {
            removeFolders(journal.folders);
            journal.remove();
        }
        return false;
    }
    commit();
    journal.remove();
    return true;
}

void FileMover::refuseLinks() const
{
    // Parking and rollback go through update_cache; the new files' folders may be
    // links that someone put there. A link as the target itself is harmless: it is
    // parked (moved as a link) and replaced.
    for (int i = 0; i < items.size(); ++i) {
        const Item &item = items.at(i);
        for (const QString &path : {item.targetPath, parkPaths.at(i), item.cachePath}) {
            const QString link = LinkGuard::linkOnTheWay(programDir, path, false);
            if (!link.isEmpty())
                throw Error(QString::fromUtf8(throughLinkText).arg(relative(path), relative(link)), true);
        }
    }
}

bool FileMover::replaceLauncher()
{
    const QString launcher = programPath(AppInfo::executableName);
    const QString successor = programPath(AppInfo::newExecutableName);
    const QString parked = programPath(AppInfo::oldExecutableName);
    // pelmora.exe is never missing, not even for an instant: the old launcher keeps a
    // second name (on a file system without those, a copy), and the new one takes the
    // place of the first in one rename.
    InstallJournal journal(programDir);
    try {
        if (!QFileInfo::exists(successor))
            throw Error(QString::fromUtf8(sourceMissingText).arg(successor), true);
        const bool keepOld = QFileInfo::exists(launcher);
        if (keepOld) {
            // Left by an earlier takeover that could not delete it.
            if (QFileInfo::exists(parked) && !QFile::remove(parked))
                throw Error(QString::fromUtf8(replaceFailedText).arg(parked), true);
            journal.steps.append(Step{Step::Keep, launcher, parked, InstallJournal::temporaryFor(parked)});
        }
        journal.steps.append(Step{Step::Replace, successor, launcher});
        writeJournal(journal);
        // The new launcher's content reaches the disk before the rename that commits it.
        FileTransfer::syncFile(successor);

        if (keepOld) {
            keepLauncher(launcher, parked);
            moves.append(MoveRecord{launcher, parked, true});
            Log() << QString::fromUtf8(movedText).arg(relative(launcher), relative(parked));
            FaultInjection::journalledStepDone();
        }
        if (const int error = FileTransfer::replace(successor, launcher))
            throw Error(QString::fromUtf8(moveFailedText)
                                .arg(relative(successor), relative(launcher), QString::number(error)) +
                            diskFullNote(error),
                        true);
        moves.append(MoveRecord{successor, launcher, false});
        Log() << QString::fromUtf8(movedText).arg(relative(successor), relative(launcher));
        FaultInjection::journalledStepDone();
    } catch (const Error &) {
        Log() << rollbackText;
        // pelmora.exe itself was never touched: only the second name (or copy) of the old
        // one goes.
        if (!moves.isEmpty() && QFile::remove(parked))
            Log() << undonePrefix << deletingText << relative(parked);
        moves.clear();
        journal.remove();
        return false;
    }
    // Past the commit point: a repair would finish this takeover, never undo it.
    journal.committed = true;
    try {
        writeJournal(journal);
    } catch (const Error &) {
    }
    FaultInjection::journalledStepDone();
    commit();
    journal.remove();
    return true;
}

void FileMover::keepLauncher(const QString &launcher, const QString &parked)
{
    int error = FileTransfer::keepCopy(launcher, parked);
    // FAT32 and exFAT (a game on a memory card) have no second names. Moving the old
    // launcher aside, as an earlier launcher did, would leave no pelmora.exe for a
    // moment, and a kill or power cut then would leave none to start (and so nothing to
    // repair the takeover); a copy of it costs a few megabytes. Its journal step names
    // the copy's temporary file already.
    if (error && FileTransfer::linksUnsupported(error))
        error = FileTransfer::copy(launcher, parked, InstallJournal::temporaryFor(parked));
    if (error)
        throw Error(QString::fromUtf8(moveFailedText).arg(relative(launcher), relative(parked), QString::number(error)) +
                        diskFullNote(error),
                    true);
}

bool FileMover::rollBack()
{
    Log() << rollbackText;
    heldWaitLeftMs = heldWaitMs;

    // Counted by target, so a file that several records put in place is copied back
    // for all but the last of them, which moves it.
    useCount.clear();
    for (const MoveRecord &move : qAsConst(moves))
        ++useCount[move.to];

    try {
        for (int i = moves.size() - 1; i >= 0; --i)
            moveFile(moves.at(i).to, moves.at(i).from, true, false, QString());
    } catch (const Error &) {
        // Undoing more could only make the mix of old and new files worse.
        Log() << rollbackFailedText;
        return false;
    }
    return true;
}

void FileMover::removeFolders(const QStringList &folders)
{
    // Deepest first; a folder that holds anything (not made by this installation
    // alone) stays.
    for (int i = folders.size() - 1; i >= 0; --i) {
        if (QFileInfo(folders.at(i)).isDir() && QDir().rmdir(folders.at(i)))
            Log() << undonePrefix << deletingFolderText << relative(folders.at(i));
    }
}

void FileMover::commit()
{
    for (const MoveRecord &move : qAsConst(moves)) {
        if (!move.deleteOnSuccess || !QFileInfo::exists(move.to))
            continue;
        Log() << deletingParkedText << relative(move.to);
        QFile::remove(move.to); // one that stays (still open elsewhere) only costs space
        FaultInjection::journalledStepDone();
    }
    Log() << appliedText;
}
