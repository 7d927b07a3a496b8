/*
 * Turns the bytes of a served list into entries and faults. The constructor splits the lines,
 * checks their fields and either stores a line or records one fault that joins what is wrong with
 * it. Two tables map paths and file MD5s to positions in the entry vector. They are filled during
 * construction and not changed afterwards, so the pointers that find() and withContent() return
 * stay valid as long as the list object lives and is not assigned to.
 */
#include "ServedList.h"

#include "core/ListPath.h"
#include "core/ListPathClashes.h"

#include <QRegularExpression>

namespace {

constexpr int launcherFieldCount = 4;
constexpr int sizeFieldCount = 5;

// 16 bytes from exactly 32 hex digits; anything else gives an empty result. The
// launcher's decoding is laxer (it skips stray characters); what this tool writes and
// checks is the strict form.
QByteArray strictMd5(const QString &field)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    // The pattern is matched first because fromHex skips characters that are not hex digits
    // instead of failing.
    return hex.match(field).hasMatch() ? QByteArray::fromHex(field.toLatin1()) : QByteArray();
}

// The index id as the publisher writes it; lower-case only, as names on a web server
// are compared by case.
QByteArray strictIndexId(const QString &field)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(field).hasMatch() ? QByteArray::fromHex(field.toLatin1()) : QByteArray();
}

// Uses -1 for whatever is not a usable size: "12" gives 12, while "-3", "1.5", an empty field and
// a number too large for 64 bits give -1.
qint64 wholeNumber(const QString &field)
{
    bool ok = false;
    const qint64 value = field.toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

} // namespace

ServedList::ServedList(const QByteArray &bytes)
{
    ListPathClashes clashes;
    QHash<int, QString> pathOfLine;
    QList<QByteArray> rawLines = bytes.split('\n');
    // Splitting always gives at least one part, so last() is valid even for an empty list, which
    // ends up with no lines and no fault. "a\nb\n" splits into "a", "b" and an empty part, and
    // that empty part is dropped here.
    if (rawLines.last().isEmpty())
        rawLines.removeLast();
    else
        faults << QStringLiteral("the last line does not end with a line feed");
    for (int i = 0; i < rawLines.size(); ++i) {
        const int number = i + 1;
        // Empty parts are kept so that fields stay at their positions: "x;;3;p" has four fields,
        // the second of them empty, and is then reported for its packed MD5.
        const QStringList fields = QString::fromUtf8(rawLines.at(i)).split(QLatin1Char(';'), Qt::KeepEmptyParts);
        if (fields.size() < launcherFieldCount) {
            faults << QStringLiteral("line %1: fewer than four fields (launchers refuse the whole list)").arg(number);
            continue;
        }
        ServedEntry entry;
        entry.line = number;
        entry.fileMd5 = strictMd5(fields.at(0).trimmed());
        entry.packedMd5 = strictMd5(fields.at(1).trimmed());
        entry.packedSize = wholeNumber(fields.at(2).trimmed());
        entry.path = fields.at(3).trimmed();
        if (fields.size() > launcherFieldCount)
            entry.unpackedSize = wholeNumber(fields.at(4).trimmed());
        if (fields.size() > sizeFieldCount)
            entry.indexId = strictIndexId(fields.at(5).trimmed());

        QStringList wrong;
        if (entry.fileMd5.isEmpty())
            wrong << QStringLiteral("the file MD5 is not 32 hex digits");
        if (entry.packedMd5.isEmpty())
            wrong << QStringLiteral("the packed MD5 is not 32 hex digits");
        if (entry.packedSize < 0)
            wrong << QStringLiteral("the packed size is not a whole number");
        // The field count tells an absent field from a bad one: a four-field line also has -1
        // here, but that is no fault.
        if (fields.size() > launcherFieldCount && entry.unpackedSize < 0)
            wrong << QStringLiteral("the unpacked size is not a whole number");
        if (fields.size() > sizeFieldCount && entry.indexId.isEmpty())
            wrong << QStringLiteral("the chunk index id is not 64 lower-case hex digits");
        const QString pathWrong = pathProblem(entry.path);
        if (!pathWrong.isEmpty()) {
            wrong << pathWrong;
        } else if (byPath.contains(entry.path)) {
            wrong << QStringLiteral("the path is listed before, on line %1").arg(lines.at(byPath.value(entry.path)).line);
        } else {
            // The path is recorded even when another field of the line is wrong, so later lines
            // are still compared with it. Its text goes into pathOfLine because a refused line
            // never reaches `lines`. Lines count from 1, which leaves 0 to mean no clash.
            const ListPathClashes::Clash clash = clashes.add(entry.path, number);
            pathOfLine.insert(number, entry.path);
            if (clash.earlier != 0)
                wrong << QStringLiteral("launchers refuse the whole list over this line and line %1: %2")
                             .arg(clash.earlier)
                             .arg(ListPathClashes::describe(clash, pathOfLine.value(clash.earlier), entry.path));
        }
        if (!wrong.isEmpty()) {
            faults << QStringLiteral("line %1 (%2): %3").arg(number).arg(entry.path, wrong.join(QStringLiteral("; ")));
            continue;
        }
        byPath.insert(entry.path, lines.size());
        byContent.insert(entry.fileMd5, lines.size());
        lines.append(entry);
    }
}

const ServedEntry *ServedList::find(const QString &path) const
{
    const auto it = byPath.constFind(path);
    return it == byPath.constEnd() ? nullptr : &lines.at(*it);
}

QVector<const ServedEntry *> ServedList::withContent(const QByteArray &fileMd5, const QString &preferredPath) const
{
    QVector<const ServedEntry *> found;
    // Equal keys lie next to each other in a QMultiHash, so the walk can stop at the first other
    // key. An unknown MD5 starts at the end and gives an empty result.
    for (auto it = byContent.constFind(fileMd5); it != byContent.constEnd() && it.key() == fileMd5; ++it) {
        const ServedEntry *entry = &lines.at(it.value());
        if (entry->path == preferredPath)
            found.prepend(entry);
        else
            found.append(entry);
    }
    return found;
}

QString ServedList::pathProblem(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("the path is empty");
    if (path.startsWith(QLatin1Char('/')))
        return QStringLiteral("the path is absolute");
    // Whole parts are compared, so "a..b" passes this loop, while "a/../b" does not. "a//b" and
    // "a/" fail because splitting keeps their empty parts.
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QStringLiteral("the path has an empty, \".\" or \"..\" part");
    }
    const QString refused = ListPath::problem(path);
    if (!refused.isEmpty())
        return QStringLiteral("launchers refuse the whole list over this path: %1").arg(refused);
    return {};
}
