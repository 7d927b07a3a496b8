// Prints the hardware information query of this system, for a test that compares it
// with what another process (in another network namespace) sees.
#include "telemetry/GetHwInfo.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray text = GetHwInfo().collect();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return 0;
}
