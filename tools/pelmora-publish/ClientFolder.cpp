#include "ClientFolder.h"

#include "core/ListPath.h"
#include "core/ListPathClashes.h"

#include <QFileInfo>
#include <QTextCodec>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// The names in a folder, hidden ones included. Qt's own listing leaves out names it
// cannot decode; those must not disappear from a publication unnoticed, so the names
// are read as bytes and a name that is not UTF-8 goes to `undecodable`.
bool listFolder(const QString &folder, QStringList &names, QStringList &undecodable)
{
    namespace fs = std::filesystem;
    QTextCodec *const utf8 = QTextCodec::codecForName("UTF-8");
    std::error_code error;
    fs::directory_iterator it(fs::u8path(folder.toStdString()), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().u8string();
        QTextCodec::ConverterState state;
        const QString decoded = utf8->toUnicode(name.data(), static_cast<int>(name.size()), &state);
        (state.invalidChars ? undecodable : names) << decoded;
    }
    names.sort();
    return !error;
}

// A path as an error message shows it: quoted, so that white space at its ends is
// seen, and with line breaks spelled out, so that the message stays one line.
QString shown(QString path)
{
    return '"' + path.replace('\n', QLatin1String("\\n")).replace('\r', QLatin1String("\\r")) + '"';
}

} // namespace

ClientFolder::ClientFolder(const QString &path) : path(path) {}

bool ClientFolder::scan()
{
    found.clear();
    problems.clear();
    notes.clear();
    const QFileInfo info(path);
    if (!info.exists()) {
        problems << QStringLiteral("%1: no such folder").arg(path);
        return false;
    }
    if (!info.isDir()) {
        problems << QStringLiteral("%1: not a folder").arg(path);
        return false;
    }
    root = info.canonicalFilePath();
    scanFolder(root, QString());
    std::sort(found.begin(), found.end(),
              [](const ClientFile &a, const ClientFile &b) { return a.listPath < b.listPath; });
    // Names that differ only in letter case (or a "\\" in a name) are two files here
    // and one on Windows.
    ListPathClashes clashes;
    for (int i = 0; i < found.size(); ++i) {
        const ListPathClashes::Clash clash = clashes.add(found.at(i).relativePath, i + 1);
        if (clash.earlier != 0)
            problems << QStringLiteral("launchers refuse a list that names both: %1")
                            .arg(ListPathClashes::describe(clash, found.at(clash.earlier - 1).relativePath,
                                                           found.at(i).relativePath));
    }
    return problems.isEmpty();
}

void ClientFolder::scanFolder(const QString &folderPath, const QString &prefix)
{
    const QFileInfo folderInfo(folderPath);
    if (!folderInfo.isReadable() || !folderInfo.isExecutable()) {
        problems << QStringLiteral("%1: cannot read the folder").arg(prefix.isEmpty() ? path : prefix);
        return;
    }
    QStringList names;
    QStringList undecodable;
    if (!listFolder(folderPath, names, undecodable)) {
        problems << QStringLiteral("%1: cannot list the folder").arg(prefix.isEmpty() ? path : prefix);
        return;
    }
    const QString inPrefix = prefix.isEmpty() ? QString() : prefix + '/';
    for (const QString &name : qAsConst(undecodable))
        problems << QStringLiteral("%1: the name is not valid UTF-8").arg(shown(inPrefix + name));
    if (names.isEmpty() && undecodable.isEmpty() && !prefix.isEmpty())
        notes << QStringLiteral("%1/: empty folder, the update list cannot carry it").arg(prefix);
    for (const QString &name : qAsConst(names)) {
        const QFileInfo entry(folderPath + '/' + name);
        const QString relative = inPrefix + name;
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            if (target.isEmpty()) {
                problems << QStringLiteral("%1: broken symbolic link").arg(shown(relative));
                continue;
            }
            if (!isInside(target)) {
                problems << QStringLiteral("%1: symbolic link leads outside the client folder (to %2)")
                                .arg(shown(relative), target);
                continue;
            }
            // The list names files only, so a launcher would install a linked folder's
            // files as copies under the link's name: the folder twice on every player's
            // disk and on the server, and twice more for each link on the way down.
            // Walking it only once, under its own name, would drop the files that the
            // link shows, which the game may open there; the operator decides instead.
            if (entry.isDir()) {
                problems << QStringLiteral("%1: symbolic link to a folder (%2): the update list would carry each "
                                           "of its files once more under the link's name; put a copy of the "
                                           "folder there or remove the link")
                                .arg(shown(relative), target);
                continue;
            }
        }
        if (entry.isDir()) {
            scanFolder(entry.absoluteFilePath(), relative);
        } else if (entry.isFile()) {
            addFile(entry.absoluteFilePath(), relative);
        } else {
            // A pipe or a device would block or never end; the launcher could not install it anyway.
            problems << QStringLiteral("%1: neither a regular file nor a folder").arg(shown(relative));
        }
    }
}

void ClientFolder::addFile(const QString &sourcePath, const QString &relativePath)
{
    // A list line is "hash;hash;size;path\n", and every field is trimmed when read.
    if (relativePath.contains(';')) {
        problems << QStringLiteral("%1: a path with \";\" cannot be written in the update list")
                        .arg(shown(relativePath));
        return;
    }
    if (relativePath.contains('\n') || relativePath.contains('\r')) {
        problems << QStringLiteral("%1: a path with a line break cannot be written in the update list")
                        .arg(shown(relativePath));
        return;
    }
    if (relativePath != relativePath.trimmed()) {
        problems << QStringLiteral("%1: a path that starts or ends with white space would lose it "
                                   "in the update list")
                        .arg(shown(relativePath));
        return;
    }
    const QString refused = ListPath::problem(relativePath);
    if (!refused.isEmpty()) {
        problems << QStringLiteral("%1: launchers refuse a list that names it: %2").arg(shown(relativePath), refused);
        return;
    }
    found.append({relativePath, relativePath.toUtf8(), sourcePath});
}

bool ClientFolder::isInside(const QString &canonical) const
{
    return canonical == root || canonical.startsWith(root + '/');
}
