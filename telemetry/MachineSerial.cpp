#include "telemetry/MachineSerial.h"

#include "core/ClientEnvironment.h"
#include "telemetry/GetHwInfo.h"

#include <QRegularExpression>
#include <QSettings>

namespace {

// The last serial read or made in this process, valid or not.
QByteArray &cachedSerial()
{
    static QByteArray serial;
    return serial;
}

} // namespace

bool isSerial(const QString &text)
{
    // \z, not $: a serial followed by a line break is not a serial.
    static const QRegularExpression serial(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return serial.match(text.toLower()).hasMatch();
}

QByteArray machineSerial()
{
    QByteArray &cache = cachedSerial();
    if (isSerial(QString::fromUtf8(cache)))
        return cache;

    QSettings store{QLatin1String(ClientEnvironment::organization),
                    QLatin1String(ClientEnvironment::orvaneApplication)};
    cache = store.value(QLatin1String(ClientEnvironment::serialNumberKey)).toByteArray();
    if (isSerial(QString::fromUtf8(cache)))
        return cache;

    cache = GetHwInfo().generateSerial();
    if (isSerial(QString::fromUtf8(cache))) {
        // A store that cannot be written keeps the serial for this process only; the
        // next one makes the same serial again from the same hardware.
        store.setValue(QLatin1String(ClientEnvironment::serialNumberKey), QString::fromUtf8(cache));
        store.sync();
        return cache;
    }
    return QByteArray();
}
