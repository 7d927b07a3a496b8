/*
 * Drives a real login window against an HTTP server on loopback and checks the result from
 * outside: the decoded requests, the texts and widgets shown, the log, the hand-over records and
 * the starts of the game. A case writes its settings, creates the window, queues the service's
 * answers and presses a button. Unless the case installs its own route, the "/auth" handler
 * decodes each request into `sent` and serves the next queued answer. init() builds a fresh
 * environment, folder and server before every data row and cleanup() takes them down, so rows
 * share no state through these members.
 */
#include "core/AppInfo.h"
#include "core/Settings.h"
#include "login/Pelmora.h"
#include "login/ServerText.h"
#include "net/Payload.h"
#include "support/HandOverRecords.h"
#include "support/HttpTestServer.h"
#include "support/LinkCatcher.h"
#include "support/LogFile.h"
#include "support/SampleGame.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"
#include "updater/WorkerPool.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QScopeGuard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <memory>

namespace {

// Lies outside ASCII on purpose: its UTF-8 bytes differ from those of a one-byte code page, and so
// do the digests. With an ASCII password the digest checks would pass whichever encoding the
// window used.
const QString cyrillicPassword = QStringLiteral("пароль-Ёж");

// Lower-case hex, 32 characters. It takes bytes and not a string, so the caller has to choose the
// encoding that is hashed.
QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Puts an answer into the encoding the window expects. Bare JSON is refused before it is parsed,
// as the row "plain JSON" of unusableAnswers shows, so queued answers have to go through here.
QByteArray answerBody(const QJsonObject &answer)
{
    return encodePayload(QJsonDocument(answer).toJson(QJsonDocument::Compact), "06");
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    // The buffer writes into `bytes` through the pointer, so `bytes` is declared first and
    // outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An ordinary picture for the captcha cases: 120 by 40 pixels is within the size the window
// accepts, so a refusal in a case that uses it must have another cause.
QByteArray pngBytes()
{
    QImage image(QSize(120, 40), QImage::Format_RGB32);
    image.fill(Qt::white);
    return pngBytes(image);
}

// One bit a pixel, all alike: a picture of any size in a few bytes.
QByteArray blankPng(const QSize &size)
{
    // At one bit a pixel, 6000 by 6000 pixels are 4.5 million bytes before compression, and
    // identical rows shrink to almost nothing. That gives a tiny file with a huge declared size.
    QImage image(size, QImage::Format_Mono);
    image.fill(1);
    return pngBytes(image);
}

} // namespace

// The sign-in exchange of the login window against an authentication endpoint on
// loopback: what the window sends, what every answer does to the window, captcha,
// computer binding, the game start and the hand-over that ends the run.
// What the window awaits goes through real sockets, and at times a started program:
// on a busy machine many times what it takes on an idle one.
constexpr int answerMs = 30000;

// Qt Test runs the private slots as cases in the order they are declared. A slot whose name ends
// in _data fills the table for the case of the same name, which then runs once for each row. The
// Q_OBJECT class sits in a .cpp file, so its moc output is included at the end of it.
class TestSignIn : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    // Holds what a case puts on disk: pelmora.cfg, the copy of the game program, and the pipe or
    // local picture that some cases add. gameStarts() also looks here for the traces of started
    // games.
    std::unique_ptr<ScratchWorkingDir> folder;
    // The window is handed no pointer to it, yet success() expects the login of the finished
    // sign-in to turn up here. It therefore has to exist before the window does and stay until the
    // window is gone.
    std::unique_ptr<Settings> settings;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<Pelmora> window;
    // The front entry is used first. Once the list is empty the handler answers with code 1500, so
    // a request nobody planned for ends in an error message instead of a wait.
    QList<QJsonObject> answers; // served in turn to the authentication requests
    // Filled by the handler that init() installs. A case that routes "/auth" to a fixed response
    // leaves it empty, so press(), which waits for it to grow, cannot be used there.
    QList<QJsonObject> sent;    // the requests, decoded

    // Looks a widget up by object name anywhere below the window, so the window must already
    // exist. A wrong name or type stops the whole test program through qFatal with the name in the
    // message, so callers can use the result without a null check.
    template <typename T = QWidget>
    T *child(const char *name) const
    {
        T *found = window->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }

    QString gamePath() const { return folder->filePath(QStringLiteral("game.exe")); }
    QString errorText() const { return child<QLabel>("label_error")->text(); }
    // isVisible() is true only while every parent is shown too, so this also answers false before
    // the window is on screen.
    bool errorShown() const { return child("label_error")->isVisible(); }

    // Writes the configuration file and loads it. The defaults are project 12, the copied game as
    // launcher and no listed files; an empty `launcher` stands for gamePath(). Cases call it
    // before they create the window, and the configured project is the one success() expects when
    // an answer names none that can be used.
    void makeSettings(const QString &projectId = QStringLiteral("12"), const QString &launcher = QString(),
                      const QString &fileList = QString())
    {
        QFile cfg(folder->filePath(QStringLiteral("pelmora.cfg")));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        // The arg() that takes several strings replaces all markers in one pass, so a "%1" that
        // happened to be part of a path would not be filled in again.
        const QString ini = QStringLiteral("[game]\nprojectId=%1\nlauncher=%2\nlink_register=https://account.example/reg\nfile_list=%3\n")
                                .arg(projectId, launcher.isEmpty() ? gamePath() : launcher, fileList);
        // qCompress puts a four-byte length in front of the zlib data, so the file is neither
        // plain text nor a bare zlib stream.
        cfg.write(qCompress(ini.toUtf8()));
        // Closing flushes the file, so its content is complete before the settings are loaded.
        cfg.close();
        settings = std::make_unique<Settings>();
        QVERIFY(settings->valid);
    }

