#include "support/HandOverRecords.h"
#include "support/LauncherInstall.h"
#include "support/LocalService.h"
#include "support/PrivateXServer.h"
#include "support/SampleGame.h"
#include "support/TestEnvironment.h"
#include "support/XDoTool.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The whole journey through real processes: the local service publishes a real sample
// client and answers the sign-in, the launcher updates an installation and signs in on
// an X server of the test's own, the sample game is started and the client
// environment receives the file report. Signed in once by typing into the window and
// once with the client environment's credentials after the countdown.
class TestSignInJourney : public QObject {
    Q_OBJECT

public:
    explicit TestSignInJourney(QString displayError) : displayError(std::move(displayError)) {}

private:
    const QString displayError;
    // A demo account of the local service; the password is Cyrillic on purpose.
    const QString demoLogin = QStringLiteral("demo");
    const QString demoPassword = QStringLiteral("пелмора-demo");
    const QString demoGameSession = QStringLiteral("1234567890");

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<LauncherInstall> install;
    QByteArray gameBytes;

    QString passwordDigest() const
    {
        return QString::fromLatin1(QCryptographicHash::hash(demoPassword.toUtf8(), QCryptographicHash::Md5).toHex());
    }

    QStringList gameStarts() const { return SampleGame::starts(install->path()); }

    // The time of the first log line holding `text`, from the line's own stamp.
    QDateTime loggedAt(const QString &text) const
    {
        for (const QString &line : install->log().split(QLatin1Char('\n'))) {
            if (line.contains(text))
                return QDateTime::fromString(line.left(21), QStringLiteral("yy.MM.dd hh:mm:ss.zzz"));
        }
        return QDateTime();
    }

    // After the game started: the run ended by itself and the client environment
    // holds the file report. The report is made from start-up on, so it tells the
    // game launcher as it was before the update: `gameHash` is "0" when it was missing.
    void checkGameStartedAndHandedOver(QProcess *launcher, const QString &gameHash)
    {
        // Generous: under the thread sanitizer the launcher and the game start many
        // times slower than they do for a player.
        QTRY_COMPARE_WITH_TIMEOUT(gameStarts(),
                                  QStringList{QStringLiteral("/vorlix_sid=%1|/pid=12").arg(demoGameSession)}, 60000);
        // It may have ended already, while the game was awaited.
        QVERIFY(launcher->state() == QProcess::NotRunning || launcher->waitForFinished(60000));
        QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher->exitCode(), 0);
        const QList<HandOverRecords::Record> records = HandOverRecords::withAction(QStringLiteral("check_file"));
        QCOMPARE(records.size(), 1);
        const QJsonObject params = records.first().params();
        QCOMPARE(params.value(QStringLiteral("pid")).toString(), QStringLiteral("12"));
        QCOMPARE(params.value(QStringLiteral("hash[game.exe]")).toString(), gameHash);

        // Neither the password nor its digest was written down anywhere on the way.
        const QString log = install->log();
        QVERIFY(!log.contains(demoPassword));
        QVERIFY(!log.contains(passwordDigest()));
        QVERIFY(!service->console().contains(passwordDigest()));
        for (const HandOverRecords::Record &record : HandOverRecords::read())
            QVERIFY(!record.json.contains(passwordDigest().toLatin1()));
    }

