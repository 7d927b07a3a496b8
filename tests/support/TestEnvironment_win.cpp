#include "TestEnvironment.h"

#include "core/ClientEnvironment.h"

#include <QDir>
#include <QSettings>

namespace {

// Every setting and record of the service's programs, the launcher's among them.
void clearServiceKeys()
{
    QSettings keys(QStringLiteral("HKEY_CURRENT_USER\\Software\\%1").arg(QLatin1String(ClientEnvironment::organization)),
                   QSettings::NativeFormat);
    keys.clear();
    keys.sync();
}

} // namespace

void TestEnvironment::isolateStores()
{
    clearServiceKeys();
    const QByteArray temp = QDir::toNativeSeparators(tempDir()).toLocal8Bit();
    set("TMP", temp);
    set("TEMP", temp);
}

void TestEnvironment::releaseStores()
{
    clearServiceKeys();
}
