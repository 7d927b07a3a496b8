/*
 * Reads the byte positions from a Content-Range header and tells whether a Content-Encoding value
 * changes the bytes.
 */
#include "net/ContentRange.h"

#include <QRegularExpression>
#include <QString>

bool ContentRange::parse(const QByteArray &header, ContentRange *range)
{
    // Eighteen digits always fit a qint64, so the conversions below cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18})$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return false;
    ContentRange found;
    found.first = match.captured(1).toLongLong();
    found.last = match.captured(2).toLongLong();
    found.total = match.captured(3).toLongLong();
    // Positions count from 0, so 999 is the highest last for a total of 1000.
    if (found.first > found.last || found.last >= found.total)
        return false;
    *range = found;
    return true;
}

bool ContentRange::encoded(const QByteArray &contentEncoding)
{
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    return !encoding.isEmpty() && encoding != "identity";
}
