/*
 * Runs launchers as separate processes and judges them from outside, by the lines in their log,
 * their process state and how they exit. init() gives each case a fresh TestEnvironment, and
 * LauncherInstall supplies the folder, the configuration, the processes and the log. Waiting for a
 * log line is how a case learns that a launcher has reached a certain point, so signals, messages
 * and further launchers follow such a wait. Launchers started from one installation write to one
 * log, so the counts there cover all of them together.
 */
#include "core/ClientEnvironment.h"
#include "platform/BroadcastMessage.h"
#include "support/LauncherInstall.h"
#include "support/TestEnvironment.h"

#include <QSystemSemaphore>
#include <QtTest>

#include <csignal>
#include <memory>

// Whole launchers in scratch installations, on a private session bus, with private
// per-user stores and runtime directory per case.
class TestApplication : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;

    // The cases wait for these two lines and count them, so both must match the launcher's log
    // text exactly.
    static const QString started() { return QStringLiteral("Пелмора запущена"); }
    static const QString activated() { return QStringLiteral("Activation requested by another launcher"); }

    // The state is asked first because waitForFinished() returns false for a process that has
    // already ended, which would look like a timeout.
    static bool ended(QProcess *process, int timeoutMs = 15000)
    {
        return process->state() == QProcess::NotRunning || process->waitForFinished(timeoutMs);
    }

