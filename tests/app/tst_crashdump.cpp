/*
 * Lets real processes crash and examines what they leave behind: exit status, log lines and the
 * dump file. Most cases crash the launcher itself through prepare() and crashLauncher(), while
 * faultKinds() runs the small crash_helper program, which can fault in several ways. checkDump()
 * hands a dump to the Python reader and returns its verdict together with the facts it printed. A
 * failed check inside crashLauncher() ends only that function, so callers ask currentTestFailed()
 * before they go on, after putting back any process-wide setting they changed.
 */
#include "support/LauncherInstall.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// A crash is watched from outside: real processes fault, and their dumps are read by
// a reader of its own (minidump_check.py) and, where installed, by LLDB.
class TestCrashDump : public QObject {
    Q_OBJECT

    const QString dumpName = QStringLiteral("pelmora.exe.dmp");
    const QString savedLine =
        QStringLiteral("An unhandled exception occured. Dump saved to: pelmora.exe.dmp");
    // Needs the application object to exist already, which holds because the test's main function
    // makes it before the test object.
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/crash_helper");
    QString python;

    // An exit code of -1 means that the reader gave no verdict, because it did not start, did not
    // finish in time or crashed.
    struct Check {
        int exitCode = -1;
        QString output;
        QMap<QString, QString> facts;
    };

    // Runs the independent reader on `dump`; the options say what it must find.
    Check checkDump(const QString &dump, const QStringList &options)
    {
        Check check;
        QProcess reader;
        // Error messages of the reader join its output, which the cases print when a check fails.
        reader.setProcessChannelMode(QProcess::MergedChannels);
        reader.start(python,
                     QStringList{QStringLiteral(PELMORA_TESTS_SOURCE_DIR "/app/minidump_check.py"), dump} +
                         options);
        // Returns the defaults, -1 and no facts, so a caller that expects 0 fails.
        if (!reader.waitForFinished(60000))
            return check;
        // After a crash exitCode() carries the signal number on Unix, which could be mistaken for
        // a verdict of the reader.
        check.exitCode = reader.exitStatus() == QProcess::NormalExit ? reader.exitCode() : -1;
        check.output = QString::fromUtf8(reader.readAll());
        for (const QString &line : check.output.split(QLatin1Char('\n'))) {
            // Splits at the first equals sign: "pid=123" becomes "pid" and "123", and a value may
            // contain further equals signs. Lines without a key are left to the output alone.
            const int equals = line.indexOf(QLatin1Char('='));
            if (equals > 0)
                check.facts.insert(line.left(equals), line.mid(equals + 1));
        }
        return check;
    }

    // "-crash" in a fresh installation; the process must end by SIGSEGV.
    static void crashLauncher(LauncherInstall &install, qint64 *pid = nullptr)
    {
        QProcess *process = install.start({QStringLiteral("-crash")});
        // Read before the wait, because processId() returns 0 once the process has ended.
        if (pid)
            *pid = process->processId();
        QVERIFY(process->waitForFinished(60000));
        QCOMPARE(process->exitStatus(), QProcess::CrashExit);
        // For a crashed process Qt on Unix reports the signal number here. SIGSEGV is 11, the same
        // number the dump is checked for with "--code".
        QCOMPARE(process->exitCode(), SIGSEGV);
    }

    static void prepare(LauncherInstall &install)
    {
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText(QStringLiteral("12")));
    }

    // The stamp takes the first 21 characters, 8 for the date, a space and 12 for the time. The
    // century missing from the two-digit year does not matter, as only the distance between two
    // stamps is used.
    static QDateTime stampOf(const QString &line)
    {
        return QDateTime::fromString(line.left(21), QStringLiteral("yy.MM.dd hh:mm:ss.zzz"));
    }

