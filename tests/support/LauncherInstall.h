#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// A launcher installation in a scratch folder: a copy of the built pelmora.exe (under
// any file name), a packed "pelmora.cfg", and the processes started from it. Every
// process still running when the installation goes away is killed.
class LauncherInstall {
public:
    // A valid configuration for project `projectId`.
    static QString configText(const QString &projectId);

    LauncherInstall();
    ~LauncherInstall();

    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    // Copies the launcher (or another build of it, `source`) into the folder as
    // `fileName`; returns its path.
    QString addExecutable(const QString &fileName = QStringLiteral("pelmora.exe"), const QString &source = QString());
    // Writes "pelmora.cfg" packed as the launcher reads it.
    void writeConfig(const QString &iniText);

    // Launchers started from now on open their windows on this X display instead of
    // the offscreen platform.
    void setDisplay(const QString &display) { xDisplay = display; }

    // Starts a copy in this folder from another working directory, with the
    // environment of this process (so a TestEnvironment reaches it) and no real
    // display unless setDisplay() named one.
    QProcess *start(const QStringList &arguments = {}, const QString &fileName = QStringLiteral("pelmora.exe"));

    // The launcher's log so far, decoded as UTF-8.
    QString log() const;
    // Waits until the log holds `text` `count` times; false on time-out.
    bool waitForLog(const QString &text, int count = 1, int timeoutMs = 60000) const;
    int countInLog(const QString &text) const;

    // Kills the launchers started by launchers (a self-update), which are no children
    // of ours: they are found by the executable they run (LauncherInstall_posix.cpp,
    // _win.cpp). Done when the installation goes away, and by a test that goes on.
    void killStrays();

private:

    QTemporaryDir dir;
    QString xDisplay;
    std::vector<std::unique_ptr<QProcess>> processes;
};
