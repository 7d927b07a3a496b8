#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Key/value lists that the launcher sends or hands over (hardware facts, the file hash
// report, status requests) travel as URL query text: "key=value" items joined by "&".
// Keys and values are percent-encoded from UTF-8, keeping letters, digits, "-._~" and
// "!$'()*+,;:@/?"; everything else, "&", "=", "[", "]" and the space included, becomes
// "%" and two upper-case hex digits.
using QueryItems = QList<QPair<QString, QString>>;

QByteArray encodeQueryText(const QueryItems &items);
