/*
 * Checks which folder RuntimeFolder::locate chooses for this user, and that NamedMutex works in it
 * or reports why it cannot. Before each test, TMPDIR is pointed at a fresh shared folder and
 * XDG_RUNTIME_DIR is removed, which forces the fallback; afterwards both variables get their old
 * values back. A test first puts an obstacle or a session folder in place, then calls locate, and
 * then looks at what is on disk. Cases that need a second user go through OtherUser and are
 * skipped where it is unavailable.
 */
#include "platform/NamedMutex.h"
#include "platform/RuntimeFolder.h"
#include "support/OtherUser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Without a session folder the runtime folder falls back to a fixed name in a shared
// temporary folder, which any local user may take first. The neighbour is played by
// "nobody" in a sticky, world-writable folder like /tmp.
class TestRuntimeFolder : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> shared;
    // Null when the variable was not set, which cleanup tells apart from a variable set to an
    // empty value.
    QByteArray savedTempDir;
    QByteArray savedRuntimeDir;

    // Takes the effective user, as file ownership does, and falls back to the numeric id when the
    // user has no passwd entry.
    static QString userName()
    {
        const passwd *entry = ::getpwuid(::geteuid());
        return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
    }

    // Has to match the name that RuntimeFolder builds, since the tests put their obstacles here
    // and compare the located path with it.
    QString fallbackPath() const { return shared->filePath(QStringLiteral("runtime-") + userName()); }

    static struct stat lstatOf(const QString &path)
    {
        // lstat looks at the entry itself, so a symbolic link does not pass for the folder it
        // points to. On failure the mode becomes 0, which no file type test accepts.
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            status.st_mode = 0;
        return status;
    }

