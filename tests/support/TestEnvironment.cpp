/*
 * Makes the private folders first, then points the process at them through set(), which remembers
 * earlier values for the destructor to put back.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <algorithm>

TestEnvironment::TestEnvironment()
{
    QDir().mkpath(configHome());
    QDir().mkpath(runtimeDir());
    QDir().mkpath(tempDir());
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    isolateStores();
}

TestEnvironment::~TestEnvironment()
{
    releaseStores();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        // Null records a variable that was unset, so it is removed again instead of being left
        // empty.
        if (it->second.isNull())
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
}

void TestEnvironment::set(const char *name, const QByteArray &value)
{
    // Only the first call for a name saves its value; a later one would save the test's own.
    const bool known = std::any_of(saved.begin(), saved.end(), [&](const auto &entry) { return entry.first == name; });
    if (!known)
        saved.emplace_back(QByteArray(name), qgetenv(name));
    qputenv(name, value);
}

void TestEnvironment::useUpdateServer(const QUrl &updateServer)
{
    set("PELMORA_UPDATE_SERVER_URL", updateServer.toEncoded());
    set("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
}
