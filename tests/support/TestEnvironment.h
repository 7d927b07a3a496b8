#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QUrl>

// A private per-user environment for one test case: its own settings stores
// (XDG_CONFIG_HOME, also for this process's QSettings), its own runtime directory
// (XDG_RUNTIME_DIR, where named mutexes live) and its own temporary directory (TMPDIR,
// which names shared memory segments). Child processes started while it
// exists inherit it. Everything goes back as it was when it is destroyed.
class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment &) = delete;
    TestEnvironment &operator=(const TestEnvironment &) = delete;

    QString root() const { return dir.path(); }
    QString configHome() const { return dir.filePath(QStringLiteral("config")); }
    QString runtimeDir() const { return dir.filePath(QStringLiteral("runtime")); }
    QString tempDir() const { return dir.filePath(QStringLiteral("tmp")); }

    // Launchers started from now on update from `updateServer`, and find a status
    // endpoint that refuses at once, so their records stay in the key.
    void useUpdateServer(const QUrl &updateServer);

private:
    QTemporaryDir dir;
    QByteArray savedConfigHome;
    QByteArray savedRuntimeDir;
    QByteArray savedTempDir;
    QByteArray savedUpdateServer;
    QByteArray savedApiEndpoint;
};