    // For interactive cases. Waiting until the window is exposed matters because later checks ask
    // for visible widgets and for the focus widget. The automatic sign-in cases create the window
    // themselves, since there it has to start hidden.
    void openWindow()
    {
        window = std::make_unique<Pelmora>();
        window->initMainWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void typeCredentials(const QString &login, const QString &password)
    {
        child<QLineEdit>("lineEdit_login")->setText(login);
        child<QLineEdit>("lineEdit_pass")->setText(password);
    }

    // Presses start (or bind) and waits for the window to have evaluated the answer.
    void press(const char *button)
    {
        // Taken before the click, so that the wait below is for this click's request and not for
        // an earlier one. A click the window refuses sends nothing and would use up the whole time
        // limit here, which is why cases about refusals click the button directly.
        const int before = sent.size();
        child<QPushButton>(button)->click();
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), before + 1, answerMs);
        // The answer is evaluated after it arrives; the start button comes back last.
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pushButton_start")->isEnabled(), answerMs);
        // Lets the event loop run a little longer, so that work still queued when the button came
        // back is done before the case looks at the window.
        QTest::qWait(50);
    }

    // An answer that asks for a captcha whose picture is at `address`.
    static QJsonObject captchaDemand(const QString &address)
    {
        return QJsonObject{{"errno", 27}, {"captcha_key", "k"}, {"captcha_img", address}};
    }

    // An empty object when nothing was sent, so a case then fails on a comparison instead of
    // reading from an empty list.
    QJsonObject lastRequest() const { return sent.isEmpty() ? QJsonObject() : sent.last(); }

    // One string for each start of the game, its arguments joined by "|", for example
    // "/vorlix_sid=123456|/pid=12". A start without arguments is an empty string, which differs
    // from an empty list, where the game never ran.
    QStringList gameStarts() const { return SampleGame::starts(folder->path()); }