private slots:
    void initTestCase()
    {
        if (!displayError.isEmpty())
            QSKIP(qPrintable("no X server of the test's own: " + displayError));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                 "xdotool (Debian package xdotool) types into the launcher's window");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty(),
                 "python3 runs the local service");
    }

    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        const QString client = work->filePath(QStringLiteral("client"));
        QDir().mkpath(client + QStringLiteral("/data"));
        QFile game(QStringLiteral(PELMORA_TOOLS_DIR "/game.exe"));
        QVERIFY(game.open(QIODevice::ReadOnly));
        gameBytes = game.readAll();
        QFile copy(client + QStringLiteral("/game.exe"));
        QVERIFY(copy.open(QIODevice::WriteOnly)); // not executable: the update must make it so
        copy.write(gameBytes);
        copy.close();
        QFile pack(client + QStringLiteral("/data/level1.pak"));
        QVERIFY(pack.open(QIODevice::WriteOnly));
        pack.write(QByteArray(200000, 'l'));
        pack.close();

        QProcess publisher;
        publisher.start(QStringLiteral(PELMORA_TOOLS_DIR "/pelmora-publish"),
                        {client, work->filePath(QStringLiteral("web")), QStringLiteral("12")});
        QVERIFY(publisher.waitForFinished(60000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());

        service = std::make_unique<LocalService>(work->filePath(QStringLiteral("web")));
        QVERIFY2(service->error().isEmpty(), qPrintable(service->error()));
        service->exportAddresses();
        // The sample game shows its window briefly and goes.
        qputenv("PELMORA_SAMPLE_GAME_CLOSE_AFTER", "1");

        install = std::make_unique<LauncherInstall>();
        install->setDisplay(QString::fromLocal8Bit(qgetenv("DISPLAY")));
        install->addExecutable();
        install->writeConfig(LauncherInstall::configText(QStringLiteral("12")));
    }

    void cleanup()
    {
        install.reset();
        service.reset();
        work.reset();
        environment.reset();
        for (const char *name : {"PELMORA_UPDATE_SERVER_URL", "PELMORA_AUTH_ENDPOINT_URL", "PELMORA_API_ENDPOINT_URL",
                                 "PELMORA_SAMPLE_GAME_CLOSE_AFTER"})
            qunsetenv(name);
    }

    void typedSignIn()
    {
        QProcess *launcher = install->start();
        QVERIFY2(install->waitForLog(QStringLiteral("Пелмора запущена"), 1, 60000), qPrintable(install->log()));
        const QString window =
            XDoTool::output({"search", "--sync", "--onlyvisible", "--name", "^Пелмора$"}).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(!window.isEmpty(), "no visible window named Пелмора");

        // Without a window manager the keyboard goes where the pointer is.
        QVERIFY(XDoTool::run({"mousemove", "--window", window, "300", "30"}));
        QVERIFY(XDoTool::run({"windowfocus", "--sync", window}));
        // A slow machine (a sanitizer build) may still be settling the window's focus.
        QTest::qWait(500);
        // The login field has the focus when the window opens; Tab leads to the password.
        QVERIFY(XDoTool::run({"type", "--delay", "30", demoLogin}));
        QVERIFY(XDoTool::run({"key", "Tab"}));
        // The server has the Russian layout (PrivateXServer), so the Cyrillic letters
        // have keys of their own and xdotool only switches the group around each.
        QVERIFY(XDoTool::run({"type", "--delay", "150", demoPassword}));
        QTest::qWait(1000);
        QVERIFY(XDoTool::run({"key", "Return"}));

        // Short enough that the test log keeps all of it.
        const auto tails = [&] {
            return QStringLiteral("service: %1\nlauncher: %2")
                .arg(service->console().right(300), install->log().right(300));
        };
        const auto signedIn = [&] { return install->log().contains(QStringLiteral("Login OK. Launching game...")); };
        QTRY_VERIFY2_WITH_TIMEOUT(signedIn(), qPrintable(tails()), 60000);
        // The update brought the game launcher, runnable although it was published without the bit.
        checkGameStartedAndHandedOver(launcher, QStringLiteral("0"));
        QVERIFY(service->console().contains(QStringLiteral("demo")));
    }

    void automaticSignInAfterTheCountdown()
    {
        QProcess standIn;
        standIn.setProcessChannelMode(QProcess::MergedChannels);
        standIn.start(QStringLiteral(PELMORA_TOOLS_DIR "/orvane-standin"),
                      {"credentials", demoLogin, "--password-md5", passwordDigest(), "--hold", "120"});
        QVERIFY(standIn.waitForReadyRead(60000));
        QVERIFY(standIn.readAll().contains("in shared memory"));

        // This time the game is installed already.
        QVERIFY(QFile::copy(QStringLiteral(PELMORA_TOOLS_DIR "/game.exe"), install->filePath(QStringLiteral("game.exe"))));
        QProcess *launcher = install->start();
        QVERIFY2(install->waitForLog(QStringLiteral("automatic sign-in"), 1, 60000), qPrintable(install->log()));
        QTRY_VERIFY2_WITH_TIMEOUT(install->log().contains(QStringLiteral("Login OK. Launching game...")),
                                  qPrintable(service->console()), 60000);
        // The countdown ran its five seconds before the request went out (and the answer
        // may take long on a busy machine).
        const qint64 waited =
            loggedAt(QStringLiteral("automatic sign-in")).msecsTo(loggedAt(QStringLiteral("Login OK")));
        QVERIFY2(waited >= 4900 && waited < 60000, qPrintable(QString::number(waited)));
        checkGameStartedAndHandedOver(
            launcher, QString::fromLatin1(QCryptographicHash::hash(gameBytes, QCryptographicHash::Md5).toHex()));

        standIn.terminate();
        QVERIFY(standIn.waitForFinished(60000));
    }
};

int main(int argc, char *argv[])
{
    // Started before any Qt object, so the test and the programs it starts share it.
    PrivateXServer server;
    server.makeDefault();
    QApplication app(argc, argv);
    TestSignInJourney test(server.error());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signinjourney.moc"
