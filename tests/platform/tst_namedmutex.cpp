/*
 * Checks that a NamedMutex name has one owner at a time within a process and between processes,
 * and that different users do not share it. The program mutex_holder plays the other process: its
 * first line tells whether it got the mutex, and closing its input lets it end. Killed holders
 * show that ownership ends with the process even when nothing releases it. Every test runs in a
 * TestEnvironment of its own, made before it and dropped after it.
 */
#include "platform/NamedMutex.h"
#include "support/TestEnvironment.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <memory>

class TestNamedMutex : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;

    // The holder program has to lie in the same folder as this test.
    QString holderPath() const { return QCoreApplication::applicationDirPath() + "/mutex_holder"; }

    // Starts a holder and returns its first line ("owned" or "held").
    QByteArray startHolder(QProcess &holder, const QString &name, const QStringList &extra = {})
    {
        holder.start(holderPath(), QStringList{name} + extra);
        // With no output in 10 seconds the result is empty, which equals neither "owned" nor
        // "held", so the caller's comparison fails.
        if (!holder.waitForReadyRead(10000))
            return QByteArray();
        return holder.readLine().trimmed();
    }

private slots:
    void init() { environment = std::make_unique<TestEnvironment>(); }
    void cleanup() { environment.reset(); }

    void createOwnsAndReleasesOnDestruction()
    {
        const QString name = "vlxpelmora12";
        QVERIFY(!NamedMutex::exists(name));
        {
            NamedMutex first(name);
            QCOMPARE(first.create(), NamedMutex::CreateResult::Created);
            QVERIFY(first.isOwned());
            QVERIFY(NamedMutex::exists(name));
            // A second object in the same process is refused just like another process would be;
            // its wait runs out while `first` holds the mutex.
            NamedMutex second(name);
            QCOMPARE(second.create(), NamedMutex::CreateResult::AlreadyHeld);
            QVERIFY(!second.isOwned());
            QVERIFY(!second.wait(50));
        }
        // Both objects are gone here, and the refused one must not have left the name in use
        // either.
        QVERIFY(!NamedMutex::exists(name));
        NamedMutex again(name);
        QCOMPARE(again.create(), NamedMutex::CreateResult::Created);
    }

    void namesAreIndependent_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("another project") << "vlxpelmora13";
        QTest::newRow("prefix of the name") << "vlxpelmora1";
        // Both kinds of slash are part of the name, and creating it has to succeed in spite of
        // them.
        QTest::newRow("namespace separators stay in the name") << "Local\\vlxpelmora12/x";
    }

    void namesAreIndependent()
    {
        QFETCH(QString, other);
        NamedMutex first("vlxpelmora12");
        QCOMPARE(first.create(), NamedMutex::CreateResult::Created);
        NamedMutex second(other);
        QCOMPARE(second.create(), NamedMutex::CreateResult::Created);
    }

    void heldByAnotherProcessUntilItEnds_data()
    {
        QTest::addColumn<int>("howItEnds");
        QTest::newRow("ends normally") << 0;
        // The value is the signal to send; 0 stands for a normal end.
        QTest::newRow("killed") << int(SIGKILL);
    }

    void heldByAnotherProcessUntilItEnds()
    {
        QFETCH(int, howItEnds);
        QProcess holder;
        QCOMPARE(startHolder(holder, "vlxpelmora5"), QByteArray("owned"));
        NamedMutex mine("vlxpelmora5");
        QCOMPARE(mine.create(), NamedMutex::CreateResult::AlreadyHeld);
        QVERIFY(NamedMutex::exists("vlxpelmora5"));
        QVERIFY(!mine.wait(200));

        if (howItEnds == SIGKILL)
            ::kill(holder.processId(), SIGKILL);
        else
            holder.closeWriteChannel();
        // The object refused by create() can still become the owner later: wait() succeeds once
        // the holder has ended.
        QVERIFY(mine.wait(10000));
        QVERIFY(mine.isOwned());
        QVERIFY(holder.waitForFinished(10000));

        // and now the other side sees this process as the owner
        QProcess late;
        QCOMPARE(startHolder(late, "vlxpelmora5"), QByteArray("held"));
        late.closeWriteChannel();
        QVERIFY(late.waitForFinished(10000));
    }

    void childProcessesDoNotInheritOwnership()
    {
        QProcess holder;
        QCOMPARE(startHolder(holder, "vlxpelmora6", {"spawn"}), QByteArray("owned"));
        // The pid may have come together with the first line. Then no new data arrives, and
        // canReadLine finds it in the buffer.
        QVERIFY(holder.waitForReadyRead(10000) || holder.canReadLine());
        const qint64 childPid = holder.readLine().trimmed().toLongLong();
        // An unreadable line gives 0, and kill with pid 0 would signal this test's own process
        // group.
        QVERIFY(childPid > 0);
        ::kill(holder.processId(), SIGKILL);
        QVERIFY(holder.waitForFinished(10000));
        // Signal 0 delivers nothing and only tells whether the process exists.
        QCOMPARE(::kill(pid_t(childPid), 0), 0); // the child still runs...
        NamedMutex mine("vlxpelmora6");
        QCOMPARE(mine.create(), NamedMutex::CreateResult::Created); // ...and holds nothing
        ::kill(pid_t(childPid), SIGKILL);
    }

    void twoUsersNeverCollide()
    {
        // Another user is played by "nobody", with the default runtime directory of each user.
        const QString runuser = QStandardPaths::findExecutable("runuser");
        // Only root can start a program as another user through runuser.
        if (::geteuid() != 0 || runuser.isEmpty())
            QSKIP("needs root and runuser to act as a second user");
        qunsetenv("XDG_RUNTIME_DIR");
        NamedMutex mine("vlxpelmora7");
        QCOMPARE(mine.create(), NamedMutex::CreateResult::Created);

        QProcess other;
        other.start(runuser, {"-u", "nobody", "--", "/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "TMPDIR=/tmp",
                              holderPath(), "vlxpelmora7"});
        // Silence means that "nobody" could not run the holder, for instance for lack of access to
        // its folder; that says nothing about the mutex, so the test is skipped.
        if (!other.waitForReadyRead(10000)) {
            other.kill();
            QSKIP(qPrintable("the second user cannot run the holder: " + other.readAllStandardError()));
        }
        // `mine` is still held at this point, so "owned" shows that the same name is a separate
        // mutex for each user.
        QCOMPARE(other.readLine().trimmed(), QByteArray("owned"));
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(TestNamedMutex)
#include "tst_namedmutex.moc"
