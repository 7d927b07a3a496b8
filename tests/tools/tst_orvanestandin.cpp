#include "core/ServiceConfig.h"
#include "handover/HandOverMessage.h"
#include "handover/SharedCredentials.h"
#include "platform/NamedMutex.h"
#include "platform/SharedSegment.h"
#include "support/HandOverRecords.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSharedMemory>
#include <QSystemSemaphore>
#include <QtTest>

#include <memory>

#include <sys/ipc.h>
#include <sys/shm.h>

// The stand-in is run as the real program, as the demo and a person run it; the
// launcher's own readers (SharedCredentials, HandOverMessage) are the other side.

namespace {

const QString standinPath = QStringLiteral(ORVANE_STANDIN_PATH);
const QString segmentKey = QStringLiteral("OrvaneSharedMemory");
// Upper bound in milliseconds for a single wait. A wait returns as soon as its event happens, so a
// passing case does not spend this time.
constexpr int waitMs = 20000;

// Hashes the UTF-8 bytes, and toHex() writes lower case. Tests compare against this form even
// where the argument was given in upper case.
QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The permission bits of the live System V segment behind the key, or -1 when there is
// none. Qt names the segment after a file in TMPDIR (ftok of nativeKey(), 'Q').
int segmentMode()
{
    // The probe is never attached. It only supplies nativeKey(), so looking at the segment neither
    // counts as a user of it nor removes it.
    const QSharedMemory probe(segmentKey);
    const key_t key = ::ftok(QFile::encodeName(probe.nativeKey()).constData(), 'Q');
    // ftok() needs the key file to exist. When Qt's file is gone there is nothing to look up,
    // which counts as no segment.
    if (key == -1)
        return -1;
    // Size 0 without IPC_CREAT only looks up an existing segment. A creating call here would make
    // the very thing the tests expect to be absent.
    const int id = ::shmget(key, 0, 0);
    shmid_ds status{};
    if (id == -1 || ::shmctl(id, IPC_STAT, &status) == -1)
        return -1;
    // The mode field can carry status flags above the nine permission bits. The mask drops them,
    // so the result compares directly with 0600.
    return int(status.shm_perm.mode & 0777);
}

// Owns one run of the program. Lines are read step by step with waitForLine(), and the run is
// ended with finishes(), terminates() or kill(), or by the destructor if the case stops early.
class Standin {
public:
    // start() does not wait. A program that cannot be started shows up later, as false from the
    // first wait.
    explicit Standin(const QStringList &arguments) { process.start(standinPath, arguments); }
    // A failed QVERIFY returns from the test function at once. Killing the child here keeps it
    // from outliving its case and still holding the segment when cleanup() or the next case runs.
    ~Standin()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(waitMs);
        }
    }
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    // Waits for a line of standard output that starts with `start`.
    bool waitForLine(const QString &start)
    {
        // One deadline covers the whole call, however many lines arrive in the meantime.
        QDeadlineTimer deadline(waitMs);
        while (!deadline.hasExpired()) {
            // Only whole lines are taken; a partial one stays buffered until its line feed
            // arrives. Buffered lines are read before the state is checked, so the last lines of a
            // program that has just ended still count.
            while (process.canReadLine()) {
                QString line = QString::fromUtf8(process.readLine());
                if (line.endsWith(QLatin1Char('\n')))
                    line.chop(1);
                out += line + QLatin1Char('\n');
                // Stops at the first match and leaves later lines in the process buffer. The next
                // call continues from there, so calls must ask for lines in the order they are
                // printed: a line once read is not found again.
                if (line.startsWith(start))
                    return true;
            }
            if (process.state() == QProcess::NotRunning)
                return false;
            // No event loop runs in these tests, so this call is what moves data from the pipe
            // into QProcess. The short step lets the loop look at the state and the deadline
            // again.
            process.waitForReadyRead(100);
        }
        return false;
    }

    // Ends normally with exit code `code`, by itself or after SIGTERM.
    bool finishes(int code = 0, int withinMs = waitMs)
    {
        // QProcess also returns false here for a process it already knows to have ended, so a run
        // is finished once.
        if (!process.waitForFinished(withinMs))
            return false;
        // Fetches what came after the last matched line. errors() is empty until this has run.
        collect();
        // The exit code means something only after a normal exit, so a crash fails whatever code
        // is expected.
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
    bool terminates(int code = 0)
    {
        process.terminate();
        return finishes(code);
    }
    bool kill()
    {
        // SIGKILL cannot be caught, so the program gets no chance to remove its segment. Nothing
        // is collected here: output() keeps only the lines already read.
        process.kill();
        return process.waitForFinished(waitMs);
    }

    QString output() const { return out; }
    QString errors() const { return err; }

private:
    // Appends only what waitForLine() left in the buffers, so the gathered text keeps the order in
    // which it was printed.
    void collect()
    {
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
    }

    QProcess process;
    QString out;
    QString err;
};