private slots:
    // A skip or a failure here keeps all the cases from running, so they can rely on the
    // processor, on python3 and on the helper.
    void initTestCase()
    {
        if (QSysInfo::currentCpuArchitecture() != QLatin1String("x86_64"))
            QSKIP("the dump carries registers on x86_64 only");
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        QVERIFY2(!python.isEmpty(), "python3 reads the dumps");
        QVERIFY(QFileInfo(helper).isExecutable());
    }

    // POSIX zone strings count the other way round: "-5:30" lies five and a half hours ahead of
    // UTC and "3:30" three and a half behind. The names in angle brackets show the usual sign.
    void crashWritesDump_data()
    {
        QTest::addColumn<QByteArray>("timeZone");
        QTest::newRow("UTC") << QByteArray("UTC0");
        QTest::newRow("east of UTC, half hour") << QByteArray("<+0530>-5:30");
        QTest::newRow("west of UTC") << QByteArray("<-0330>3:30");
    }

    void crashWritesDump()
    {
        QFETCH(QByteArray, timeZone);
        TestEnvironment environment;
        // A null value means that the variable was not set at all, which is not the same as empty,
        // so it is removed again below rather than set to nothing.
        const QByteArray savedZone = qgetenv("TZ");
        // Set before the launcher starts, since the child takes its zone from the environment it
        // inherits.
        qputenv("TZ", timeZone);
        LauncherInstall install;
        prepare(install);
        qint64 pid = 0;
        crashLauncher(install, &pid);
        // Put back before the failure check, so that a failed crash does not leave the zone to
        // later cases.
        if (savedZone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", savedZone);
        if (QTest::currentTestFailed())
            return;

        // The log: the request, the fault, then where the dump went, in the log's format
        // and in the same local time as the launcher's own lines.
        const QString log = install.log();
        const int requested = log.indexOf(QStringLiteral("User requested the Crash!"));
        const int crashing = log.indexOf(QStringLiteral("Crashing!"));
        const int saved = log.indexOf(savedLine);
        // A missing text has position -1, so the chain proves presence as well as order.
        QVERIFY2(requested >= 0 && crashing > requested && saved > crashing, qPrintable(log));
        // Nothing else: a run that faults before its event loop says nothing of the
        // messages it could not have received (this test has no session bus).
        QVERIFY2(!log.contains(QStringLiteral("Broadcast messages cannot be received")), qPrintable(log));
        const QStringList lines = log.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.last(), QString()); // every line ends in CR LF
        const QString crashingLine = lines.filter(QStringLiteral("Crashing!")).value(0);
        const QString savedText = lines.filter(savedLine).value(0);
        static const QRegularExpression format(
            QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} - (.*)$"));
        // Compares the whole text after the stamp, so nothing may follow the dump's name on that
        // line.
        QCOMPARE(format.match(savedText).captured(1), savedLine);
        // The launcher wrote the first stamp and the crash handler the second. If the handler used
        // UTC instead of local time, the distance would be about -19,800,000 ms in the eastern
        // zone and +12,600,000 ms in the western one, both outside the accepted minute.
        const qint64 afterCrashing = stampOf(crashingLine).msecsTo(stampOf(savedText));
        QVERIFY2(afterCrashing >= 0 && afterCrashing < 60000, qPrintable(crashingLine + " / " + savedText));

        const QString dump = install.filePath(dumpName);
        QVERIFY(QFileInfo(dump).isFile());
        const Check check =
            checkDump(dump, {"--code", "11", "--module", "pelmora.exe", "--sp-in-stack", "--exact", "--exe",
                             install.filePath(QStringLiteral("pelmora.exe"))});
        // The reader's full output becomes the failure message, so a rejected dump explains itself
        // in the test log.
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));
        QCOMPARE(check.facts.value("pid").toLongLong(), pid);
        // "-crash" faults on the main thread, whose id is the process id, writing to address 0.
        QCOMPARE(check.facts.value("thread_id").toLongLong(), pid);
        QCOMPARE(check.facts.value("exception_address"), QStringLiteral("0x0"));
        QCOMPARE(check.facts.value("platform"), QStringLiteral("0x8201"));
    }

    void debuggerReadsDump()
    {
        const QString lldb = QStandardPaths::findExecutable(QStringLiteral("lldb"));
        if (lldb.isEmpty())
            QSKIP("lldb is not installed");
        TestEnvironment environment;
        LauncherInstall install;
        prepare(install);
        crashLauncher(install);
        if (QTest::currentTestFailed())
            return;

        QProcess debugger;
        debugger.setProcessChannelMode(QProcess::MergedChannels);
        // The dump is loaded in place of a core file, and the executable is named as well so that
        // the frames get function names. In batch mode the debugger runs the two commands and
        // quits.
        debugger.start(lldb, {"--batch", "-o", "thread list", "-o", "bt", "--core",
                              install.filePath(dumpName), install.filePath(QStringLiteral("pelmora.exe"))});
        QVERIFY(debugger.waitForFinished(120000));
        const QString output = QString::fromUtf8(debugger.readAll());
        QVERIFY2(output.contains(QStringLiteral("stop reason = signal SIGSEGV")), qPrintable(output));
        // The stack unwinds from the fault into the launcher's own code.
        QVERIFY2(output.contains(QStringLiteral("crashOnRequest")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("pelmora.exe`main")), qPrintable(output));
    }

    // The two rows fail at different stages, at creating the file and at writing it, and each
    // stage has a log text of its own.
    void dumpThatCannotBeWritten_data()
    {
        QTest::addColumn<bool>("folderInTheWay");
        QTest::addColumn<QString>("loggedText");
        // Root writes into read-only folders, so a folder in the dump's place blocks it.
        QTest::newRow("cannot be created")
            << true << "An unhandled exception occured. Error on creating dump file: pelmora.exe.dmp";
        // A file size limit far below any dump: the dump opens, but its writes fail as
        // on a full disk.
        QTest::newRow("disk full")
            << false << "An unhandled exception occured. Error saving dump file: pelmora.exe.dmp";
    }

    void dumpThatCannotBeWritten()
    {
        QFETCH(bool, folderInTheWay);
        QFETCH(QString, loggedText);
        TestEnvironment environment;
        LauncherInstall install;
        prepare(install);
        if (folderInTheWay) {
            QVERIFY(QDir(install.path()).mkdir(dumpName));
            crashLauncher(install);
        } else {
            // Limits and ignored signals pass on to the launcher: its writes beyond the
            // limit fail with EFBIG instead of raising SIGXFSZ.
            rlimit saved{};
            QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit small = saved;
            // Only the soft limit is lowered, to 16,384 bytes. The hard limit stays, so the old
            // value can be restored without privileges. The limit applies to each file separately,
            // so the log still gets its lines as long as it stays below that size.
            small.rlim_cur = 16 * 1024;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
            // Must come before the launch: an ignored signal stays ignored in the new program,
            // whereas a handler function would be reset to the default.
            const sighandler_t savedHandler = std::signal(SIGXFSZ, SIG_IGN);
            crashLauncher(install);
            std::signal(SIGXFSZ, savedHandler);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        }
        if (QTest::currentTestFailed())
            return;
        const QString log = install.log();
        // The line end is part of the search, so the text must close its line.
        QVERIFY2(log.contains(loggedText + QStringLiteral("\r\n")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("Dump saved")), qPrintable(log));
        // One crash gives one verdict: a failure must not be reported twice or followed by another
        // outcome.
        QCOMPARE(log.count(QStringLiteral("An unhandled exception occured.")), 1);
        // Nothing half written is left beside it.
        QCOMPARE(QDir(install.path()).entryList({"*.dmp?*"}, QDir::AllEntries | QDir::System), QStringList());
    }

    // The dump holds a piece of the stack, where typed secrets may lie: it is for the
    // owner's eyes only, and a link planted in its place leads nowhere.
    void dumpIsPrivateAndFollowsNoLink_data()
    {
        // The values stand for nothing, an ordinary file, a symbolic link to an existing file, a
        // symbolic link to a file that does not exist, and a second name of an existing file.
        QTest::addColumn<QString>("inThePlace"); // what lies where the dump goes
        QTest::addColumn<int>("umaskBits");
        // An umask of 0 takes no permission away, so the dump's 0600 must come from the program
        // itself. The usual 022 would strip only the write permission of group and others.
        QTest::newRow("nothing, open umask") << "" << 0;
        QTest::newRow("nothing, usual umask") << "" << 022;
        QTest::newRow("earlier dump readable by all") << "file" << 0;
        QTest::newRow("link to a file outside the folder") << "link" << 022;
        QTest::newRow("dangling link") << "dangling" << 022;
        QTest::newRow("hard link to a file outside the folder") << "hardlink" << 022;
    }

    void dumpIsPrivateAndFollowsNoLink()
    {
        QFETCH(QString, inThePlace);
        QFETCH(int, umaskBits);
        TestEnvironment environment;
        LauncherInstall install;
        prepare(install);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString dump = install.filePath(dumpName);
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        const QByteArray victimBytes("not to be overwritten\n");
        if (inThePlace == QLatin1String("file") || inThePlace == QLatin1String("link") ||
            inThePlace == QLatin1String("hardlink")) {
            // In the "file" row the old contents lie in the dump's own place. In the two link rows
            // they lie outside the folder, and the link to them is made below.
            QFile file(inThePlace == QLatin1String("file") ? dump : victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(victimBytes), qint64(victimBytes.size()));
            file.close();
            // Set explicitly because the mode of a new file depends on the current umask. Starting
            // from 0644, a dump that kept the old file's mode would show up as readable by all.
            QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0644) == 0);
        }
        if (inThePlace == QLatin1String("link"))
            QVERIFY(QFile::link(victim, dump));
        // The same link as in the "link" row, but here the target was never written.
        if (inThePlace == QLatin1String("dangling"))
            QVERIFY(QFile::link(victim, dump));
        // A hard link cannot cross file systems, so both scratch folders must lie on the same one.
        if (inThePlace == QLatin1String("hardlink"))
            QVERIFY(::link(QFile::encodeName(victim).constData(), QFile::encodeName(dump).constData()) == 0);

        // Changed only after the files are laid out, and inherited by the launcher. It is restored
        // before the failure check, because the mask belongs to the whole test process.
        const mode_t savedMask = ::umask(mode_t(umaskBits));
        crashLauncher(install);
        ::umask(savedMask);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(install.log().contains(savedLine), qPrintable(install.log()));

        struct stat status {};
        // lstat() looks at the name itself and does not follow it, so a symbolic link still in
        // place would fail the regular file check.
        QCOMPARE(::lstat(QFile::encodeName(dump).constData(), &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        // The mask also covers the set-id and sticky bits, so none of those may be set either.
        QCOMPARE(int(status.st_mode & 07777), 0600);
        // A dump written into the hard linked file would still count two names. One name shows
        // that a new file took the place.
        QCOMPARE(int(status.st_nlink), 1);
        QCOMPARE(status.st_uid, ::geteuid());
        const Check check = checkDump(dump, {"--code", "11", "--module", "pelmora.exe", "--exact"});
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));

        // The file outside must keep its bytes and its permission for others: neither the dump nor
        // the dump's private mode may have reached it through the link.
        if (inThePlace == QLatin1String("link") || inThePlace == QLatin1String("hardlink")) {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), victimBytes);
            QCOMPARE(int(QFileInfo(victim).permissions() & QFile::ReadOther), int(QFile::ReadOther));
        }
        // Writing through the dangling link would have created the target.
        if (inThePlace == QLatin1String("dangling"))
            QVERIFY(!QFileInfo::exists(victim));
        // The pattern matches the dump and anything whose name continues after ".dmp", so a
        // leftover working file would show. The System flag lists broken links too.
        QCOMPARE(QDir(install.path()).entryList({"*.dmp*"}, QDir::AllEntries | QDir::System),
                 QStringList{dumpName});
    }

    void crashReplacesEarlierDump_data()
    {
        QTest::addColumn<bool>("earlierCrash");
        QTest::newRow("dump of an earlier crash") << true;
        QTest::newRow("larger stale file") << false;
    }

    void crashReplacesEarlierDump()
    {
        QFETCH(bool, earlierCrash);
        TestEnvironment environment;
        LauncherInstall install;
        prepare(install);
        const QString dump = install.filePath(dumpName);
        if (earlierCrash) {
            qint64 firstPid = 0;
            crashLauncher(install, &firstPid);
            if (QTest::currentTestFailed())
                return;
            // Ties the first dump to the first process. Without this, the later match with the
            // second process would not prove that anything was replaced.
            QCOMPARE(checkDump(dump, {}).facts.value("pid").toLongLong(), firstPid);
        } else {
            QFile stale(dump);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            // 8 MiB of 0xff, meant to be larger than any dump here. If the new dump were written
            // over it without cutting it off, the old tail would remain and keep the size up.
            QVERIFY(stale.write(QByteArray(8 * 1024 * 1024, '\xff')) == 8 * 1024 * 1024);
        }
        const qint64 earlierSize = QFileInfo(dump).size();

        qint64 pid = 0;
        crashLauncher(install, &pid);
        if (QTest::currentTestFailed())
            return;
        const Check check = checkDump(dump, {"--code", "11", "--module", "pelmora.exe", "--exact"});
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));
        QCOMPARE(check.facts.value("pid").toLongLong(), pid);
        // Sizes are compared only against the stale file, since two real dumps may differ in size
        // either way.
        if (!earlierCrash)
            QVERIFY(QFileInfo(dump).size() < earlierSize);
        QCOMPARE(QDir(install.path()).entryList({"*.dmp*"}, QDir::Files), QStringList{dumpName});
        // The log is continued from run to run, so after two crashes it holds two such lines.
        QCOMPARE(install.countInLog(savedLine), earlierCrash ? 2 : 1);
    }

    // The handler on its own, in a process that faults in each way it covers.
    void faultKinds_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("faultModule"); // where the instruction pointer stopped
        QTest::addColumn<bool>("spInStack");
        QTest::addColumn<bool>("mainThread");
        QTest::addColumn<QString>("folder");
        QTest::newRow("null write") << "segv" << SIGSEGV << "crash_helper" << true << true << "plain";
        // U+1D11E lies beyond the 16-bit range and takes two UTF-16 units, D834 and DD1E. The
        // folder name therefore covers one-unit and two-unit characters in a module path.
        QTest::newRow("null write, non-ASCII folder")
            << "segv" << SIGSEGV << "crash_helper" << true << true << QStringLiteral("сбой ü \U0001D11E");
        // The only row whose fault happens outside the main thread, so the recorded thread id must
        // differ from the process id.
        QTest::newRow("worker thread") << "thread" << SIGSEGV << "crash_helper" << true << false << "plain";
        // The stack pointer has left the stack: the handler runs on its own stack and
        // keeps the end of the stack that overflowed.
        QTest::newRow("stack overflow")
            << "overflow" << SIGSEGV << "crash_helper" << false << true << "plain";
        // abort() and raise() send the signal from inside the C library, so the instruction
        // pointer stops there and not in the helper's code.
        QTest::newRow("abort") << "abort" << SIGABRT << "libc.so.6" << true << true << "plain";
        QTest::newRow("signal sent to itself")
            << "raise" << SIGSEGV << "libc.so.6" << true << true << "plain";
        QTest::newRow("division by zero") << "fpe" << SIGFPE << "crash_helper" << true << true << "plain";
        QTest::newRow("illegal instruction") << "ill" << SIGILL << "crash_helper" << true << true << "plain";
        QTest::newRow("bus error") << "bus" << SIGBUS << "crash_helper" << true << true << "plain";
    }

    void faultKinds()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(QString, faultModule);
        QFETCH(bool, spInStack);
        QFETCH(bool, mainThread);
        QFETCH(QString, folder);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QVERIFY(QDir(scratch.path()).mkdir(folder));
        const QString dir = scratch.filePath(folder);
        const QString program = dir + QStringLiteral("/crash_helper");
        // The helper is copied so that its own path contains the row's folder name. QFile::copy()
        // carries the permissions over, which keeps the copy executable.
        QVERIFY(QFile::copy(helper, program));

        QProcess process;
        // The helper writes its dump and its log to the working directory, so each row finds them
        // in its own folder.
        process.setWorkingDirectory(dir);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, {mode});
        QVERIFY(process.waitForStarted(10000));
        // Taken while the process is known to have started and before the wait for its end, after
        // which the id would be 0.
        const qint64 pid = process.processId();
        QVERIFY(process.waitForFinished(60000));
        // The process must still die of the signal that struck it, although the handler ran first.
        // The helper's own failures return 2, 3 or 4 and would appear as a normal exit.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), signal);

        // The same line on standard error, ending in LF alone.
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.endsWith(" - An unhandled exception occured. Dump saved to: crash.dmp\n") &&
                     !err.contains('\r'),
                 err.constData());

        // Opened without the Text flag, which would turn CR LF into LF and hide the line end
        // checked below.
        QFile log(dir + QStringLiteral("/crash.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logText = QString::fromUtf8(log.readAll());
        QVERIFY2(logText.endsWith(
                     QStringLiteral(" - An unhandled exception occured. Dump saved to: crash.dmp\r\n")),
                 qPrintable(logText));

        QStringList options{"--code", QString::number(signal), "--module", faultModule, "--exact"};
        // Left out for the stack overflow, where the pointer is expected to lie outside the stack.
        if (spInStack)
            options << "--sp-in-stack";
        const Check check = checkDump(dir + QStringLiteral("/crash.dmp"), options);
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));
        QCOMPARE(check.facts.value("pid").toLongLong(), pid);
        // On Linux the main thread's id equals the process id. Comparing the two truths checks
        // both directions: equal for the main thread, different for the worker.
        QCOMPARE(check.facts.value("thread_id").toLongLong() == pid, mainThread);
        // Holds for the overflow too, where a piece of the stack must still be saved. A missing
        // fact converts to 0 and fails.
        QVERIFY2(check.facts.value("stack_size").toInt() > 0, qPrintable(check.output));
        // Module names arrive whole through UTF-16.
        if (faultModule == QLatin1String("crash_helper"))
            QCOMPARE(check.facts.value("ip_module"), QFileInfo(program).canonicalFilePath());
    }
};

// The application object is made without a display and before the test object, whose helper path
// is built from the application's folder.
QTEST_GUILESS_MAIN(TestCrashDump)
#include "tst_crashdump.moc"
