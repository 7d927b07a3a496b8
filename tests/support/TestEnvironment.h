#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <utility>
#include <vector>

// A private per-user environment for one test case: its own settings and record
// stores, its own place for named mutexes and its own temporary directory. Child
// processes started while it exists inherit it. Everything goes back as it was when
// it is destroyed.
//
// Here the stores are files under XDG_CONFIG_HOME, mutexes live in XDG_RUNTIME_DIR and
// TMPDIR names shared memory segments; on Windows the stores are the current user's
// registry keys of the service, which are emptied when the environment begins and
// ends (the Windows tests run one at a time in a Wine prefix of their own), and TMP
// and TEMP name the temporary directory.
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
    // Sets an environment variable, keeping its first value for the end.
    void set(const char *name, const QByteArray &value);
    // The system's own part (TestEnvironment_posix.cpp, TestEnvironment_win.cpp).
    void isolateStores();
    void releaseStores();

    QTemporaryDir dir;
    std::vector<std::pair<QByteArray, QByteArray>> saved;
};
