/*
 * Joins a fresh timestamp and a once-read serial tail into one query; a serial under four
 * characters goes in whole.
 */
#include "updater/UpdateQuery.h"

#include "telemetry/MachineSerial.h"

#include <QDateTime>

QString updateRequestQuery()
{
    static const QString serialTail = QString::fromLatin1(machineSerial().right(4));
    QString query = QStringLiteral("?rnd=") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!serialTail.isEmpty())
        query += QStringLiteral("&hash=") + serialTail;
    return query;
}
