#include "TestEnvironment.h"

#include <QFile>
#include <QSettings>

void TestEnvironment::isolateStores()
{
    set("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    set("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    set("TMPDIR", QFile::encodeName(tempDir()));
    // QSettings reads XDG_CONFIG_HOME once per process; tell it about the new place.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome());
}

void TestEnvironment::releaseStores() {}