private slots:
    void initTestCase()
    {
        // Every case copies this program, so its absence is found once, here: when initTestCase
        // fails, Qt Test runs none of the cases. PELMORA_TOOLS_DIR must be a string literal,
        // because it is joined to the file name at compile time.
        QVERIFY(QFile::exists(QStringLiteral(PELMORA_TOOLS_DIR "/game.exe")));
    }

    void init()
    {
        // The order is one of dependence: the folder must exist before the game is copied into it,
        // and the server must listen before its address can be published. cleanup() takes the
        // window down first and the environment last.
        environment = std::make_unique<TestEnvironment>();
        folder = std::make_unique<ScratchWorkingDir>();
        QVERIFY(QFile::copy(QStringLiteral(PELMORA_TOOLS_DIR "/game.exe"), gamePath()));
        answers.clear();
        sent.clear();
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->isListening());
        // Records the request before it picks the answer, so a case sees even a request it queued
        // no answer for. It works on the members through `this`, which is why init() empties both
        // lists before installing it.
        server->route(QStringLiteral("/auth"), [this](const HttpTestServer::Request &request) {
            sent << QJsonDocument::fromJson(decodePayload(request.body)).object();
            const QJsonObject answer = answers.isEmpty() ? QJsonObject{{"errno", 1500}} : answers.takeFirst();
            return HttpTestServer::Response::ok(answerBody(answer));
        });
        server->route(QStringLiteral("/captcha.png"), HttpTestServer::Response::ok(pngBytes(), "image/png"));
        // Arrives with status 200 and an image type but is no image, so the download succeeds and
        // only the decoding fails. The address "/gone.png" is left without a route on purpose, to
        // get a 404.
        server->route(QStringLiteral("/broken.png"), HttpTestServer::Response::ok("no picture", "image/png"));
        // The server's address is known only once it listens, so it is published here, before any
        // case creates a window.
        qputenv("PELMORA_AUTH_ENDPOINT_URL", server->url(QStringLiteral("/auth")).toEncoded());
        qputenv("PELMORA_ACCOUNT_SITE_URL", "https://account.example/");
    }

    void cleanup()
    {
        // The window goes first, while the server and settings it may still be using exist.
        // cleanup() runs after a failed case as well, so the two variables cannot leak into the
        // next one.
        window.reset();
        server.reset();
        settings.reset();
        folder.reset();
        environment.reset();
        qunsetenv("PELMORA_AUTH_ENDPOINT_URL");
        qunsetenv("PELMORA_ACCOUNT_SITE_URL");
    }

    // The request of an interactive sign-in, field by field.
    void interactiveRequest_data()
    {
        QTest::addColumn<QString>("projectId");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<bool>("branch");
        QTest::newRow("project 12") << "12" << "12" << false;
        // The project "dev" travels as pid 64 and adds a "branch" field; for a numeric project the
        // pid is the id itself and the field is absent.
        QTest::newRow("dev branch") << "dev" << "64" << true;
    }

    void interactiveRequest()
    {
        QFETCH(QString, projectId);
        QFETCH(QString, pid);
        QFETCH(bool, branch);
        makeSettings(projectId);
        // The key is built from the pid that is sent, not from the configured id: for "dev" it is
        // "Games/ref/64". The temporary object writes its value out when it is destroyed at the
        // end of the statement, so the value is stored before the window opens. It has to come
        // back as "rsuid".
        QSettings(QStringLiteral("Vorlix"), QStringLiteral("Orvane"))
            .setValue(QStringLiteral("Games/ref/") + pid, QStringLiteral("friend-77"));
        openWindow();
        typeCredentials(QStringLiteral("player"), cyrillicPassword);
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_start");

        const QJsonObject request = lastRequest();
        QCOMPARE(request.value("format").toString(), QStringLiteral("json"));
        QCOMPARE(request.value("type").toString(), QStringLiteral("auth"));
        QCOMPARE(request.value("pid").toString(), pid);
        QCOMPARE(request.value("login").toString(), QStringLiteral("player"));
        // The digest of the UTF-8 bytes, never of a one-byte code page.
        QCOMPARE(request.value("password").toString(), md5Hex(cyrillicPassword.toUtf8()));
        // A first request holds no session and no captcha; these fields must be absent, not merely
        // empty.
        QVERIFY(!request.contains("sessid"));
        QVERIFY(!request.contains("captcha_key"));
        QCOMPARE(request.contains("branch"), branch);
        QCOMPARE(request.value("rsuid").toString(), QStringLiteral("friend-77"));
        QVERIFY(request.value("admin") == QStringLiteral("0") || request.value("admin") == QStringLiteral("1"));
        QCOMPARE(request.value("version").toString(), QStringLiteral("1.0.8 (c1305)"));
        // Thirteen digits mean milliseconds since 1970; seconds would have ten and fail here. The
        // next check allows a minute between the request and this line.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{13}$")).match(request.value("uts").toString()).hasMatch());
        const qint64 uts = request.value("uts").toString().toLongLong();
        QVERIFY(qAbs(uts - QDateTime::currentMSecsSinceEpoch()) < 60000);
        // Numbers travel as text too, so a value sent as a JSON number fails here, with its key as
        // the message.
        for (auto it = request.begin(); it != request.end(); ++it)
            QVERIFY2(it.value().isString(), qPrintable(it.key()));
        // The hardware items ride along (their names belong to the hardware report).
        QVERIFY(request.size() > 12);

        // The clear password and its digest stay out of the log.
        const QString log = LogFile::text();
        QVERIFY(!log.contains(cyrillicPassword));
        QVERIFY(!log.contains(md5Hex(cyrillicPassword.toUtf8())));
    }

    // What the start button refuses before anything is sent.
    void startRefusesIncompleteInput_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("no login") << "" << "secret" << "Не введён логин";
        QTest::newRow("no password") << "player" << "" << "Не введён пароль";
        // Two characters are too few for a login or a password. The player sees the same text as
        // for wrong credentials, although the service was never asked.
        QTest::newRow("short login") << "pl" << "secret" << "Неправильное имя пользователя\nили пароль";
        QTest::newRow("short password") << "player" << "se" << "Неправильное имя пользователя\nили пароль";
    }

    void startRefusesIncompleteInput()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, message);
        makeSettings();
        openWindow();
        typeCredentials(login, password);
        // A plain click, since press() would wait for a request that must not come. The message is
        // compared straight away, so the refusal has to happen within the click itself.
        child<QPushButton>("pushButton_start")->click();
        QCOMPARE(errorText(), message);
        QVERIFY(errorShown());
        // Gives a request sent by mistake time to reach the server; without the pause the empty
        // list below would prove little.
        QTest::qWait(200);
        QVERIFY(server->requests().isEmpty());
    }

    // Every result code of the service as the player sees it.
    void resultCodes_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("message");
        const QString wrong = QStringLiteral("Неправильное имя пользователя\nили пароль");
        const QString unrecognised = QStringLiteral("От сервера получен нераспознанный ответ");
        QTest::newRow("16") << QJsonObject{{"errno", 16}} << wrong;
        // A code may come as a number or as text; "19" has to be read as 19 and shares its message
        // with 16.
        QTest::newRow("19 as text") << QJsonObject{{"errno", "19"}} << wrong;
        QTest::newRow("17") << QJsonObject{{"errno", 17}} << QStringLiteral("Пользователь заблокирован");
        QTest::newRow("18") << QJsonObject{{"errno", 18}}
                            << QStringLiteral("Превышено число попыток авторизации. Аккаунт временно заблокирован.<br>"
                                              "<a href=\"https://account.example/help/block.php\">"
                                              "<font color=\"#b00000\">Как разблокировать?</font></a>");
        QTest::newRow("20") << QJsonObject{{"errno", 20}}
                            << QStringLiteral("Учетная запись пользователя не активирована");
        QTest::newRow("29") << QJsonObject{{"errno", 29}}
                            << QStringLiteral("Ошибка аутентификации. Попробуйте ещё раз");
        // Code 30 has no text of its own: the player sees the service's "errstr". The later row
        // with a link shows that modest markup is passed to the label unchanged.
        QTest::newRow("30") << QJsonObject{{"errno", 30}, {"errstr", "Сервер на обслуживании до 12:00"}}
                            << QStringLiteral("Сервер на обслуживании до 12:00");
        QTest::newRow("666") << QJsonObject{{"errno", 666}} << QStringLiteral("Пользователь не участвует в ЗБТ");
        QTest::newRow("1500") << QJsonObject{{"errno", 1500}} << QStringLiteral("Ошибка аутентификации");
        QTest::newRow("30 with markup and a link")
            << QJsonObject{{"errno", 30},
                           {"errstr", "Техработы до <b>12:00</b>, <a href=\"https://account.example/news\">подробнее</a>"}}
            << QStringLiteral("Техработы до <b>12:00</b>, <a href=\"https://account.example/news\">подробнее</a>");
        QTest::newRow("16.5, its whole part") << QJsonObject{{"errno", 16.5}} << wrong;
        QTest::newRow("42") << QJsonObject{{"errno", 42}} << unrecognised;
        // A missing code is not the same as an unreadable one: without "errno" the answer is
        // unrecognised, while success_data() has null and "abc" count as 0, which is success.
        QTest::newRow("no errno") << QJsonObject{{"errstr", "x"}} << unrecognised;
        QTest::newRow("27 without a picture") << QJsonObject{{"errno", 27}} << unrecognised;
    }

    void resultCodes()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, message);
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << answer;
        press("pushButton_start");
        QCOMPARE(errorText(), message);
        QVERIFY(errorShown());
        QVERIFY(!child<QLabel>("label_loader")->isVisible());
        // No refusal may start the game or leave the file report that belongs to a successful
        // sign-in.
        QVERIFY(gameStarts().isEmpty());
        QVERIFY(HandOverRecords::withAction(QStringLiteral("check_file")).isEmpty());
    }

    void tooManyAttemptsLinkOpensTheHelpPage()
    {
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << QJsonObject{{"errno", 18}};
        press("pushButton_start");
        auto *label = child<QLabel>("label_error");
        QVERIFY(label->textFormat() != Qt::PlainText);
        const QString href = QRegularExpression(QStringLiteral("href=\"([^\"]+)\"")).match(label->text()).captured(1);
        // Compared before the link handler is installed. Nothing between installing and removing
        // the handler can leave the function early, so no later case can meet a handler whose
        // object is gone.
        QCOMPARE(href, QStringLiteral("https://account.example/help/block.php"));
        LinkCatcher catcher;
        // Sends https links to the catcher instead of a real browser. The slot is given by name
        // and is looked up when a link is opened.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        // What a click on the link makes the label say.
        emit label->linkActivated(href);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(href)});
    }

    // An answer that cannot be used: one message for the player, the reason in the log
    // and in a record for the client environment.
    void unusableAnswers_data()
    {
        // The rows fail at successive stages: no usable reply (error status, empty body, hang-up),
        // a body that does not decode, and one that decodes but is no JSON. The reason in log and
        // record differs by stage; the player's message does not.
        QTest::addColumn<HttpTestServer::Response>("response");
        QTest::addColumn<QString>("reason");
        QTest::newRow("server error") << HttpTestServer::Response::withStatus(500, "oops")
                                      << "От сервера получен нераспознанный ответ";
        QTest::newRow("empty body") << HttpTestServer::Response::ok("")
                                    << "От сервера получен нераспознанный ответ";
        QTest::newRow("plain JSON") << HttpTestServer::Response::ok("{\"errno\":0}")
                                    << "Не удалось раскодировать ответ сервера";
        QTest::newRow("not JSON") << HttpTestServer::Response::ok(encodePayload("errno=0", "06"))
                                  << "Не удалось разобрать структуру ответа сервера";
        QTest::newRow("hang-up") << HttpTestServer::Response::hangUpWithoutAnswer()
                                 << "От сервера получен нераспознанный ответ";
    }

    void unusableAnswers()
    {
        QFETCH(HttpTestServer::Response, response);
        QFETCH(QString, reason);
        makeSettings();
        openWindow();
        // Replaces the handler from init(), so `sent` stays empty. The case therefore clicks
        // directly and waits for the message instead of calling press().
        server->route(QStringLiteral("/auth"), response);
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        // The log's length before the click; reading from this mark leaves out what was written
        // earlier, so a match can only come from this attempt.
        const qint64 mark = LogFile::size();
        child<QPushButton>("pushButton_start")->click();
        QTRY_COMPARE_WITH_TIMEOUT(errorText(), QStringLiteral("Не удалось соединиться с сервером,\nпопробуйте еще раз."),
                                  answerMs);
        QVERIFY(child<QPushButton>("pushButton_start")->isEnabled());
        QVERIFY(LogFile::text(mark).contains(reason));
        const QList<QJsonObject> records = HandOverRecords::params();
        QVERIFY(!records.isEmpty());
        QCOMPARE(records.last().value("error_text").toString(), reason);
    }

    // JSON that parses but is no object is an answer without "errno", not a broken one:
    // no connection message and no error record.
    void answerThatIsNoObject_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("empty array") << QByteArray("[]");
    }

    void answerThatIsNoObject()
    {
        QFETCH(QByteArray, json);
        makeSettings();
        openWindow();
        // Encoded like a real answer, so that decoding and parsing both succeed and only the
        // missing object is left to object to.
        server->route(QStringLiteral("/auth"), HttpTestServer::Response::ok(encodePayload(json, "06")));
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        const qint64 mark = LogFile::size();
        child<QPushButton>("pushButton_start")->click();
        QTRY_VERIFY_WITH_TIMEOUT(errorShown(), answerMs);
        QCOMPARE(errorText(), QStringLiteral("От сервера получен нераспознанный ответ"));
        QVERIFY(HandOverRecords::withAction(QStringLiteral("update")).isEmpty());
        QVERIFY(!LogFile::text(mark).contains(QStringLiteral("Не удалось разобрать структуру ответа сервера")));
    }

    // The server's texts are laid out by the window's labels, as markup when they look
    // like it: a small answer that unpacks to tens of thousands of tags, nested tables,
    // or a picture read from a pipe must not hold the window up (they took minutes, or
    // for ever). Such text is shown as written, cut to its bound.
    void serverTextCostIsBounded_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("labelName");
        QTest::addColumn<QString>("shown");
        // Three characters 200000 times over, 600000 in all. The first row takes 180000 of them,
        // which is still 60000 tags.
        const QString bold = QString(QStringLiteral("<b>")).repeated(200000);
        const QString cutBold = bold.left(ServerText::maxChars) + QString::fromUtf8(ServerText::cutMark);
        QTest::newRow("errstr of many tags") << QJsonObject{{"errno", 30}, {"errstr", bold.left(180000)}}
                                             << "label_error" << cutBold;
        QTest::newRow("bind_message of many tags")
            << QJsonObject{{"errno", 23}, {"bind_type", "dialog"}, {"bind_message", bold}} << "label_binding" << cutBold;
        QTest::newRow("bind_message of many tags, error panel")
            << QJsonObject{{"errno", 23}, {"bind_type", "error"}, {"bind_message", bold}} << "label_error" << cutBold;
        // Only 451 characters: 30 times the 15 of the three tags, and an "x". It is expected back
        // whole, so this row is about nesting and not about length.
        const QString tables = QString(QStringLiteral("<table><tr><td>")).repeated(30) + QStringLiteral("x");
        QTest::newRow("nested tables") << QJsonObject{{"errno", 30}, {"errstr", tables}} << "label_error" << tables;
        // Qt Test fills this table before init() has made the folder for a row, so the path of the
        // pipe is not known yet. The marker is replaced in the case itself, in the answer and in
        // the expected text alike.
        QTest::newRow("picture from a pipe")
            << QJsonObject{{"errno", 30}, {"errstr", "Смотрите: <img src=\"%pipe%\">"}} << "label_error"
            << "Смотрите: <img src=\"%pipe%\">";
    }

    void serverTextCostIsBounded()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, labelName);
        QFETCH(QString, shown);
        makeSettings();
        const QString pipe = folder->filePath(QStringLiteral("pipe"));
        // Opening a pipe for reading blocks until somebody opens it for writing, and nobody does
        // here. A label that tried to load the picture would hang for good. The case needs the
        // mkfifo program on the machine.
        QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {pipe}), 0);
        for (const char *key : {"errstr", "bind_message"}) {
            const QString field = QLatin1String(key);
            if (answer.contains(field))
                answer.insert(field, answer.value(field).toString().replace(QLatin1String("%pipe%"), pipe));
        }
        shown.replace(QLatin1String("%pipe%"), pipe);
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << answer;
        // Started before the press, so it covers receiving the answer as well as laying out and
        // painting the text. The 15 seconds allowed are half of what press() would wait by itself.
        QElapsedTimer clock;
        clock.start();
        press("pushButton_start");
        // Lays out and paints every shown label, as putting the window on screen does.
        window->grab();
        // Ordinarily a few milliseconds; the bound only tells a hang.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
        auto *label = child<QLabel>(qPrintable(labelName));
        QVERIFY(label->isVisible());
        // Plain text is what keeps the tags from being laid out; the comparison after it shows
        // that they appear as written, up to the cut.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), shown);
    }

    // Success: the game launcher gets the game session and project, the client
    // environment the file report, and the run ends.
    void success_data()
    {
        QTest::addColumn<QJsonValue>("errnoValue");
        QTest::addColumn<QJsonValue>("gsid");
        QTest::addColumn<QJsonValue>("pid");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("numbers") << QJsonValue(0) << QJsonValue("123456") << QJsonValue(12)
                                 << "/vorlix_sid=123456|/pid=12";
        QTest::newRow("pid as text") << QJsonValue("0") << QJsonValue("99") << QJsonValue("31")
                                     << "/vorlix_sid=99|/pid=31";
        QTest::newRow("pid not a number") << QJsonValue(0) << QJsonValue("99") << QJsonValue("x")
                                          << "/vorlix_sid=99|/pid=12";
        // Without a usable session the game is still started but gets no arguments at all, not
        // even a valid pid. An unusable pid alone is milder: it is replaced by the configured 12.
        QTest::newRow("gsid not a number") << QJsonValue(0) << QJsonValue("12a") << QJsonValue(12) << "";
        // A code that is present but gives no number, null here and "abc" in the next row, is read
        // as 0 and so counts as success.
        QTest::newRow("errno null") << QJsonValue() << QJsonValue("5") << QJsonValue(12) << "/vorlix_sid=5|/pid=12";
        QTest::newRow("errno abc") << QJsonValue("abc") << QJsonValue("5") << QJsonValue(12) << "/vorlix_sid=5|/pid=12";
        // Only digits reach the game's command line, up to the very end of the text.
        QTest::newRow("gsid and pid end in a line break")
            << QJsonValue(0) << QJsonValue("1234\n") << QJsonValue("12\n") << "";
        QTest::newRow("pid ends in a line break")
            << QJsonValue(0) << QJsonValue("5") << QJsonValue("77\n") << "/vorlix_sid=5|/pid=12";
        // A number is its own text: a fraction or one beyond every integer is no project.
        QTest::newRow("pid with a fraction") << QJsonValue(0) << QJsonValue("5") << QJsonValue(31.5)
                                             << "/vorlix_sid=5|/pid=12";
        QTest::newRow("pid beyond any integer") << QJsonValue(0) << QJsonValue("5") << QJsonValue(1e300)
                                                << "/vorlix_sid=5|/pid=12";
    }

    void success()
    {
        QFETCH(QJsonValue, errnoValue);
        QFETCH(QJsonValue, gsid);
        QFETCH(QJsonValue, pid);
        QFETCH(QString, arguments);
        makeSettings();
        openWindow();
        child<QCheckBox>("checkBox")->setChecked(true);
        // Connected before the press, because the signal comes while press() is still waiting. The
        // count is compared without a further wait and must be exactly one.
        QSignalSpy ended(window.get(), &Pelmora::runEnded);
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        // A captcha key alone is no captcha demand.
        answers << QJsonObject{{"errno", errnoValue}, {"gsid", gsid}, {"pid", pid}, {"captcha_key", "k"},
                               {"sessid", QString(40, QLatin1Char('a'))}};
        press("pushButton_start");
        QCOMPARE(ended.count(), 1);
        // The started game is a process of its own and leaves its trace in its own time, so this
        // check has to wait. Comparing the whole list also catches a second start.
        QTRY_COMPARE_WITH_TIMEOUT(gameStarts(), QStringList{arguments}, answerMs);
        QCOMPARE(settings->login, QStringLiteral("player"));
        QVERIFY(LogFile::count(QStringLiteral("Login OK. Launching game...")) > 0);
        QCOMPARE(HandOverRecords::withAction(QStringLiteral("check_file")).size(), 1);
        // The session id from the answer must not reach the log, in whatever line it might have
        // been written.
        QVERIFY(!LogFile::text().contains(QString(40, QLatin1Char('a'))));
    }

    // The record for the client environment carries the file report of the run. The
    // game here lies outside the program's folder, so its block says "missing"; a
    // listed file inside the folder is fingerprinted.
    void fileCheckRecord()
    {
        // Placed in the program's own folder and not in the scratch one, since only files there
        // are fingerprinted. As cleanup() does not know that folder, the scope guard below removes
        // the file, also when a check leaves the function early.
        const QString listed = QStringLiteral("signin-report.dat");
        const QByteArray listedContent = "fingerprinted for the record\n";
        QFile listedFile(AppInfo::appFilePath(listed));
        QVERIFY(listedFile.open(QIODevice::WriteOnly) && listedFile.write(listedContent) == listedContent.size());
        listedFile.close();
        const auto removeListed = qScopeGuard([&listedFile] { listedFile.remove(); });
        makeSettings(QStringLiteral("12"), QString(), listed);
        QObject owner;
        // Builds the report the record will carry. The window gets no pointer to the pool, so the
        // report has to be finished before the sign-in; an empty result or one that starts with
        // "&" is not whole yet.
        auto *pool = new WorkerPool(&owner);
        // The launcher is hashed by its path as configured; wait for the whole report.
        QTRY_VERIFY_WITH_TIMEOUT(!pool->result().isEmpty() && !pool->result().startsWith(QLatin1Char('&')), answerMs);
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << QJsonObject{{"errno", 0}, {"gsid", "7"}, {"pid", 12}};
        press("pushButton_start");
        const QList<HandOverRecords::Record> records = HandOverRecords::withAction(QStringLiteral("check_file"));
        QCOMPARE(records.size(), 1);
        const QJsonObject params = records.first().params();
        const QString name = gamePath();
        QCOMPARE(params.value("pid").toString(), QStringLiteral("12"));
        // The three values of a file reported as missing are all "0", and the key holds the path
        // exactly as configured.
        for (const char *key : {"hash[%1]", "ver[%1]", "ctime[%1]"})
            QCOMPARE(params.value(QString::fromLatin1(key).arg(name)).toString(), QStringLiteral("0"));
        QCOMPARE(params.value(QStringLiteral("hash[%1]").arg(listed)).toString(), md5Hex(listedContent));
        QCOMPARE(params.value(QStringLiteral("ver[%1]").arg(listed)).toString(), QStringLiteral("0.0.0.0"));
        QVERIFY(params.value(QStringLiteral("ctime[%1]").arg(listed)).toString().toLongLong() > 0);
        // "pid" and "action" make two, and hash, ver and ctime for each of the two files make six.
        // The exact count shows that no further file or field slipped into the record.
        QCOMPARE(params.size(), 8); // with "action"
        QCOMPARE(records.first().object.value("module").toString(), QStringLiteral("pelmora"));
    }

    void gameThatCannotStart()
    {
        // The folder "missing" is never created, so the start fails although the service accepted
        // the sign-in. A good answer alone must not end the run: the window stays open for another
        // try, and no file report is handed over.
        makeSettings(QStringLiteral("12"), folder->filePath(QStringLiteral("missing/game.exe")));
        openWindow();
        QSignalSpy ended(window.get(), &Pelmora::runEnded);
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << QJsonObject{{"errno", 0}, {"gsid", "7"}, {"pid", 12}};
        press("pushButton_start");
        QCOMPARE(errorText(), QStringLiteral("Нет доступа к файлам клиента игры,\nпопробуйте ещё раз\nили переустановите игру заново"));
        QCOMPARE(ended.count(), 0);
        QVERIFY(window->isVisible());
        QVERIFY(HandOverRecords::withAction(QStringLiteral("check_file")).isEmpty());
    }

    // A captcha demand, its picture, and the answer carried by the next sign-in.
    void captchaRoundTrip_data()
    {
        QTest::addColumn<QJsonValue>("errnoValue");
        // Code 0 becomes a captcha demand when key and picture both come with it. success() covers
        // the other side: code 0 with a key alone is an ordinary success.
        QTest::newRow("errno 0 with both fields") << QJsonValue(0);
        QTest::newRow("errno 27") << QJsonValue(27);
    }

    void captchaRoundTrip()
    {
        QFETCH(QJsonValue, errnoValue);
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        // It has 24 characters, of which "0123456789abcdefghij" comes back in the next request;
        // the last four, "KLMN", are dropped.
        const QString key = QStringLiteral("0123456789abcdefghijKLMN"); // longer than the 20 bytes kept
        answers << QJsonObject{{"errno", errnoValue}, {"captcha_key", key},
                               {"captcha_img", server->url(QStringLiteral("/captcha.png")).toString()}};
        const qint64 mark = LogFile::size();
        press("pushButton_start");
        // The picture is a second download that begins after the answer, so press() may return
        // before the panel is up.
        QTRY_VERIFY_WITH_TIMEOUT(child("widget_capcha")->isVisible(), answerMs);
        QVERIFY(LogFile::text(mark).contains(QStringLiteral("Got capcha")));
        QVERIFY(!child<QLabel>("label_capcha")->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(!errorShown());
        QCOMPARE(QApplication::focusWidget(), child("lineEdit_capcha"));

        // With the panel shown and nothing typed into it, start does nothing at all.
        const int requests = sent.size();
        child<QPushButton>("pushButton_start")->click();
        QTest::qWait(200);
        QCOMPARE(sent.size(), requests);
        QVERIFY(!errorShown());

        // The spaces around the text are part of the check: what the player types is sent as it
        // stands, not trimmed.
        child<QLineEdit>("lineEdit_capcha")->setText(QStringLiteral(" x7Kq "));
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_start");
        QCOMPARE(lastRequest().value("captcha_key").toString(), key.left(20));
        QCOMPARE(lastRequest().value("captcha_string").toString(), QStringLiteral(" x7Kq "));

        // The key is spent by that answer: the next request carries no captcha.
        child<QLineEdit>("lineEdit_capcha")->setText(QStringLiteral("again"));
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_start");
        QVERIFY(!lastRequest().contains("captcha_key"));
    }

    void captchaPictureThatDoesNotLoad()
    {
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << captchaDemand(server->url(QStringLiteral("/broken.png")).toString());
        const qint64 mark = LogFile::size();
        press("pushButton_start");
        // The line is logged even when the picture cannot be decoded, so it tells that the
        // download is over and the panel's state can be judged.
        QTRY_VERIFY_WITH_TIMEOUT(LogFile::text(mark).contains(QStringLiteral("Got capcha")), answerMs);
        QVERIFY(!child("widget_capcha")->isVisible());
        QVERIFY(child<QLabel>("label_capcha")->pixmap(Qt::ReturnByValue).isNull());

        // A picture that cannot be fetched costs a log line and nothing else.
        answers << captchaDemand(server->url(QStringLiteral("/gone.png")).toString());
        press("pushButton_start");
        QTRY_VERIFY_WITH_TIMEOUT(LogFile::text(mark).contains(QStringLiteral("Не удалось получить пульс. Ошибка 404")), answerMs);
    }

    // A picture's size is read from its header before any pixel is decoded: a few
    // kilobytes can declare gigabytes of pixels. A picture beyond the bound is refused
    // like a broken one.
    void captchaPictureSize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("shown");
        // The bound holds for each side by itself: the largest square still passes, while one
        // pixel too many in width or height is refused however small the other side is.
        QTest::newRow("at the bound") << QSize(Pelmora::captchaMaxSide, Pelmora::captchaMaxSide) << true;
        QTest::newRow("one column more") << QSize(Pelmora::captchaMaxSide + 1, 60) << false;
        QTest::newRow("one row more") << QSize(120, Pelmora::captchaMaxSide + 1) << false;
        QTest::newRow("huge in few bytes") << QSize(6000, 6000) << false;
    }

    void captchaPictureSize()
    {
        QFETCH(QSize, size);
        QFETCH(bool, shown);
        makeSettings();
        openWindow();
        const QByteArray png = blankPng(size);
        // Checks the premise of the case: each file is small, so a refusal comes from the declared
        // size and not from the length of the download.
        QVERIFY(png.size() < 64 * 1024);
        server->route(QStringLiteral("/sized.png"), HttpTestServer::Response::ok(png, "image/png"));
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << captchaDemand(server->url(QStringLiteral("/sized.png")).toString());
        const qint64 mark = LogFile::size();
        press("pushButton_start");
        QTRY_VERIFY_WITH_TIMEOUT(LogFile::text(mark).contains(QStringLiteral("Got capcha")), answerMs);
        QCOMPARE(child("widget_capcha")->isVisible(), shown);
        const QPixmap picture = child<QLabel>("label_capcha")->pixmap(Qt::ReturnByValue);
        QCOMPARE(picture.isNull(), !shown);
        // The accepted picture keeps its own size; the label must not hold a scaled copy.
        if (shown)
            QCOMPARE(picture.size(), size);
    }

    // Captcha pictures come over HTTP or HTTPS only; any other address is refused as
    // one that is no URL, and nothing is read.
    void captchaOnlyFromTheWeb_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("file") << "file";
        QTest::newRow("data") << "data";
    }

    void captchaOnlyFromTheWeb()
    {
        QFETCH(QString, scheme);
        makeSettings();
        openWindow();
        const QByteArray picture = pngBytes();
        QString address;
        // Both addresses lead to a picture that would decode well, so the scheme is the only
        // ground for refusing it. The file object ends with this block and closes the file, which
        // is complete before the address is served.
        if (scheme == QLatin1String("file")) {
            QFile file(folder->filePath(QStringLiteral("local-captcha.png")));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(picture) == picture.size());
            address = QUrl::fromLocalFile(file.fileName()).toString();
        } else {
            address = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(picture.toBase64());
        }
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << captchaDemand(address);
        const qint64 mark = LogFile::size();
        press("pushButton_start");
        QCOMPARE(errorText(), QStringLiteral("От сервера получен нераспознанный ответ"));
        // The message is already there after press(), as the address is refused while the answer
        // is evaluated. The pause gives a picture that was loaded after all the time to show up in
        // the checks below.
        QTest::qWait(500);
        QVERIFY(!child("widget_capcha")->isVisible());
        QVERIFY(child<QLabel>("label_capcha")->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(!LogFile::text(mark).contains(QStringLiteral("Got capcha")));
    }

    // The address is read the way a browser would: a space in the path is sent encoded.
    void captchaAddressWithASpace()
    {
        makeSettings();
        openWindow();
        server->route(QStringLiteral("/cap tcha.png"), HttpTestServer::Response::ok(pngBytes(), "image/png"));
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        // The space is appended to the address as text, so it reaches the window unencoded. The
        // route is registered with the plain space, while the recorded target shows the path as it
        // was sent, with "%20".
        answers << captchaDemand(server->url(QStringLiteral("/")).toString() + QStringLiteral("cap tcha.png"));
        press("pushButton_start");
        QTRY_VERIFY_WITH_TIMEOUT(child("widget_capcha")->isVisible(), answerMs);
        QVERIFY(!errorShown());
        QCOMPARE(server->requests().last().target, QByteArray("/cap%20tcha.png"));
    }

    // The answers that ask for computer binding, and what each shows.
    void bindingDemand_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("bindingLabel");
        QTest::addColumn<QString>("error");
        // The same message is sent in every row. "dialog" and "dialog_pass" show it on the binding
        // page, "error" in the error panel, and "unbound" drops it.
        QTest::newRow("dialog") << "dialog" << "Пароль отправлен на почту" << "";
        QTest::newRow("dialog_pass") << "dialog_pass" << "Пароль отправлен на почту" << "";
        QTest::newRow("error") << "error" << "" << "Пароль отправлен на почту";
        QTest::newRow("unbound") << "unbound" << "" << "";
        QTest::newRow("unknown kind") << "other" << "" << "От сервера получен нераспознанный ответ";
    }

    void bindingDemand()
    {
        QFETCH(QString, kind);
        QFETCH(QString, bindingLabel);
        QFETCH(QString, error);
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << QJsonObject{{"errno", 23}, {"bind_type", kind}, {"bind_message", "Пароль отправлен на почту"}};
        press("pushButton_start");
        // Every row opens the binding page, even the unknown kind, which adds the message about an
        // unrecognised answer.
        QCOMPARE(child<QStackedWidget>("stackedWidget")->currentIndex(), 1);
        QVERIFY(!child("pushButton_start")->isVisible());
        QVERIFY(child("label_binding")->isVisible());
        QCOMPARE(child<QLabel>("label_binding")->text(), bindingLabel);
        QCOMPARE(errorShown(), !error.isEmpty());
        if (!error.isEmpty())
            QCOMPARE(errorText(), error);
        QCOMPARE(QApplication::focusWidget(), child("lineEdit_binding_pass"));
    }

    // The binding request: the session id in place of login and password when one is
    // held; an "auth" request never carries it.
    void bindingRequest_data()
    {
        QTest::addColumn<QString>("sessid");
        QTest::addColumn<bool>("carriesSession");
        // A session id counts when it has 40 hex digits in either case. With 39 it is ignored, and
        // the binding request falls back on login and password just as if none had come.
        QTest::newRow("valid, upper case") << QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF01") << true;
        QTest::newRow("39 digits") << QStringLiteral("abcdef0123456789abcdef0123456789abcdef0") << false;
        QTest::newRow("none") << QString() << false;
    }

    void bindingRequest()
    {
        QFETCH(QString, sessid);
        QFETCH(bool, carriesSession);
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), cyrillicPassword);
        QJsonObject demand{{"errno", 23}, {"bind_type", "dialog"}, {"bind_message", "m"}};
        if (!sessid.isEmpty())
            demand.insert("sessid", sessid);
        answers << demand;
        press("pushButton_start");

        // Missing values are refused on the page itself.
        child<QPushButton>("pushButton_bind")->click();
        QCOMPARE(errorText(), QStringLiteral("Не введён одноразовый пароль"));
        QCOMPARE(QApplication::focusWidget(), child("lineEdit_binding_pass"));
        child<QLineEdit>("lineEdit_binding_pass")->setText(QStringLiteral("482913"));
        // Emptied explicitly, so the check does not depend on what the window may have put there.
        // The two refusals also fix the order of the checks: the one-time password comes before
        // the computer name.
        child<QLineEdit>("lineEdit_binding_compname")->clear();
        child<QPushButton>("pushButton_bind")->click();
        QCOMPARE(errorText(), QStringLiteral("Не введено имя компьютера"));
        QCOMPARE(QApplication::focusWidget(), child("lineEdit_binding_compname"));
        // Still the one sign-in request: neither refused click sent anything.
        QCOMPARE(sent.size(), 1);

        child<QLineEdit>("lineEdit_binding_compname")->setText(QStringLiteral("home pc"));
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_bind");
        const QJsonObject request = lastRequest();
        QCOMPARE(request.value("type").toString(), QStringLiteral("bind"));
        QCOMPARE(request.value("code").toString(), QStringLiteral("482913"));
        QCOMPARE(request.value("name").toString(), QStringLiteral("home pc"));
        // The two ways to identify the player exclude each other: a request carries either the
        // session id or login and password, never both and never neither.
        QCOMPARE(request.contains("sessid"), carriesSession);
        QCOMPARE(request.contains("login"), !carriesSession);
        QCOMPARE(request.contains("password"), !carriesSession);
        if (carriesSession)
            QCOMPARE(request.value("sessid").toString(), sessid); // unchanged, upper case kept
        else
            QCOMPARE(request.value("password").toString(), md5Hex(cyrillicPassword.toUtf8()));

        // Back on the login page, an ordinary sign-in never sends the session id.
        child<QPushButton>("pushButton_cancel")->click();
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_start");
        QCOMPARE(lastRequest().value("type").toString(), QStringLiteral("auth"));
        QVERIFY(!lastRequest().contains("sessid"));
        // Case is ignored because the id holds capitals and a lower-case copy in the log would
        // give it away just as well.
        if (carriesSession)
            QVERIFY(!LogFile::text().contains(sessid, Qt::CaseInsensitive));
    }

    // Code 29 forgets the session: the next binding request signs in with the password.
    void sessionRefusedIsForgotten()
    {
        makeSettings();
        openWindow();
        typeCredentials(QStringLiteral("player"), QStringLiteral("secret"));
        answers << QJsonObject{{"errno", 23}, {"bind_type", "dialog"}, {"sessid", QString(40, QLatin1Char('b'))}};
        press("pushButton_start");
        child<QLineEdit>("lineEdit_binding_pass")->setText(QStringLiteral("1"));
        child<QLineEdit>("lineEdit_binding_compname")->setText(QStringLiteral("pc"));
        answers << QJsonObject{{"errno", 29}};
        press("pushButton_bind");
        QVERIFY(lastRequest().contains("sessid"));
        QCOMPARE(errorText(), QStringLiteral("Ошибка аутентификации. Попробуйте ещё раз"));
        answers << QJsonObject{{"errno", 16}};
        // Code 29 leaves the player on the binding page with both fields filled, so the same
        // button can be pressed again at once. This time there is no session id to send.
        press("pushButton_bind");
        QVERIFY(!lastRequest().contains("sessid"));
        QCOMPARE(lastRequest().value("login").toString(), QStringLiteral("player"));
    }

    // The client environment's credentials: the digest goes out as given, the window
    // appears after the answer, and binding reuses the digest.
    void automaticSignIn()
    {
        makeSettings();
        // Created without openWindow(), because the window has to stay hidden until the answer is
        // in.
        window = std::make_unique<Pelmora>();
        const QString digest = md5Hex(cyrillicPassword.toUtf8());
        answers << QJsonObject{{"errno", 23}, {"bind_type", "unbound"}};
        QVERIFY(!window->isVisible());
        window->tryToLogin(QStringLiteral("auto-player"), digest);
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, answerMs);
        QCOMPARE(lastRequest().value("password").toString(), digest);
        QCOMPARE(lastRequest().value("login").toString(), QStringLiteral("auto-player"));
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), answerMs);
        QCOMPARE(child<QLineEdit>("lineEdit_login")->text(), QStringLiteral("auto-player"));

        child<QLineEdit>("lineEdit_binding_pass")->setText(QStringLiteral("5"));
        child<QLineEdit>("lineEdit_binding_compname")->setText(QStringLiteral("pc"));
        answers << QJsonObject{{"errno", 16}};
        press("pushButton_bind");
        // The digest came from outside and the window never had the clear password, so binding has
        // to send it unchanged; hashing it again would give another value.
        QCOMPARE(lastRequest().value("password").toString(), digest);
    }

    void automaticSignInWithoutCredentialsEndsTheRun()
    {
        makeSettings();
        window = std::make_unique<Pelmora>();
        QSignalSpy ended(window.get(), &Pelmora::runEnded);
        // The empty string stands for a missing digest. The run ends within the call itself, as
        // the signal is counted without a wait, and the pause then shows that no request follows.
        window->tryToLogin(QStringLiteral("someone"), QString());
        QCOMPARE(ended.count(), 1);
        QTest::qWait(100);
        QVERIFY(server->requests().isEmpty());
    }
};

int main(int argc, char *argv[])
{
    // The game launcher started by these cases inherits it and shows no window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created only after the variable above is set, because Qt picks its platform plugin while the
    // application object is constructed. That is why main() is written out here instead of coming
    // from one of Qt Test's macros.
    QApplication app(argc, argv);
    TestSignIn test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signin.moc"
