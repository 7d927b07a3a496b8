#include "updater/FileMover.h"

#include "app/Error.h"
#include "app/Log.h"
#include "platform/FileTransfer.h"
#include "updater/Manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileMover::FileMover(const QList<Item> &items, const QHash<QString, int> &useCount, const QString &programDir)
    : items(items), useCount(useCount), programDir(programDir)
{}

QString FileMover::programPath(const char *suffix) const
{
    return QDir::toNativeSeparators(programDir + QLatin1Char('/') + QLatin1String(launcherBaseName) +
                                    QLatin1String(suffix));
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

    if (record && !backup.isEmpty() && QFileInfo::exists(to))
        moveFile(to, backup, false, true, QString());

    // A folder (update_cache itself, for a file that could not be read) is never
    // removed here, so such a target fails rather than being replaced blindly.
    if (QFileInfo::exists(to) && !QFile::remove(to))
        throw Error(QString::fromUtf8(replaceFailedText).arg(to), true);

    const QString dir = QFileInfo(to).absolutePath();
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        throw Error(QString::fromUtf8(makeDirFailedText).arg(relative(dir)), true);

    // The last target that needs a cache file gets the file itself; the others copies.
    bool copied = false;
    if (copyIfShared && useCount.value(from, 0) > 1) {
        --useCount[from];
        copied = true;
        if (const int error = FileTransfer::copy(from, to))
            throw Error(
                QString::fromUtf8(copyFailedText).arg(relative(from), relative(to), QString::number(error)),
                true);
    } else if (const int error = FileTransfer::rename(from, to)) {
        throw Error(
            QString::fromUtf8(moveFailedText).arg(relative(from), relative(to), QString::number(error)),
            true);
    }

    const QString step = QString::fromUtf8(copied ? copiedText : movedText).arg(relative(from), relative(to));
    if (record) {
        moves.append(MoveRecord{from, to, backup.isEmpty()});
        Log() << step;
    } else {
        Log() << undonePrefix << step;
    }
}

bool FileMover::install()
{
    try {
        for (const Item &item : qAsConst(items)) {
            const bool isLauncher =
                item.fileName.compare(QLatin1String(Manifest::launcherEntryName), Qt::CaseInsensitive) == 0;
            const QString target = isLauncher ? programPath(newLauncherSuffix) : item.targetPath;
            // Programs keep their ".exe" names on every system; where running needs a
            // permission bit, a game launcher installed without it could not be started.
            // Set on the cache copy, so the file appears under its name ready to run.
            if (target.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
                QFile::setPermissions(item.cachePath, QFile::permissions(item.cachePath) | QFile::ExeOwner |
                                                          QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther);
            moveFile(item.cachePath, target, true, true, item.backupPath);
        }
    } catch (const Error &) {
        rollBack();
        return false;
    }
    commit();
    return true;
}

bool FileMover::replaceLauncher()
{
    try {
        moveFile(programPath(newLauncherSuffix), programPath(launcherSuffix), true, true,
                 programPath(oldLauncherSuffix));
    } catch (const Error &) {
        rollBack();
        return false;
    }
    commit();
    return true;
}

void FileMover::rollBack()
{
    Log() << rollbackText;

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
    }
}

void FileMover::commit()
{
    for (const MoveRecord &move : qAsConst(moves)) {
        if (!move.deleteOnSuccess || !QFileInfo::exists(move.to))
            continue;
        Log() << deletingParkedText << relative(move.to);
        QFile::remove(move.to); // one that stays (still open elsewhere) only costs space
    }
    Log() << appliedText;
}