private slots:
    void init()
    {
        savedTempDir = qgetenv("TMPDIR");
        savedRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
        shared = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/pelmora-shared-XXXXXX"));
        QVERIFY(shared->isValid());
        // QTemporaryDir makes its folder 0700. Mode 01777 lets the second user create entries too,
        // while the sticky bit keeps users from removing each other's.
        QCOMPARE(::chmod(QFile::encodeName(shared->path()).constData(), 01777), 0);
        qputenv("TMPDIR", QFile::encodeName(shared->path()));
        qunsetenv("XDG_RUNTIME_DIR");
    }

    void cleanup()
    {
        auto restore = [](const char *name, const QByteArray &value) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        // The variables are restored before the folder is deleted, so TMPDIR does not name a
        // folder that is gone.
        restore("TMPDIR", savedTempDir);
        restore("XDG_RUNTIME_DIR", savedRuntimeDir);
        shared.reset();
    }

    void fallbackIsThisUsersAlone_data()
    {
        QTest::addColumn<QString>("inThePlace");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("problem");
        // The states travel as int, a type that QTest can store and print without further
        // registration.
        const int ready = int(RuntimeFolder::State::Ready);
        const int cannot = int(RuntimeFolder::State::CannotBeMade);
        const int held = int(RuntimeFolder::State::HeldByAnother);
        QTest::newRow("nothing yet") << "" << ready << "";
        // A folder of this user's own is accepted whatever its mode, but must be 0700 afterwards.
        QTest::newRow("own folder open to all") << "own folder 0777" << ready << "";
        QTest::newRow("own plain file") << "own file" << cannot << "is not a folder";
        // A link is refused even when it is the user's own and leads to a private folder.
        QTest::newRow("own link to a private folder") << "own link" << cannot << "is a symbolic link";
        QTest::newRow("temporary folder cannot hold folders") << "temporary folder is a file" << cannot
                                                              << "cannot be made";
        QTest::newRow("another user's folder") << "other folder" << held << "belongs to another user";
        QTest::newRow("another user's link to a private folder") << "other link" << held
                                                                 << "belongs to another user";
    }

    void fallbackIsThisUsersAlone()
    {
        QFETCH(QString, inThePlace);
        QFETCH(int, state);
        QFETCH(QString, problem);
        const QString place = fallbackPath();
        QTemporaryDir privateElsewhere;
        QVERIFY(privateElsewhere.isValid()); // 0700, this user's: a link to it looks right

        // Both rows of the second user start with "other", so one check covers them.
        if (inThePlace.startsWith(QLatin1String("other"))) {
            const QString why = OtherUser::unavailable();
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
        }
        if (inThePlace == QLatin1String("own folder 0777")) {
            QVERIFY(QDir().mkdir(place));
            // mkdir applies the umask, so the mode 0777 has to be set on its own.
            QCOMPARE(::chmod(QFile::encodeName(place).constData(), 0777), 0);
        } else if (inThePlace == QLatin1String("own file")) {
            QFile file(place);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (inThePlace == QLatin1String("own link")) {
            QVERIFY(QFile::link(privateElsewhere.path(), place));
        } else if (inThePlace == QLatin1String("temporary folder is a file")) {
            // TMPDIR now names a plain file, below which no folder can be made. cleanup puts the
            // old value back.
            const QString notAFolder = shared->filePath(QStringLiteral("tmp"));
            QFile file(notAFolder);
            QVERIFY(file.open(QIODevice::WriteOnly));
            qputenv("TMPDIR", QFile::encodeName(notAFolder));
        } else if (inThePlace == QLatin1String("other folder")) {
            QVERIFY(OtherUser::run(QStringLiteral("mkdir"), {QStringLiteral("-m"), QStringLiteral("0777"), place}));
        } else if (inThePlace == QLatin1String("other link")) {
            QVERIFY(OtherUser::run(QStringLiteral("ln"), {QStringLiteral("-s"), privateElsewhere.path(), place}));
        }

        const RuntimeFolder::Place found = RuntimeFolder::locate();
        QCOMPARE(int(found.state), state);
        // Rows that end in Ready expect an empty text, which every text contains; the check bites
        // only in the rows with a problem.
        QVERIFY2(found.problem.contains(problem), qPrintable(found.problem));

        const QString name = QStringLiteral("vlxpelmora12");
        NamedMutex mutex(name);
        if (state == int(RuntimeFolder::State::Ready)) {
            QCOMPARE(found.path, place);
            const struct stat status = lstatOf(place);
            QVERIFY(S_ISDIR(status.st_mode));
            // The mask keeps the setuid, setgid and sticky bits as well, so the mode has to be
            // exactly 0700.
            QCOMPARE(int(status.st_mode & 07777), 0700);
            QCOMPARE(status.st_uid, ::geteuid());
            QCOMPARE(mutex.create(), NamedMutex::CreateResult::Created);
            QVERIFY(NamedMutex::exists(name));
            QVERIFY(mutex.problem().isEmpty());
        } else {
            // Not there and not made: told apart from a mutex that somebody holds.
            QCOMPARE(mutex.create(), NamedMutex::CreateResult::Unavailable);
            QVERIFY(!mutex.isOwned());
            QVERIFY(!NamedMutex::exists(name));
            // The mutex must pass on the folder's own reason, so its text is checked for the same
            // words.
            QVERIFY2(mutex.problem().contains(problem), qPrintable(mutex.problem()));
        }
        // Whatever a link pointed to was left alone.
        QCOMPARE(QDir(privateElsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void sessionFolderOfAnotherUserIsPassedOver()
    {
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir session;
        QVERIFY(session.isValid());
        // Giving a folder to another user needs root's rights; gid_t(-1) leaves the group as it
        // is.
        QCOMPARE(::chown(QFile::encodeName(session.path()).constData(), OtherUser::uid(), gid_t(-1)), 0);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));

        const RuntimeFolder::Place found = RuntimeFolder::locate();
        QCOMPARE(int(found.state), int(RuntimeFolder::State::Ready));
        // A session folder with the wrong owner is no failure: the result is still Ready, but in
        // the fallback place.
        QCOMPARE(found.path, fallbackPath());
        NamedMutex mutex(QStringLiteral("vlxpelmora12"));
        QCOMPARE(mutex.create(), NamedMutex::CreateResult::Created);
        // The mutex above was created, and the other user's folder is still empty, so nothing was
        // written there on the way.
        QCOMPARE(QDir(session.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void ownSessionFolderIsUsed()
    {
        QTemporaryDir session;
        // QTemporaryDir makes the folder 0700 and owned by this user, just what a session folder
        // has to be.
        QVERIFY(session.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
        const RuntimeFolder::Place found = RuntimeFolder::locate();
        QCOMPARE(int(found.state), int(RuntimeFolder::State::Ready));
        QCOMPARE(found.path, session.path());
        // The fallback must not even be created when the session folder serves.
        QVERIFY(!QFileInfo::exists(fallbackPath()));
    }
};

QTEST_GUILESS_MAIN(TestRuntimeFolder)
#include "tst_runtimefolder.moc"
