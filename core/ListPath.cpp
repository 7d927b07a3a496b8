#include "core/ListPath.h"

#include <QStringList>

namespace ListPath {

namespace {

bool isDriveLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// A name that Windows would shorten to nothing or to "..".
bool isDotsAndSpaces(const QString &segment)
{
    for (const QChar c : segment) {
        if (c != QLatin1Char('.') && c != QLatin1Char(' '))
            return false;
    }
    return true;
}

bool hasForbiddenCharacter(const QString &segment)
{
    for (const QChar c : segment) {
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c))
            return true;
    }
    return false;
}

bool isDeviceName(const QString &segment)
{
    static const QStringList devices = [] {
        QStringList names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"), QStringLiteral("NUL"),
                          QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        for (const QString &port : {QStringLiteral("COM"), QStringLiteral("LPT")}) {
            for (const QString &digit : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                         QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"),
                                         QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9"),
                                         QStringLiteral("\u00B9"), QStringLiteral("\u00B2"), QStringLiteral("\u00B3")})
                names << port + digit;
        }
        return names;
    }();
    // The device is meant whatever follows the first dot, and with spaces before it.
    const QString stem = segment.section(QLatin1Char('.'), 0, 0);
    int end = stem.size();
    while (end > 0 && stem.at(end - 1) == QLatin1Char(' '))
        --end;
    return devices.contains(stem.left(end), Qt::CaseInsensitive);
}

QString segmentProblem(const QString &segment)
{
    if (isDotsAndSpaces(segment))
        return QStringLiteral("\"%1\" is made of dots and spaces only").arg(segment);
    if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
        return QStringLiteral("\"%1\" ends with a dot or a space, which Windows drops").arg(segment);
    if (hasForbiddenCharacter(segment))
        return QStringLiteral("\"%1\" holds a character Windows does not allow in a name "
                              "(< > : \" | ? * or a control character)")
            .arg(segment);
    if (isDeviceName(segment))
        return QStringLiteral("\"%1\" is a device name on Windows").arg(segment);
    return QString();
}

// The problem of `path`, or empty with the kept segments in `kept`.
QString check(const QString &path, QStringList &kept)
{
    QString unified = path;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (unified.isEmpty())
        return QStringLiteral("the path is empty");
    if (unified.startsWith(QLatin1Char('/')))
        return QStringLiteral("the path is absolute");
    if (unified.size() >= 2 && unified.at(1) == QLatin1Char(':') && isDriveLetter(unified.at(0)))
        return QStringLiteral("the path starts with a drive");

    const QStringList segments = unified.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String("."))
            continue;
        const QString wrong = segmentProblem(segment);
        if (!wrong.isEmpty())
            return wrong;
        kept.append(segment);
    }
    if (kept.isEmpty())
        return QStringLiteral("the path names no file");
    return QString();
}

} // namespace

QString problem(const QString &path)
{
    QStringList kept;
    return check(path, kept);
}

QString safeRelativePath(const QString &path)
{
    QStringList kept;
    if (!check(path, kept).isEmpty())
        return QString();
    return kept.join(QLatin1Char('/'));
}

QString windowsName(const QString &path)
{
    // Per UTF-16 unit and by the simple mapping, as NTFS compares names: QString's own
    // case functions work on whole code points and with full mappings, and a folding
    // (QString::toCaseFolded, Qt::CaseInsensitive) unites letters that NTFS keeps apart,
    // such as the Kelvin sign and "k", or "𐐀" and "𐐨" beyond the basic plane.
    QString name = path;
    for (QChar &unit : name) {
        if (unit == QLatin1Char('\\'))
            unit = QLatin1Char('/');
        else if (!unit.isSurrogate())
            unit = unit.toUpper();
    }
    return name;
}

} // namespace ListPath
