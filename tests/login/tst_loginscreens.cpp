#include "core/Settings.h"
#include "login/AuthTimeoutDialog.h"
#include "login/Pelmora.h"
#include "support/HttpTestServer.h"
#include "support/PrivateXServer.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStackedWidget>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include <memory>

// The login window and the countdown on a real X server with a compositing manager,
// as a player sees them: screenshots of every face are written beside the test (and
// looked at by a person), see-through pixels are checked against a known backdrop, and
// the keyboard indicators follow the server's real keyboard state.
//
// Keyboard layouts belong to the whole X server, so this test brings its own.
class TestLoginScreens : public QObject {
    Q_OBJECT

public:
    explicit TestLoginScreens(QString displayError) : displayError(std::move(displayError)) {}

private:
    static constexpr QRgb backdropColour = 0x3a4f63; // a quiet desktop blue-grey

    const QString displayError;
    std::unique_ptr<QProcess> compositor;
    std::unique_ptr<QWidget> backdrop;
    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<ScratchWorkingDir> folder;
    std::unique_ptr<Settings> settings;

    template <typename T = QWidget>
    static T *child(const QWidget &window, const char *name)
    {
        T *found = window.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }

    static QString artifactPath(const QString &name)
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(name);
    }

    static QString artArchivePath() { return artifactPath(QStringLiteral("pelmora.dat")); }

    static bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    static QImage grab(const QRect &globalRect)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, globalRect.x(), globalRect.y(), globalRect.width(), globalRect.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The window and a margin of desktop around it, saved for people to look at.
    static QImage screenshot(const QWidget &window, const QString &name)
    {
        const QImage shot = grab(window.frameGeometry().adjusted(-24, -24, 24, 24));
        const QString path = artifactPath(name);
        if (shot.save(path))
            qInfo("Screenshot: %s", qPrintable(path));
        return shot;
    }

    // Waits until the compositor has put the window's current face on the screen:
    // two grabs a moment apart agree and the window is no longer all backdrop.
    static bool settled(const QWidget &window)
    {
        const QRect area = window.frameGeometry();
        QImage previous;
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(100);
            const QImage now = grab(area);
            if (now == previous && now.pixel(now.width() / 2, now.height() / 2) != (0xff000000 | backdropColour))
                return true;
            previous = now;
        }
        return false;
    }

    static void writeSampleArchive()
    {
        QuaZip zip(artArchivePath());
        QVERIFY(zip.open(QuaZip::mdCreate));
        for (const char *name : {"art.png", "logo.png"}) {
            QFile source(QStringLiteral(PELMORA_SAMPLE_ARTWORK_DIR "/") + QLatin1String(name));
            QVERIFY(source.open(QIODevice::ReadOnly));
            QuaZipFile entry(&zip);
            QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QLatin1String(name))));
            entry.write(source.readAll());
            entry.close();
        }
        zip.close();
    }

    // A captcha as a service would draw one: letters on a noisy ground.
    static QPixmap captchaPicture()
    {
        QImage image(120, 60, QImage::Format_RGB32);
        image.fill(QColor(0xe8, 0xe4, 0xdc));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 14; ++i) {
            p.setPen(QPen(QColor(120 + 7 * i, 110, 150 - 5 * i, 140), 1.2));
            p.drawLine(QPointF(i * 9, 0), QPointF(120 - i * 5, 60));
        }
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(30);
        font.setBold(true);
        p.setFont(font);
        const QString letters = QStringLiteral("7KQ4");
        for (int i = 0; i < letters.size(); ++i) {
            p.save();
            p.translate(14 + i * 25, 42);
            p.rotate(i % 2 ? 12 : -10);
            p.setPen(QColor(0x2b + 30 * i, 0x3a, 0x6b));
            p.drawText(0, 0, letters.mid(i, 1));
            p.restore();
        }
        return QPixmap::fromImage(image);
    }