private slots:
    // cleanup() drops the old environment before the next one is made. Assigning over it here
    // would build the new one first and only then destroy the old one.
    void init() { environment = std::make_unique<TestEnvironment>(); }
    void cleanup() { environment.reset(); }

    void startsAndEndsOnRequest()
    {
        LauncherInstall install;
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        QProcess *launcher = install.start();
        QVERIFY(install.waitForLog(started()));
        QVERIFY(install.log().contains("Vorlix Пелмора. Версия 1.0.8 (c1305)"));
        QCOMPARE(launcher->state(), QProcess::Running);

        // On Unix this sends SIGTERM. A normal exit with code 0 shows that the launcher handled
        // the signal, since a process killed by it would be reported as CrashExit.
        launcher->terminate();
        QVERIFY(ended(launcher));
        QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher->exitCode(), 0);
        const QString log = install.log();
        // indexOf() gives -1 for missing text, so this comparison alone would accept a log without
        // the first line. The next one closes that gap: the start line is known to be there, so
        // the ending line must lie at a position above it, and "Bye" after that.
        QVERIFY(log.indexOf("Завершение Пелмора") < log.indexOf("Bye"));
        QVERIFY(log.indexOf(started()) < log.indexOf("Завершение Пелмора"));
    }

    // An empty config means that no file is written at all, and an empty reason means that no
    // particular explanation is demanded from the log.
    void invalidConfigurationEndsTheRun_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray() << "pelmora.cfg is not exists!";
        QTest::newRow("no launcher") << QByteArray("[game]\nprojectId=12\nlink_register=https://r\n") << QString();
    }

    void invalidConfigurationEndsTheRun()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, reason);
        LauncherInstall install;
        install.addExecutable();
        if (!config.isEmpty())
            install.writeConfig(QString::fromUtf8(config));
        QProcess *launcher = install.start();
        QVERIFY(ended(launcher));
        QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher->exitCode(), 0);
        const QString log = install.log();
        if (!reason.isEmpty())
            QVERIFY(log.contains(reason));
        QVERIFY(log.indexOf("Settings are invalid!") < log.indexOf("Bye"));
        QVERIFY(!log.contains(started()));
        // From there to the end, the lines of an ending run and nothing else.
        QStringList ending;
        bool after = false;
        // Matches the 24 characters before a log text: 8 for the date, a space, 12 for the time
        // with milliseconds, and " - ". With them removed, whole lines can be compared.
        const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} - "));
        for (QString line : log.split(QRegularExpression(QStringLiteral("\\r?\\n")), Qt::SkipEmptyParts)) {
            line.remove(stamp);
            // The flag is tested before it is updated, so the marker line itself stays out of the
            // list: from "a", "Settings are invalid!", "b" only "b" is kept.
            if (after)
                ending << line;
            after = after || line == QLatin1String("Settings are invalid!");
        }
        // Also proves that the marker was logged as a line of its own, since without it the list
        // would be empty.
        QVERIFY2(ending == QStringList({"Сплешскрин закрыт", "Завершение Пелмора", "Bye"}), qPrintable(ending.join(QStringLiteral(" | "))));
    }

    void credentialsLeftInSharedMemory_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("automatic");
        QTest::newRow("login and password") << "игрок" << "5f933566e6a228758725650790720349" << true;
        QTest::newRow("empty password") << "игрок" << "" << false;
    }

    void credentialsLeftInSharedMemory()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(bool, automatic);
        // A separate process plays the client environment. The credentials go over as hex, so a
        // Cyrillic login passes the command line as plain ASCII. The launcher may start only after
        // "ready" has been read, and the process is expected to end once its input is closed.
        QProcess orvane;
        orvane.start(FAKE_ORVANE_PATH, {"credentials", login.toUtf8().toHex(), password.toUtf8().toHex()});
        QVERIFY(orvane.waitForReadyRead(10000));
        QCOMPARE(orvane.readLine().trimmed(), QByteArray("ready"));

        LauncherInstall install;
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        install.start({"-disableupdate"});
        QVERIFY(install.waitForLog(started()));
        // An exact count: one sign-in for a complete pair, none when the password is empty.
        QCOMPARE(install.countInLog("Credentials from the client environment found: automatic sign-in"),
                 automatic ? 1 : 0);
        // Every string contains the empty one, so the first half is false in the row without a
        // password and the second half lets that row pass.
        QVERIFY(!install.log().contains(password) || password.isEmpty()); // never logged
        orvane.closeWriteChannel();
        QVERIFY(orvane.waitForFinished(10000));
    }

    // A writer that hangs (or a neighbour) can hold the segment's lock for ever: the
    // launcher gives up on it after a while, without ever freezing its window, shows the
    // ordinary login window and still ends on request.
    void stuckLockOfTheClientEnvironment()
    {
        QProcess orvane;
        orvane.start(FAKE_ORVANE_PATH, {"credentials", QByteArray("игрок").toHex(),
                                        QByteArray("5f933566e6a228758725650790720349").toHex()});
        QVERIFY(orvane.waitForReadyRead(10000));
        QCOMPARE(orvane.readLine().trimmed(), QByteArray("ready"));
        // By default an existing semaphore is opened with its current count, while a new one would
        // start at 0 and block acquire() for good. This must therefore come after the "ready"
        // line.
        QSystemSemaphore lock(QString::fromLatin1(ClientEnvironment::sharedMemoryKey));
        QVERIFY(lock.acquire()); // held from now on, as by a writer that hangs

        LauncherInstall install;
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        QProcess *launcher = install.start({"-disableupdate"});
        // Allows 30 seconds, since the launcher first has to give up on the lock.
        const bool shown = install.waitForLog(started(), 1, 30000);
        // A failed QVERIFY leaves the case at once, so the outcomes are only collected here and
        // checked after the lock has been released.
        const QString log = install.log();
        launcher->terminate();
        const bool endedOnRequest = ended(launcher);
        lock.release();
        QVERIFY2(shown, qPrintable(log));
        QVERIFY(endedOnRequest);
        QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
        QCOMPARE(install.countInLog("Credentials from the client environment found: automatic sign-in"), 0);
        orvane.closeWriteChannel();
        QVERIFY(orvane.waitForFinished(10000));
    }

    void secondLauncherActivatesTheFirst()
    {
        LauncherInstall install;
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        QProcess *first = install.start();
        QVERIFY(install.waitForLog(started()));

        QProcess *second = install.start({"-silent"});
        QVERIFY(ended(second));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        // The second launcher runs from the same folder, so its message is found in the log of the
        // first.
        QCOMPARE(install.countInLog("Пелмора для этого проекта уже запущена!"), 1);
        QVERIFY(install.waitForLog(activated()));

        // Other codes of the same message never activate; each activation fires once.
        const QString name = ClientEnvironment::internalProtocolName;
        QVERIFY(BroadcastMessage::post(name, ClientEnvironment::RecordPosted));
        QVERIFY(BroadcastMessage::post(name, 1201));
        QVERIFY(BroadcastMessage::post(name, ClientEnvironment::ActivateLauncher));
        // The second line comes from the message just posted, the first from the second launcher.
        // The two other codes must add none.
        QVERIFY(install.waitForLog(activated(), 2));
        // Gives a surplus activation time to arrive; the count would otherwise be read the moment
        // the second line appeared.
        QTest::qWait(500);
        QCOMPARE(install.countInLog(activated()), 2);
        QCOMPARE(install.countInLog(started()), 1);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void launchersOfTwoProjectsRunSideBySide()
    {
        LauncherInstall a, b;
        // The pairs hold pointers, so the loop sets up a and b themselves. The project id need not
        // be a number.
        for (auto [install, project] : {std::pair{&a, "12"}, std::pair{&b, "dev"}}) {
            install->addExecutable();
            install->writeConfig(LauncherInstall::configText(project));
        }
        // Both are started before either is waited for, so their start-ups can overlap.
        QProcess *first = a.start();
        QProcess *second = b.start();
        QVERIFY(a.waitForLog(started()));
        QVERIFY(b.waitForLog(started()));
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(second->state(), QProcess::Running);
        QVERIFY(!a.log().contains("уже запущена") && !b.log().contains("уже запущена"));
    }

    // A launcher counts as a successor either by its file name or by "-restart". Each way is tried
    // with a first launcher that ends in order and with one that is killed.
    void successorWaitsAndTakesOver_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("killFirst");
        QTest::newRow("pelmora_new.exe, first ends") << "pelmora_new.exe" << QStringList{} << false;
        QTest::newRow("pelmora_new.exe, first killed") << "pelmora_new.exe" << QStringList{} << true;
        QTest::newRow("-restart, first ends") << "pelmora.exe" << QStringList{"-restart"} << false;
        QTest::newRow("-restart, first killed") << "pelmora.exe" << QStringList{"-restart"} << true;
    }

    void successorWaitsAndTakesOver()
    {
        QFETCH(QString, fileName);
        QFETCH(QStringList, arguments);
        QFETCH(bool, killFirst);
        LauncherInstall install;
        install.addExecutable();
        install.addExecutable(fileName);
        install.writeConfig(LauncherInstall::configText("12"));
        QProcess *first = install.start();
        QVERIFY(install.waitForLog(started()));

        QProcess *successor = install.start(arguments, fileName);
        QVERIFY(install.waitForLog("Ожидание завершения ПМ"));
        // Leaves the successor time to do something wrong. It must neither end, nor activate the
        // first launcher as an ordinary second one does, nor start beside it.
        QTest::qWait(300);
        QCOMPARE(successor->state(), QProcess::Running);
        QCOMPARE(install.countInLog(activated()), 0);
        QCOMPARE(install.countInLog(started()), 1);

        // SIGKILL cannot be handled, so the first launcher gets no chance to release anything
        // itself, and the successor must still notice that it is gone.
        if (killFirst)
            ::kill(pid_t(first->processId()), SIGKILL);
        else
            first->terminate();
        QVERIFY(ended(first));
        QVERIFY(install.waitForLog(started(), 2));
        QCOMPARE(install.countInLog("Vorlix Пелмора. Версия"), 2);
        QCOMPARE(successor->state(), QProcess::Running);
        // The successor must have gone on because the first launcher ended, not because its own
        // waiting time ran out.
        QVERIFY(!install.log().contains("Истекло время ожидания завершения ПМ"));
    }
};

// Makes only a QCoreApplication: the windows belong to the launcher processes, so the test itself
// needs no display.
QTEST_GUILESS_MAIN(TestApplication)
#include "tst_application.moc"
