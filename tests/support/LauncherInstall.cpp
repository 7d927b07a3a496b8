/*
 * Fills a launcher folder, starts launchers in it and follows them through their log file. A test
 * adds an executable and a configuration, calls start(), then waitForLog(), which polls the file
 * rather than listening to the process. A failed copy or start ends the test program through
 * qFatal(), so callers have no error to check.
 */
#include "LauncherInstall.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QtTest>


QString LauncherInstall::configText(const QString &projectId)
{
    return QStringLiteral("[game]\nprojectId=%1\nlauncher=game.exe\nlink_register=https://account.example/reg?x=1\n"
                          "file_list=game.exe, data.pak\n")
        .arg(projectId);
}

LauncherInstall::LauncherInstall()
{
    QVERIFY2(dir.isValid(), "cannot make a scratch folder");
}

LauncherInstall::~LauncherInstall()
{
    // Our own children go first, so that they cannot start further launchers while killStrays()
    // searches. Both steps come before the members are destroyed, as dir then removes the folder
    // the programs run from.
    for (auto &process : processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    killStrays();
}

QString LauncherInstall::addExecutable(const QString &fileName, const QString &source)
{
    const QString target = dir.filePath(fileName);
    // QFile::copy() does not overwrite, so an earlier copy has to go first.
    QFile::remove(target);
    if (!QFile::copy(source.isEmpty() ? QStringLiteral(PELMORA_EXE_PATH) : source, target))
        qFatal("cannot copy the launcher to %s", qPrintable(target));
    return target;
}

void LauncherInstall::writeConfig(const QString &iniText)
{
    QFile file(dir.filePath(QStringLiteral("pelmora.cfg")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write pelmora.cfg");
    // qCompress() puts the unpacked size in 4 bytes ahead of the zlib data, the form qUncompress()
    // expects.
    file.write(qCompress(iniText.toUtf8()));
}

QProcess *LauncherInstall::start(const QStringList &arguments, const QString &fileName)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (xDisplay.isEmpty()) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), xDisplay);
    }
    process->setProcessEnvironment(environment);
    // Started from elsewhere: the launcher must find its files by its own location.
    process->setWorkingDirectory(QDir::tempPath());
    // The same lines are in the log file, which the tests read.
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(dir.filePath(fileName), arguments);
    if (!process->waitForStarted(10000))
        qFatal("cannot start %s", qPrintable(fileName));
    // The installation keeps ownership; the returned pointer stays valid when the vector grows,
    // since only the unique_ptr moves.
    processes.push_back(std::move(process));
    return processes.back().get();
}

QString LauncherInstall::log() const
{
    QFile file(dir.filePath(QStringLiteral("pelmora.log")));
    // A launcher that has not logged yet counts as an empty log, so waiting can begin before the
    // file exists.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int LauncherInstall::countInLog(const QString &text) const
{
    return log().count(text);
}

bool LauncherInstall::waitForLog(const QString &text, int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // The log is read afresh each turn, and once even with a time-out of 0. Events are processed
    // in between so that a server living on this thread can answer the launcher meanwhile.
    while (countInLog(text) < count) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}
