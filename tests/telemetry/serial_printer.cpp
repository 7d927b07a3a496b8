// Prints this process's machine serial number, one line per call, for the tests of
// the serial's life across processes.
//   serial_printer [--no-wmi] [--change-store <text>]
//   --no-wmi               system information cannot be had (no query can be made)
//   --change-store <text>  after the first call, stores <text> as the serial behind
//                          the process's back and calls again
#include "core/ClientEnvironment.h"
#include "telemetry/GetHwInfo.h"
#include "telemetry/MachineSerial.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>

namespace {

void print(const QByteArray &serial)
{
    std::printf("%s\n", serial.constData());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.contains(QLatin1String("--no-wmi")))
        GetHwInfo::setQueryFactory([] { return std::unique_ptr<SystemInfoQuery>(); });

    print(machineSerial());

    const int change = args.indexOf(QLatin1String("--change-store"));
    if (change >= 0) {
        QSettings store{QLatin1String(ClientEnvironment::organization),
                        QLatin1String(ClientEnvironment::orvaneApplication)};
        store.setValue(QLatin1String(ClientEnvironment::serialNumberKey), args.value(change + 1));
        store.sync();
        print(machineSerial());
    }
    return 0;
}
