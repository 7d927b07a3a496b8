/*
 * Stores the installer's plan as compact JSON in the cache folder and loads it again after an
 * interrupted run. write() turns the absolute paths of `steps` and `folders` into paths relative
 * to the program's folder, and read() resolves them against wherever that folder is now. read()
 * builds everything in locals and touches the members only once the whole document has passed its
 * checks, so a refused journal leaves the object as it was. Both use path(), the same size limit
 * and the same table of kind names.
 */
#include "updater/InstallJournal.h"

#include "platform/FileTransfer.h"
#include "platform/OwnFile.h"
#include "updater/LinkGuard.h"
#include "updater/Manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace {

// read() accepts this number only; a missing or non-numeric version counts as 0 there and is
// refused too.
constexpr int formatVersion = 1;

// Indexed by Step::Kind, so the order must follow the enum and a new kind needs its entry here.
// The words are what the disk holds: changing one makes journals already written with it
// unreadable.
constexpr const char *kindNames[] = {"park", "move", "copy", "keep", "replace"};

} // namespace

InstallJournal::InstallJournal(const QString &programDir) : programDir(programDir) {}

QString InstallJournal::temporaryFor(const QString &path)
{
    // Cut by hand, not through QFileInfo, which would give "/" for a native path.
    const int slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // For "/games/data/a.txt" the last separator is at 11, so the name is "a.txt" and the result
    // "/games/data/.pc-" with 32 hex digits. Without a separator `slash` is -1: the whole path is
    // the name and nothing precedes the prefix.
    const QString name = path.mid(slash + 1);
    return path.left(slash + 1) + QLatin1String(copyPrefix) +
           QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString InstallJournal::legacyTemporaryFor(const QString &path)
{
    return path + QLatin1String(legacyCopySuffix);
}

QString InstallJournal::path() const
{
    return programDir + QLatin1Char('/') + QLatin1String(Manifest::cacheDirName) + QLatin1Char('/') +
           QLatin1String(fileName);
}

int InstallJournal::write() const
{
    const QDir program(programDir);
    QJsonArray stepList;
    for (const Step &step : steps) {
        // relativeFilePath() works on "/" paths, hence the conversion of the native ones first.
        QJsonObject object{
            {QStringLiteral("kind"), QLatin1String(kindNames[step.kind])},
            {QStringLiteral("from"), program.relativeFilePath(QDir::fromNativeSeparators(step.from))},
            {QStringLiteral("to"), program.relativeFilePath(QDir::fromNativeSeparators(step.to))},
        };
        // The key is left out rather than written empty: read() resolves whatever stands there as
        // a path, and an empty one would give the program's folder itself, which it refuses.
        if (!step.temporary.isEmpty())
            object.insert(QStringLiteral("temporary"),
                          program.relativeFilePath(QDir::fromNativeSeparators(step.temporary)));
        stepList.append(object);
    }
    QJsonArray folderList;
    for (const QString &folder : folders)
        folderList.append(program.relativeFilePath(folder));
    const QByteArray text = QJsonDocument(QJsonObject{
                                              {QStringLiteral("version"), formatVersion},
                                              {QStringLiteral("committed"), committed},
                                              {QStringLiteral("steps"), stepList},
                                              {QStringLiteral("folders"), folderList},
                                          })
                                .toJson(QJsonDocument::Compact);
    // Tested before the disk is touched, so a journal already there survives a plan that is too
    // big.
    if (text.size() > maxBytes)
        return fileTooLarge;

    const QString cacheDir = QFileInfo(path()).absolutePath();
    // The cache folder may not exist yet on a first installation. An error code of 0 becomes -1
    // here and below, since 0 would tell the caller that the journal was written.
    if (!QFileInfo(cacheDir).isDir() && !QDir().mkpath(cacheDir)) {
        const int error = FileTransfer::lastError();
        return error ? error : -1;
    }
    // QSaveFile flushes its content to the disk before the rename that makes it the
    // journal; the rename itself is flushed below, before any step relies on it.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) {
        const int error = FileTransfer::lastError();
        return error ? error : -1;
    }
    // Otherwise a code left by an earlier call could be reported for this write, as a short write
    // need not set one itself.
    FileTransfer::clearLastError();
    if (file.write(text) != text.size() || !file.commit()) {
        const int error = FileTransfer::lastError();
        return error ? error : -1;
    }
    return FileTransfer::syncFolder(cacheDir);
}

void InstallJournal::remove() const
{
    // The folder is flushed only after a removal; if no file went, there is no change to bring to
    // the disk.
    if (QFile::remove(path()))
        FileTransfer::syncFolder(QFileInfo(path()).absolutePath());
}

