/*
 * Encodes each key and value before joining them, so a bare "&" or "=" in the result is a
 * separator.
 */
#include "net/QueryText.h"

#include <QUrl>

QByteArray encodeQueryText(const QueryItems &items)
{
    static const QByteArray kept = "!$'()*+,;:@/?";
    QByteArray text;
    for (const auto &item : items) {
        if (!text.isEmpty())
            text += '&';
        text += QUrl::toPercentEncoding(item.first, kept) + '=' + QUrl::toPercentEncoding(item.second, kept);
    }
    return text;
}
