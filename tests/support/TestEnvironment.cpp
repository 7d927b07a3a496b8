#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QSettings>

TestEnvironment::TestEnvironment()
    : savedConfigHome(qgetenv("XDG_CONFIG_HOME")), savedRuntimeDir(qgetenv("XDG_RUNTIME_DIR")),
      savedTempDir(qgetenv("TMPDIR")), savedUpdateServer(qgetenv("PELMORA_UPDATE_SERVER_URL")),
      savedApiEndpoint(qgetenv("PELMORA_API_ENDPOINT_URL"))
{
    QDir().mkpath(configHome());
    QDir().mkpath(runtimeDir());
    QDir().mkpath(tempDir());
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    qputenv("TMPDIR", QFile::encodeName(tempDir()));
    // QSettings reads XDG_CONFIG_HOME once per process; tell it about the new place.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome());
}

TestEnvironment::~TestEnvironment()
{
    auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_CONFIG_HOME", savedConfigHome);
    restore("XDG_RUNTIME_DIR", savedRuntimeDir);
    restore("TMPDIR", savedTempDir);
    restore("PELMORA_UPDATE_SERVER_URL", savedUpdateServer);
    restore("PELMORA_API_ENDPOINT_URL", savedApiEndpoint);
}

void TestEnvironment::useUpdateServer(const QUrl &updateServer)
{
    qputenv("PELMORA_UPDATE_SERVER_URL", updateServer.toEncoded());
    qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
}