InstallJournal::ReadResult InstallJournal::read()
{
    // Not waiting on a pipe, and not holding more than a journal of ours can be: this runs
    // before any window, and whoever can write here can put anything under the name.
    const OwnFile::Content content = OwnFile::read(path(), maxBytes);
    if (content.status == OwnFile::ReadStatus::Absent)
        return ReadResult::Absent;
    // Every other status, whatever its cause, ends the same way: InstallRepair puts the file aside
    // and moves nothing.
    if (content.status != OwnFile::ReadStatus::Read)
        return ReadResult::Unreadable;
    const QJsonDocument document = QJsonDocument::fromJson(content.bytes);
    const QJsonObject root = document.object();
    // Text that is no JSON gives a null document, which fails isObject(). The types are checked
    // because toBool() and toArray() would quietly turn a wrong type into false or an empty list,
    // and so into a different plan.
    if (!document.isObject() || root.value(QStringLiteral("version")).toInt() != formatVersion ||
        !root.value(QStringLiteral("committed")).isBool() || !root.value(QStringLiteral("steps")).isArray() ||
        !root.value(QStringLiteral("folders")).isArray())
        return ReadResult::Unreadable;

    // Whoever can write here can change the game's files anyway; still, a journal that
    // points outside the program's folder was not written by this program.
    const QDir program(programDir);
    // The closing slash matters: with the program in "/games/p", the path "/games/p2/x" would
    // otherwise pass as inside. It also refuses the program's folder itself.
    const QString inside = QDir::cleanPath(programDir) + QLatin1Char('/');
    bool escapes = false;
    // Cleaning comes before the comparison, so "data/../../x" under "/games/p" is seen as
    // "/games/x" and refused. A bad path only sets `escapes`, tested once after both loops.
    // LinkGuard is asked only about paths already found inside, as it requires; the last component
    // may be a link, since renaming or removing acts on the link itself.
    const auto absolute = [&](const QJsonValue &value) {
        const QString path = QDir::cleanPath(program.absoluteFilePath(value.toString()));
        escapes = escapes || !path.startsWith(inside) || !LinkGuard::linkOnTheWay(programDir, path, false).isEmpty();
        return QDir::toNativeSeparators(path);
    };
    QList<Step> readSteps;
    for (const QJsonValue &value : root.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = value.toObject();
        const QString kind = step.value(QStringLiteral("kind")).toString();
        int index = 0;
        // An unknown kind runs to the end of the table and is refused below, before the index is
        // cast to Step::Kind.
        while (index < int(std::size(kindNames)) && kind != QLatin1String(kindNames[index]))
            ++index;
        if (index == int(std::size(kindNames)) || !step.value(QStringLiteral("from")).isString() ||
            !step.value(QStringLiteral("to")).isString() || step.value(QStringLiteral("from")).toString().isEmpty() ||
            step.value(QStringLiteral("to")).toString().isEmpty())
            return ReadResult::Unreadable;
        Step read{Step::Kind(index), absolute(step.value(QStringLiteral("from"))),
                  absolute(step.value(QStringLiteral("to")))};
        // Only the name the installer gives a copy's temporary file: the repair removes it.
        const QJsonValue temporary = step.value(QStringLiteral("temporary"));
        if (!temporary.isUndefined()) {
            read.temporary = absolute(temporary);
            // Park, Move and Replace may not carry the key at all, and the older name passes for
            // Copy only. Both sides of the comparison have native separators, because `read.to`
            // came through absolute() as well.
            if ((read.kind != Step::Copy && read.kind != Step::Keep) ||
                (read.temporary != temporaryFor(read.to) &&
                 !(read.kind == Step::Copy && read.temporary == legacyTemporaryFor(read.to))))
                return ReadResult::Unreadable;
        }
        readSteps.append(read);
    }
    QStringList readFolders;
    for (const QJsonValue &value : root.value(QStringLiteral("folders")).toArray()) {
        if (!value.isString() || value.toString().isEmpty())
            return ReadResult::Unreadable;
        // Folders are held with "/" separators, unlike the steps' paths: write() passes them to
        // relativeFilePath() unconverted.
        readFolders.append(QDir::fromNativeSeparators(absolute(value)));
    }
    if (escapes)
        return ReadResult::Unreadable;
    // Reached only when every entry was accepted, so no caller sees half a plan.
    steps = readSteps;
    folders = readFolders;
    committed = root.value(QStringLiteral("committed")).toBool();
    return ReadResult::Readable;
}

QString InstallJournal::putAside() const
{
    const QString aside = path() + QStringLiteral(".unreadable");
    // QFile::rename() does not overwrite, so a file put aside earlier has to go first.
    QFile::remove(aside);
    QFile::rename(path(), aside);
    return aside;
}