private slots:
    void initTestCase()
    {
        if (!displayError.isEmpty())
            QSKIP(qPrintable("no X server of the test's own: " + displayError));
        QVERIFY2(run(QStringLiteral("setxkbmap"), {"-layout", "us,ru"}),
                 "setxkbmap (Debian package x11-xkb-utils) could not set the layouts");
        compositor = std::make_unique<QProcess>();
        compositor->setStandardOutputFile(QProcess::nullDevice());
        compositor->setStandardErrorFile(QProcess::nullDevice());
        compositor->start(QStringLiteral("xcompmgr"), QStringList());
        QVERIFY2(compositor->waitForStarted(), "xcompmgr (Debian package xcompmgr) is needed for see-through windows");

        backdrop = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(backdropColour));
        backdrop->setPalette(palette);
        backdrop->setAutoFillBackground(true);
        backdrop->setGeometry(QGuiApplication::primaryScreen()->geometry());
        backdrop->show();
        QVERIFY(QTest::qWaitForWindowExposed(backdrop.get()));
        writeSampleArchive();
    }

    void cleanupTestCase()
    {
        backdrop.reset();
        if (compositor && compositor->state() != QProcess::NotRunning) {
            compositor->terminate();
            compositor->waitForFinished();
        }
        QFile::remove(artArchivePath());
    }

    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        folder = std::make_unique<ScratchWorkingDir>();
        QFile cfg(folder->filePath(QStringLiteral("pelmora.cfg")));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.write(qCompress(QByteArray("[game]\nprojectId=12\nlauncher=game.exe\n"
                                       "link_register=https://account.example/reg\nfile_list=game.exe\n")));
        cfg.close();
        settings = std::make_unique<Settings>();
        settings->login = QStringLiteral("dragonslayer");
    }

    void cleanup()
    {
        settings.reset();
        folder.reset();
        environment.reset();
    }

    void loginWindow()
    {
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settled(window));
        const QImage shot = screenshot(window, QStringLiteral("login-window.png"));

        // See-through where the picture is: the top-left corner shows the desktop.
        const QPoint corner = window.mapToGlobal(QPoint(0, 0)) - window.frameGeometry().topLeft() + QPoint(24, 24);
        QCOMPARE(shot.pixel(corner), 0xff000000 | backdropColour);
        // Under the login field the picture is drawn, not the desktop.
        const QPoint field = child(window, "lineEdit_login")->mapTo(&window, QPoint(100, 17)) + QPoint(24, 24);
        QVERIFY(shot.pixel(field) != (0xff000000 | backdropColour));
        QCOMPARE(window.windowHandle()->size(), QSize(572, 450));
    }

    void errorPanel()
    {
        Pelmora window;
        window.initMainWindow();
        QMetaObject::invokeMethod(
            &window, "slotShowError",
            Q_ARG(QString, QStringLiteral("Превышено число попыток авторизации. Аккаунт временно заблокирован.<br>"
                                          "<a href=\"https://account.example/help/block.php\"><font "
                                          "color=\"#b00000\">Как разблокировать?</font></a>")));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-error.png"));
        // The whole message fits the panel.
        auto *label = child<QLabel>(window, "label_error");
        QVERIFY(label->heightForWidth(label->width()) <= label->height());
    }

    void captchaPanel()
    {
        Pelmora window;
        window.initMainWindow();
        child<QLabel>(window, "label_capcha")->setPixmap(captchaPicture());
        child(window, "widget_capcha")->show();
        child<QLineEdit>(window, "lineEdit_pass")->setText(QStringLiteral("secret"));
        child<QLineEdit>(window, "lineEdit_capcha")->setText(QStringLiteral("7KQ"));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-captcha.png"));
    }

    void bindingPage()
    {
        Pelmora window;
        window.initMainWindow();
        child<QStackedWidget>(window, "stackedWidget")->setCurrentIndex(1);
        child(window, "pushButton_start")->hide();
        auto *message = child<QLabel>(window, "label_binding");
        message->setText(QStringLiteral("Этот компьютер не привязан к учётной записи. Одноразовый пароль "
                                        "отправлен на вашу почту: введите его и назовите компьютер."));
        message->show();
        child<QLineEdit>(window, "lineEdit_binding_compname")->setText(QStringLiteral("Домашний"));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-binding.png"));
        QVERIFY(message->heightForWidth(message->width()) <= message->height());
    }

    // While a sign-in runs the start button is disabled and the loading animation plays
    // inside it: the button's word, as the button draws it, and the animation's place
    // never overlap.
    void signingIn()
    {
        HttpTestServer server; // never answers: the sign-in stays under way
        QVERIFY(server.isListening());
        server.route(QStringLiteral("/auth"), HttpTestServer::Response::stall());
        qputenv("PELMORA_AUTH_ENDPOINT_URL", server.url(QStringLiteral("/auth")).toEncoded());
        const auto unset = qScopeGuard([] { qunsetenv("PELMORA_AUTH_ENDPOINT_URL"); });
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        child<QLineEdit>(window, "lineEdit_pass")->setText(QStringLiteral("secret"));
        auto *button = child<QPushButton>(window, "pushButton_start");
        auto *loader = child<QLabel>(window, "label_loader");
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(loader->isVisible());
        QVERIFY(!button->isEnabled());
        QTRY_COMPARE(server.requests().size(), 1);

        // Light ink on the dark disabled face is the word; the animation is not part of
        // the button, so the button's own drawing shows the word whole.
        // The rim and the rounded corners are left out: the word is on the face.
        const QImage face = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QRect inside = face.rect().adjusted(4, 4, -4, -4);
        QRect word;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                if (qGray(face.pixel(x, y)) > 110)
                    word |= QRect(x, y, 1, 1);
        const QRect animation = loader->geometry().translated(-button->pos());
        const QString where = QStringLiteral("word %1,%2 %3x%4, animation %5,%6 %7x%8")
                                  .arg(word.x()).arg(word.y()).arg(word.width()).arg(word.height())
                                  .arg(animation.x()).arg(animation.y()).arg(animation.width()).arg(animation.height());
        qInfo("%s", qPrintable(where));
        QVERIFY2(word.width() > 20 && word.height() > 5, qPrintable(where));
        QVERIFY2(button->rect().contains(animation), qPrintable(where));
        QVERIFY2(!word.intersects(animation), qPrintable(where));

        // Held still for the picture: the compositor's copy must stop changing.
        loader->movie()->setPaused(true);
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-signing-in.png"));
    }

    void countdown()
    {
        Pelmora window;
        auto *dialog = new AuthTimeoutDialog(&window, QStringLiteral("dragonslayer"), QStringLiteral("x"));
        dialog->move(300, 200);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTRY_VERIFY(child<QLabel>(*dialog, "label")->text().contains(QStringLiteral("..")));
        QVERIFY(settled(*dialog));
        const QImage shot = screenshot(*dialog, QStringLiteral("countdown.png"));
        QCOMPARE(shot.pixel(24, 24), 0xff000000 | backdropColour);
        delete dialog;
    }

    // The indicators follow the server's keyboard: the first layout, then the next one
    // after a click on the indicator; Caps Lock pressed on the keyboard shows its mark.
    void keyboardIndicators()
    {
        QVERIFY(run(QStringLiteral("setxkbmap"), {"-layout", "us,ru"}));
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *language = child<QLabel>(window, "label_lang");
        auto *caps = child<QLabel>(window, "label_caps");
        QTRY_COMPARE(language->text(), QStringLiteral("En"));
        QVERIFY(caps->isHidden());

        QTest::mouseClick(language, Qt::LeftButton);
        QTRY_COMPARE(language->text(), QStringLiteral("Ru"));
        QTest::mouseClick(language, Qt::LeftButton);
        QTRY_COMPARE(language->text(), QStringLiteral("En"));

        QVERIFY2(run(QStringLiteral("xdotool"), {"key", "Caps_Lock"}), "xdotool (Debian package xdotool) is needed");
        QTRY_VERIFY(caps->isVisible());
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-caps-lock.png"));
        QVERIFY(run(QStringLiteral("xdotool"), {"key", "Caps_Lock"}));
        QTRY_VERIFY(caps->isHidden());
    }
};

int main(int argc, char *argv[])
{
    // Started before any Qt object, so the application connects to it.
    PrivateXServer server;
    if (!server.display().isEmpty()) {
        qputenv("DISPLAY", server.display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    TestLoginScreens test(server.error());
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loginscreens.moc"