// A file that cannot be opened gives an empty list, so callers check the size before they index
// into it.
QList<QJsonObject> jsonLines(const QString &path)
{
    QFile file(path);
    QList<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The line feed after the last record leaves an empty piece at the end of the split.
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A broken line still takes its place in the list. Counts stay right, and a failing
        // comparison can show its text.
        lines.append(error.error == QJsonParseError::NoError ? document.object()
                                                              : QJsonObject{{"unparsable", QString::fromUtf8(line)}});
    }
    return lines;
}

} // namespace

// A slot whose name ends in _data fills the table for the slot without that ending, which Qt Test
// runs once per row. init() and cleanup() surround each row, so rows share no store or segment.
class TestOrvaneStandin : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;

    // Valid only between init() and cleanup(), while the environment exists.
    QString jsonlPath() const { return environment->root() + "/records.jsonl"; }

private slots:
    // A failure here stops the run before the first case. Without it a missing program would show
    // up as one failed wait after another.
    void initTestCase() { QVERIFY2(QFileInfo(standinPath).isExecutable(), qPrintable(standinPath)); }

    // Segments, mutexes and stores of each case live in a folder of its own.
    void init() { environment = std::make_unique<TestEnvironment>(); }

    void cleanup()
    {
        // A stand-in killed on purpose leaves its segment and lock semaphore behind:
        // attaching and detaching as the only user removes the one, a semaphore opened
        // in create mode goes with its object.
        QSharedMemory leftover(segmentKey);
        // attach() fails when no segment is left, which is the usual case after an orderly end.
        if (leftover.attach())
            leftover.detach();
        QSystemSemaphore lock(segmentKey, 1, QSystemSemaphore::Create);
        environment.reset();
    }

    void credentialsReachTheLauncher_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QStringList>("passwordArguments");
        // What the launcher should read: the digest in lower case, not the argument as typed. It
        // is null in the row without a password.
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("complete");
        QTest::newRow("cyrillic password, hashed as UTF-8")
            << "Игрок Пелмора" << QStringList{"--password", "Пароль-123"} << md5Hex("Пароль-123") << true;
        // The digest is passed in upper case and expected back in lower case, so the program has
        // to normalise it.
        QTest::newRow("MD5 in upper case")
            << "player@example.com" << QStringList{"--password-md5", md5Hex("secret").toUpper()} << md5Hex("secret")
            << true;
        QTest::newRow("MD5 as --option=value")
            << "player" << QStringList{"--password-md5=" + md5Hex("secret")} << md5Hex("secret") << true;
        // A login alone is still published, but the launcher must see the credentials as
        // incomplete.
        QTest::newRow("no password") << "player" << QStringList{} << QString() << false;
    }

    void credentialsReachTheLauncher()
    {
        QFETCH(QString, login);
        QFETCH(QStringList, passwordArguments);
        QFETCH(QString, password);
        QFETCH(bool, complete);

        // The 60 seconds outlast a wait of waitMs, so the segment cannot vanish during the checks.
        // They also let the child end by itself if nobody stops it.
        Standin standin(QStringList{"credentials", login} + passwordArguments + QStringList{"--hold", "60"});
        // The announcement is the signal that the segment can be read. Reading right after the
        // start would race with the child.
        QVERIFY2(standin.waitForLine("Credentials for " + login + " are in shared memory"),
                 qPrintable(standin.output()));

        const SharedCredentials credentials = SharedCredentials::read();
        QCOMPARE(credentials.login, login);
        QCOMPARE(credentials.password, password);
        QCOMPARE(credentials.isComplete(), complete);
        // Only this user may read the password's digest.
        QCOMPARE(segmentMode(), 0600);

        QVERIFY(standin.terminates(0));
        QVERIFY(standin.output().contains("Credentials for " + login + " left shared memory"));
        // Checked from two sides: the launcher's reader finds nothing, and segmentMode() shows
        // that the system segment itself is gone, not just emptied.
        QVERIFY(!SharedSegment::read(segmentKey));
        QCOMPARE(segmentMode(), -1);
        // contains() finds an empty text in every string, so the row without a password has to
        // skip these checks.
        if (!password.isEmpty()) {
            // Ignores letter case because one row passes the digest in upper case, and the program
            // might echo it in that form.
            QVERIFY(!(standin.output() + standin.errors()).contains(password, Qt::CaseInsensitive));
            QVERIFY(!(standin.output() + standin.errors()).contains("Пароль-123"));
        }
    }

    void holdTimeEndsItByItself()
    {
        Standin standin({"credentials", "player", "--password", "secret", "--hold", "1"});
        QVERIFY(standin.waitForLine("Credentials for player are in shared memory"));
        QVERIFY(SharedCredentials::read().isComplete());
        // No signal is sent, so only the hold time of 1 second can end the run. The limit of 10
        // seconds leaves room for a slow machine.
        QVERIFY(standin.finishes(0, 10000));
        QCOMPARE(segmentMode(), -1);
        QVERIFY(!SharedCredentials::read().isComplete());
    }

    void segmentOfALiveStandinIsNotTaken()
    {
        Standin first({"credentials", "first", "--password", "one"});
        QVERIFY(first.waitForLine("Credentials for first are in shared memory"));

        Standin second({"credentials", "second", "--password", "two"});
        // The second program gives up by itself with code 1. Code 2 is what bad arguments give in
        // the table below.
        QVERIFY(second.finishes(1));
        QVERIFY2(second.errors().contains("another running program holds the shared memory"),
                 qPrintable(second.errors()));
        // The refused program must not have written over the first one's login.
        QCOMPARE(SharedCredentials::read().login, QStringLiteral("first"));
        QVERIFY(first.terminates(0));
    }

    void leftoverOfAKilledStandinIsReplaced()
    {
        Standin killed({"credentials", "killed", "--password", "one"});
        QVERIFY(killed.waitForLine("Credentials for killed are in shared memory"));
        // Ends the program without any tidying, which an orderly end with terminates() could not
        // imitate.
        QVERIFY(killed.kill());
        QCOMPARE(segmentMode(), 0600); // left behind, unattached
        // The segment still exists, but the launcher must not take a dead program's data for
        // usable credentials.
        QVERIFY(!SharedCredentials::read().isComplete());

        Standin next({"credentials", "next", "--password", "two"});
        QVERIFY2(next.waitForLine("Credentials for next are in shared memory"), qPrintable(next.output()));
        const SharedCredentials credentials = SharedCredentials::read();
        QCOMPARE(credentials.login, QStringLiteral("next"));
        // The digest of "two" shows that the new program's data is read, not what the killed one
        // left.
        QCOMPARE(credentials.password, md5Hex("two"));
        QVERIFY(next.terminates(0));
    }

    void badArgumentsAreRefusedBeforeAnythingIsShared_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{} << "a command is missing";
        QTest::newRow("unknown command") << QStringList{"delete"} << "unknown command \"delete\"";
        QTest::newRow("no login") << QStringList{"credentials", "--password", "pw"} << "the login is missing";
        QTest::newRow("short MD5") << QStringList{"credentials", "p", "--password-md5", "abc"} << "32 hexadecimal";
        // The length of 32 is right here and only the characters are wrong; the row before has the
        // wrong length.
        QTest::newRow("MD5 not hex") << QStringList{"credentials", "p", "--password-md5", QString(32, 'g')}
                                     << "32 hexadecimal";
        // Both options describe the same password, and the pair is refused all the same.
        QTest::newRow("two passwords") << QStringList{"credentials", "p", "--password", "a", "--password-md5",
                                                      md5Hex("a")}
                                       << "give one password";
        QTest::newRow("empty password") << QStringList{"credentials", "p", "--password", ""} << "takes a text";
        // Counting starts after the command: "p" is argument 1 and "hunter2" is argument 2. The
        // message gives the position in place of the word.
        QTest::newRow("stray word") << QStringList{"credentials", "p", "hunter2"} << "unexpected argument number 2";
        // 0 and 604801 lie just outside the accepted range. Its upper end, 604800 seconds, is 7 x
        // 24 x 3600.
        QTest::newRow("hold zero") << QStringList{"credentials", "p", "--hold", "0"} << "from 1 to 604800";
        QTest::newRow("hold beyond a week") << QStringList{"credentials", "p", "--hold", "604801"}
                                            << "from 1 to 604800";
        QTest::newRow("timeout not a number") << QStringList{"records", "--follow", "--timeout", "soon"}
                                              << "from 1 to 604800";
        QTest::newRow("jsonl without file") << QStringList{"records", "--jsonl"} << "takes a file name";
        // The option exists, but only for the other command.
        QTest::newRow("credentials option for records") << QStringList{"records", "--hold", "5"}
                                                        << "unexpected option \"--hold\"";
    }

    void badArgumentsAreRefusedBeforeAnythingIsShared()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        Standin standin(arguments);
        // Code 2 marks a command line that was refused; code 1 marks a run that failed later.
        QVERIFY(standin.finishes(2));
        QVERIFY2(standin.errors().contains(message), qPrintable(standin.errors()));
        // A stray word may be a password typed without its option, so it must not appear in the
        // error text.
        QVERIFY(!standin.errors().contains("hunter2"));
        QCOMPARE(segmentMode(), -1);
    }

    void helpShowsExamples()
    {
        Standin standin({"--help"});
        QVERIFY(standin.finishes(0));
        // startsWith() also requires that nothing is printed before the usage line.
        QVERIFY(standin.output().startsWith("usage: orvane-standin credentials <login>"));
        QVERIFY(standin.output().contains("orvane-standin records --follow --timeout 60 --jsonl records.jsonl"));
    }

    // The launcher sends while the stand-in watches: the broadcast wakes it, it shows the
    // record, appends it as a JSON line and takes it out of the store.
    void followTakesARecordTheLauncherSends()
    {
        Standin standin({"records", "--follow", "--timeout", "60", "--jsonl", jsonlPath()});
        // The record is sent only after this line, so the case covers one that arrives during the
        // watch, not one already in the store.
        QVERIFY2(standin.waitForLine("Watching for hand-over records"), qPrintable(standin.output()));
        // Standing in for the API process, it holds its mutex: a launcher's tracker stands aside.
        QVERIFY(NamedMutex::exists(ServiceConfig::apiMutexName()));

        // Taken before send(), because the record's name is a time in milliseconds and must not be
        // earlier than this.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        HandOverMessage message;
        message.params.insert("action", "update");
        // A number here, while the second record sends its code as text. The comparisons of params
        // below tell the two types apart.
        message.params.insert("error", 1);
        message.params.insert("error_text", "Не удалось записать файл");
        message.send();

        QVERIFY2(standin.waitForLine("["), qPrintable(standin.output()));
        // Parameters are printed in key order: action, error, error_text. Waiting for the last one
        // puts the heading and the "error = 1" line into output() for the checks below.
        QVERIFY(standin.waitForLine("    error_text = Не удалось записать файл"));
        QList<QJsonObject> lines = jsonLines(jsonlPath());
        QCOMPARE(lines.size(), 1);
        const QJsonObject line = lines.first();
        const QString name = line.value("name").toString();
        // Milliseconds since 1970 have 13 digits for dates from 2001 to 2286.
        QCOMPARE(name.size(), 13);
        QVERIFY(name.toLongLong() >= before);
        // The time field is the record's name written as a date, so both must give the same
        // millisecond.
        QCOMPARE(QDateTime::fromString(line.value("time").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                 name.toLongLong());
        const QJsonObject record = line.value("record").toObject();
        QCOMPARE(record.value("module").toString(), QStringLiteral("pelmora"));
        QCOMPARE(record.value("userAgent").toString(), QStringLiteral("Orvane/1.0.8 (c1305)"));
        QCOMPARE(record.value("params").toObject(), message.params);
        QVERIFY(standin.output().contains("] update  (record " + name + " from pelmora, Orvane/1.0.8 (c1305))"));
        QVERIFY(standin.output().contains("    error = 1\n"));
        // Taken, as the API process takes what it delivers.
        QVERIFY(HandOverRecords::read().isEmpty());

        // A second record is taken as well; the watch goes on until it is told to stop.
        HandOverMessage second;
        second.params.insert("action", "wmi_error");
        second.params.insert("class", "Win32_BIOS");
        second.params.insert("code", "7");
        second.send();
        QVERIFY(standin.waitForLine("    class = Win32_BIOS"));
        lines = jsonLines(jsonlPath());
        // Two lines show that the second record was appended and the first one kept.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(1).value("record").toObject().value("params").toObject(), second.params);
        QVERIFY(HandOverRecords::read().isEmpty());

        QVERIFY(standin.terminates(0));
        // The summary is printed after SIGTERM, so it is in output() only once terminates() has
        // collected the rest.
        QVERIFY(standin.output().contains("2 record(s) taken"));
        QVERIFY(!NamedMutex::exists(ServiceConfig::apiMutexName()));
    }

    void followStopsAfterItsTimeWithoutRecords()
    {
        Standin standin({"records", "--follow", "--timeout", "1"});
        QVERIFY(standin.waitForLine("Watching for hand-over records"));
        // A quiet period is a normal end with code 0, not an error.
        QVERIFY(standin.finishes(0, 10000));
        QVERIFY(standin.output().contains("No record for 1 s; stopping"));
    }

    // Without --follow: what is stored now, oldest first, then it ends. Values that are no
    // record are reported and taken too; secrets are masked everywhere.
    void onceTakesWhatIsStored()
    {
        const QJsonObject first{{"module", "pelmora"},
                                {"userAgent", "Orvane/1.0.8 (c1305)"},
                                {"params", QJsonObject{{"action", "check_file"}, {"pid", "12"}, {"hash[game.exe]", "ab"}}}};
        // Three of these values must be masked. The login stays readable.
        const QJsonObject secret{{"module", "pelmora"},
                                 {"userAgent", "Orvane/1.0.8 (c1305)"},
                                 {"params", QJsonObject{{"action", "login"},
                                                        {"password", "5eb65d433a752f20d1da4eb86c784c8a"},
                                                        {"vorlix_sid", "918273645"},
                                                        {"sessid", "s3ss10n"},
                                                        {"login", "player"}}}};
        // The later name is written first, so the expected order below can only come from sorting
        // by name.
        HandOverRecords::write("1700000000002", secret);
        HandOverRecords::write("1700000000001", first);
        {
            // The inner scope matters: the QSettings destructor writes pending changes to disk,
            // where the child process can read them.
            QSettings store("Vorlix", "Orvane");
            store.setValue("bin data/1700000000003", QByteArray("\x01\x02 not scrambled JSON"));
        }
        {
            // Values beside the group are not records and stay.
            QSettings store("Vorlix", "Orvane");
            store.setValue("serialNumber", "0123456789abcdef0123456789abcdef");
        }

        Standin standin({"records", "--jsonl", jsonlPath()});
        QVERIFY(standin.finishes(0));
        const QList<QJsonObject> lines = jsonLines(jsonlPath());
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].value("name").toString(), QStringLiteral("1700000000001"));
        // The last three digits of the name are the milliseconds: 1700000000001 is 1700000000
        // seconds, or 22:13:20, plus .001.
        QCOMPARE(lines[0].value("time").toString(), QStringLiteral("2023-11-14T22:13:20.001Z"));
        QCOMPARE(lines[0].value("record").toObject(), first);

        QCOMPARE(lines[1].value("name").toString(), QStringLiteral("1700000000002"));
        const QJsonObject masked = lines[1].value("record").toObject().value("params").toObject();
        // The mask has eight asterisks for secrets of 32, 9 and 7 characters alike, so it does not
        // give away their length.
        QCOMPARE(masked.value("password").toString(), QStringLiteral("********"));
        QCOMPARE(masked.value("vorlix_sid").toString(), QStringLiteral("********"));
        QCOMPARE(masked.value("sessid").toString(), QStringLiteral("********"));
        QCOMPARE(masked.value("login").toString(), QStringLiteral("player"));

        QCOMPARE(lines[2].value("name").toString(), QStringLiteral("1700000000003"));
        // A value that is no record still gets its line, with an error and a size in place of the
        // record.
        QCOMPARE(lines[2].value("error").toString(), QStringLiteral("not a hand-over record"));
        // The stored value has two control bytes followed by 19 characters of text, 21 in all.
        QCOMPARE(lines[2].value("size").toInt(), 21);

        // Joins the three places where a secret could surface. The file is taken as raw bytes, so
        // a secret outside the parsed fields would be found too.
        const QString shown = standin.output() + standin.errors() + QString::fromUtf8([this] {
                                  QFile file(jsonlPath());
                                  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                              }());
        for (const char *secretText : {"5eb65d433a752f20d1da4eb86c784c8a", "918273645", "s3ss10n"})
            QVERIFY2(!shown.contains(secretText), secretText);
        // "pid" was inserted before "hash[game.exe]" but is printed after it, because JSON objects
        // keep their keys sorted.
        QVERIFY(standin.output().contains("    hash[game.exe] = ab\n    pid = 12\n"));
        QVERIFY(standin.output().contains("    password = ********\n"));
        QVERIFY(standin.output().contains("record 1700000000003: not a hand-over record (21 bytes)"));

        QVERIFY(HandOverRecords::read().isEmpty());
        // Opened after the run, so it reads what the child left in the store.
        QSettings store("Vorlix", "Orvane");
        QCOMPARE(store.value("serialNumber").toString(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    }

    void onceWithNothingStored()
    {
        Standin standin({"records"});
        QVERIFY(standin.finishes(0));
        // Compares the whole output, so nothing else may be printed for an empty store.
        QCOMPARE(standin.output(), QStringLiteral("No hand-over records\n"));
    }

    void unwritableJsonlFileIsRefused()
    {
        // The parent folder does not exist, and the program is expected to fail instead of
        // creating it.
        Standin standin({"records", "--jsonl", environment->root() + "/no folder/records.jsonl"});
        QVERIFY(standin.finishes(1));
        QVERIFY2(standin.errors().contains("cannot append"), qPrintable(standin.errors()));
    }
};

// Uses QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestOrvaneStandin)
#include "tst_orvanestandin.moc"
