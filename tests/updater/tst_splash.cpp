#include "app/Init.h"
#include "core/Args.h"
#include "support/TestEnvironment.h"
#include "updater/Splash.h"
#include "updater/UpdateChecker.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QScreen>
#include <QTcpServer>
#include <QWindow>
#include <QtTest>

#include <memory>

// The splash window on a real X server: what reaches the screen is read back with a
// screen grab over a full-screen backdrop of a known colour, so see-through pixels,
// the picture and the status line are checked as a person would see them.
//
// See-through windows need a compositing manager on X11 (without one the server shows
// transparent pixels black), as every desktop that launchers run on has: a bare X
// server such as Xvfb gets xcompmgr, started here. The screen is then updated by the
// compositor after each paint, so screen checks wait for the expected picture.
class TestSplash : public QObject {
    Q_OBJECT

public:
    explicit TestSplash(bool haveDisplay) : haveDisplay(haveDisplay) {}

private:
    static constexpr QRgb figureColour = 0x0d7595;   // the colour the driver gives the figure
    static constexpr QRgb backdropColour = 0xc83c8c; // appears nowhere in the artwork

    const bool haveDisplay;
    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<QProcess> compositor;
    std::unique_ptr<QWidget> backdrop;

    static QLabel *statusLabel(Splash &splash) { return splash.findChild<QLabel *>(QStringLiteral("label")); }
    static QProgressBar *bar(Splash &splash)
    {
        return splash.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    }

    // What the screen shows in `rect` of `widget` (widget coordinates).
    static QImage grab(const QWidget &widget, const QRect &rect)
    {
        const QPoint origin = widget.mapToGlobal(rect.topLeft());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, origin.x(), origin.y(), rect.width(), rect.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    static bool near(QRgb a, QRgb b, int tolerance)
    {
        return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
               qAbs(qBlue(a) - qBlue(b)) <= tolerance;
    }

    static int countNear(const QImage &image, QRgb colour, int tolerance)
    {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += near(image.pixel(x, y), colour, tolerance);
        return count;
    }

    // A pixel of the picture laid over the backdrop, as a compositing desktop shows it.
    static QRgb overBackdrop(QRgb premultiplied)
    {
        const int a = qAlpha(premultiplied);
        auto channel = [a](int source, int below) {
            return source + (below * (255 - a) + 127) / 255;
        };
        return qRgb(channel(qRed(premultiplied), qRed(backdropColour)),
                    channel(qGreen(premultiplied), qGreen(backdropColour)),
                    channel(qBlue(premultiplied), qBlue(backdropColour)));
    }

    static QString artifactPath(const QString &name)
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(name);
    }

private slots:
    void initTestCase()
    {
        if (!haveDisplay)
            QSKIP("The splash window needs a real X display: DISPLAY is not set (run the tests under "
                  "xvfb-run)");
        // When the display already has a compositing manager, this one leaves at once.
        compositor = std::make_unique<QProcess>();
        // It reports X errors for windows that vanish while it looks at them: noise here.
        compositor->setStandardOutputFile(QProcess::nullDevice());
        compositor->setStandardErrorFile(QProcess::nullDevice());
        compositor->start(QStringLiteral("xcompmgr"), QStringList());
        QVERIFY2(compositor->waitForStarted(),
                 "xcompmgr (Debian package xcompmgr) is needed to composite see-through windows on X11");

        // Everything behind the splash is this colour, so see-through pixels can be told apart.
        backdrop = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(backdropColour));
        backdrop->setPalette(palette);
        backdrop->setAutoFillBackground(true);
        backdrop->setGeometry(QGuiApplication::primaryScreen()->geometry());
        backdrop->show();
        QVERIFY(QTest::qWaitForWindowExposed(backdrop.get()));
        QTRY_VERIFY(grab(*backdrop, QRect(0, 0, 1, 1)).pixel(0, 0) == (0xff000000 | backdropColour));
    }

    void cleanupTestCase()
    {
        backdrop.reset();
        if (compositor && compositor->state() != QProcess::NotRunning) {
            compositor->terminate();
            compositor->waitForFinished();
        }
    }

    void init() { environment = std::make_unique<TestEnvironment>(); }
    void cleanup() { environment.reset(); }

    void pictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("face") << QString::fromLatin1(Splash::facePicture) << QSize(349, 112);
        QTest::newRow("progress") << QString::fromLatin1(Splash::progressPicture) << QSize(324, 26);
    }

    void pictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        Splash splash(nullptr); // registers the embedded pictures, as the launcher does
        const QImage picture(name);
        QVERIFY2(!picture.isNull(), qPrintable(name + " is not among the embedded resources"));
        QCOMPARE(picture.size(), size);
        QVERIFY(picture.hasAlphaChannel());
        const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
        const int right = size.width() - 1;
        const int bottom = size.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
            QCOMPARE(qAlpha(argb.pixel(corner)), 0);
        QCOMPARE(qAlpha(argb.pixel(size.width() / 2, size.height() / 2)), 255);
    }

    void windowMakeUp()
    {
        Splash splash(nullptr);
        QVERIFY(splash.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        QCOMPARE(splash.size(), QSize(349, 112));
        QCOMPARE(splash.windowHandle()->size(), QSize(349, 112));
        QCOMPARE(int(splash.windowFlags()), 0x4080B);
        QCOMPARE(splash.windowFlags(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QCOMPARE(splash.windowHandle()->flags(), splash.windowFlags());
        QVERIFY(splash.testAttribute(Qt::WA_TranslucentBackground));
        // The X window itself got an alpha channel, not just the widget attribute.
        QVERIFY(splash.windowHandle()->format().hasAlpha());
        QCOMPARE(splash.pixmap(Qt::ReturnByValue).size(), QSize(349, 112));
    }

    void children()
    {
        Splash splash(nullptr);
        QLabel *label = statusLabel(splash);
        QProgressBar *progress = bar(splash);
        QVERIFY(label && progress);
        QCOMPARE(label->parentWidget(), &splash);
        QCOMPARE(progress->parentWidget(), &splash);

        QCOMPARE(label->geometry(), QRect(12, 85, 325, 20));
        QCOMPARE(label->text(), QString::fromUtf8(Splash::checkingText));
        QCOMPARE(label->textFormat(), Qt::AutoText);
        QCOMPARE(label->styleSheet(), QStringLiteral("QLabel { color: white;}"));
        QVERIFY(label->isVisible());

        QCOMPARE(progress->geometry(), QRect(13, 50, 327, 28));
        QCOMPARE(progress->minimum(), 0);
        QCOMPARE(progress->maximum(), 1000);
        QCOMPARE(progress->value(), 0);
        QVERIFY(!progress->isTextVisible());
        QVERIFY(progress->isHidden());
        QCOMPARE(progress->styleSheet(),
                 QStringLiteral("QProgressBar {border: none; background-color: transparent; } "
                                "QProgressBar::chunk {background-image:url(:/progress.png); "
                                "border-bottom-left-radius: 6px; border-top-left-radius: 6px; "
                                "background-repeat: no-repeat;}"));
    }

    void downloadInfo_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        const QString progress = QString::fromUtf8(UpdateChecker::progressText);
        QTest::newRow("download finished") << progress.arg(0) << 1000;
        QTest::newRow("download half done") << progress.arg(57) << 500;
        QTest::newRow("writing") << QString::fromUtf8(UpdateChecker::writingText) << 0;
    }

    // Text and value arrive; the bar never shows, so the bar's area looks the same whatever the value.
    void downloadInfo()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        Splash splash(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        QProgressBar *progress = bar(splash);
        const QRect barArea = progress->geometry();
        const QImage before = splash.grab(barArea).toImage();

        splash.downloadInfo(text, value);
        QCOMPARE(statusLabel(splash)->text(), text);
        QCOMPARE(progress->value(), value);
        QVERIFY(progress->isHidden());
        QCOMPARE(splash.grab(barArea).toImage(), before);
    }

    // What the screen shows: see-through where the picture is transparent, blended over
    // the backdrop where it is half transparent, the picture itself where it is opaque.
    void screenshot()
    {
        Splash splash(nullptr);
        splash.downloadInfo(QString::fromUtf8(UpdateChecker::progressText).arg(128), 330);
        QVERIFY(QTest::qWaitForWindowExposed(&splash));

        const QImage face = QImage(QString::fromLatin1(Splash::facePicture))
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QPoint middle(face.width() / 2, 30);
        QTRY_VERIFY(
            near(grab(splash, QRect(middle, QSize(1, 1))).pixel(0, 0), face.pixel(middle) | 0xff000000, 2));
        QTRY_VERIFY2(grab(splash, QRect(0, 0, 1, 1)).pixel(0, 0) == (0xff000000 | backdropColour),
                     "the transparent corner does not show what lies behind the window");

        const QImage shot = grab(splash, splash.rect());
        const QString path = artifactPath(QStringLiteral("splash-screenshot.png"));
        QVERIFY(shot.save(path));
        qInfo("Screenshot of the splash window: %s", qPrintable(path));

        QCOMPARE(shot.size(), face.size());
        QCOMPARE(shot.pixel(shot.width() - 1, shot.height() - 1), 0xff000000 | backdropColour);

        // Every pixel outside the status line, against the picture laid over the backdrop.
        const QRect statusLine = statusLabel(splash)->geometry();
        int transparent = 0, blended = 0, opaque = 0;
        for (int y = 0; y < face.height(); ++y) {
            for (int x = 0; x < face.width(); ++x) {
                if (statusLine.contains(x, y))
                    continue;
                const QRgb source = face.pixel(x, y);
                const QRgb expected = overBackdrop(source);
                if (!near(shot.pixel(x, y), expected, 2))
                    QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): screen #%3, picture over backdrop #%4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(shot.pixel(x, y) & 0xffffff, 6, 16, QLatin1Char('0'))
                                         .arg(expected & 0xffffff, 6, 16, QLatin1Char('0'))));
                const int alpha = qAlpha(source);
                (alpha == 0 ? transparent : alpha == 255 ? opaque : blended)++;
            }
        }
        QVERIFY(transparent > 0);
        QVERIFY(blended > 0);
        QVERIFY(opaque > face.width() * face.height() / 2);

        // The status line is written in white on the dark strip.
        QVERIFY(countNear(grab(splash, statusLine), qRgb(255, 255, 255), 8) > 20);
    }

    void richText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("coloured");
        QTest::newRow("progress line") << QString::fromUtf8(UpdateChecker::progressText).arg(1234) << true;
        QTest::newRow("plain status") << QString::fromUtf8(UpdateChecker::writingText) << false;
        QTest::newRow("initial text") << QString::fromUtf8(Splash::checkingText) << false;
    }

    // Markup is rendered, not shown: the figure comes out in its colour, white elsewhere.
    void richText()
    {
        QFETCH(QString, text);
        QFETCH(bool, coloured);
        Splash splash(nullptr);
        splash.downloadInfo(text, 0);
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        // The window's first frame already carries the text; wait until it is on the screen.
        const QRect lineArea = statusLabel(splash)->geometry();
        QTRY_VERIFY(countNear(grab(splash, lineArea), qRgb(255, 255, 255), 8) > 20);
        const QImage line = grab(splash, lineArea);
        QCOMPARE(countNear(line, figureColour, 10) > 0, coloured);
        if (coloured)
            line.save(artifactPath(QStringLiteral("splash-progress-line.png")));
    }

    void longestLinesFit_data()
    {
        QTest::addColumn<QString>("text");
        const QString progress = QString::fromUtf8(UpdateChecker::progressText);
        QTest::newRow("progress, five-digit figure") << progress.arg(99999);
        QTest::newRow("failure") << QString::fromUtf8(UpdateChecker::failedText);
        QTest::newRow("restart") << QString::fromUtf8(UpdateChecker::restartingText);
        QTest::newRow("initial text") << QString::fromUtf8(Splash::checkingText);
    }

    // Every status line is shown whole: nothing is cut at the label's right edge.
    void longestLinesFit()
    {
        QFETCH(QString, text);
        Splash splash(nullptr);
        splash.downloadInfo(text, 0);
        QLabel *label = statusLabel(splash);
        QVERIFY2(label->sizeHint().width() <= label->width(),
                 qPrintable(
                     QStringLiteral("needs %1 px of %2").arg(label->sizeHint().width()).arg(label->width())));
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        const QRect lineArea = label->geometry();
        QTRY_VERIFY(countNear(grab(splash, lineArea), qRgb(255, 255, 255), 8) > 20);
        const QImage rightEdge =
            grab(splash, QRect(lineArea.right() - 3, lineArea.top(), 4, lineArea.height()));
        QCOMPARE(countNear(rightEdge, qRgb(255, 255, 255), 120) + countNear(rightEdge, figureColour, 40), 0);
    }

    void links_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("ends");
        QTest::newRow("quit") << QStringLiteral("#quit") << true;
        QTest::newRow("web address") << QStringLiteral("https://x") << false;
        QTest::newRow("other letter case") << QStringLiteral("#Quit") << false;
        QTest::newRow("without hash") << QStringLiteral("quit") << false;
        QTest::newRow("empty") << QString() << false;
    }

    // Ending the run means a deferred deletion of the start-up object, wired here as the
    // start-up code wires its own splash (startUpSplashQuitLink() checks that wiring).
    // Only deferred deletions are delivered here, so the start-up object's own queued
    // work (its update step, which also ends the run when no configuration is found)
    // cannot be what deleted it. That work does run inside its destructor:
    // "-disableupdate" keeps the update step's windows and requests out of it, and the
    // per-case environment keeps the status tracker's mutex and settings private.
    void links()
    {
        QFETCH(QString, link);
        QFETCH(bool, ends);
        Args args(QStringList{QString::fromLatin1(Args::disableUpdateSwitch)}, nullptr);
        Splash splash(nullptr);
        QPointer<Init> init = Init::instance();
        QVERIFY(init);
        connect(&splash, &Splash::signalQuit, init.data(), &QObject::deleteLater);

        splash.slotlinkActivated(link);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(init.isNull(), ends);
        QCOMPARE(Init::existing() == nullptr, ends);
        delete init.data();
    }

    // A real click on a "#quit" link in the status line ends the run.
    void quitLinkClicked()
    {
        Args args(QStringList{QString::fromLatin1(Args::disableUpdateSwitch)}, nullptr);
        Splash splash(nullptr);
        splash.downloadInfo(QStringLiteral("<a href=\"#quit\">Закрыть</a>"), 0);
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        QPointer<Init> init = Init::instance();
        connect(&splash, &Splash::signalQuit, init.data(), &QObject::deleteLater);

        QLabel *label = statusLabel(splash);
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(10, label->height() / 2));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(init.isNull());
        QVERIFY(!Init::existing());
    }

    // The splash that the start-up code makes during a real update step ends the run
    // on "#quit". The update server accepts the connection and never answers, so the
    // update step is still running when the link is followed.
    void startUpSplashQuitLink()
    {
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(QHostAddress::LocalHost));
        const QByteArray url = "http://127.0.0.1:" + QByteArray::number(silentServer.serverPort()) + "/";
        qputenv("PELMORA_UPDATE_SERVER_URL", url);
        const auto restore = qScopeGuard([] { qunsetenv("PELMORA_UPDATE_SERVER_URL"); });
        Args args(QStringList(), nullptr);
        QPointer<Init> init = Init::instance();

        Splash *splash = nullptr;
        QTRY_VERIFY((splash = startUpSplash()) != nullptr);
        QVERIFY(init);
        splash->slotlinkActivated(QString::fromLatin1(Splash::quitLink));
        QTRY_VERIFY(init.isNull());
        QVERIFY(!Init::existing());
        QVERIFY(!startUpSplash()); // the start-up object took its splash along
    }

private:
    static Splash *startUpSplash()
    {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (auto *splash = qobject_cast<Splash *>(window))
                return splash;
        }
        return nullptr;
    }
};

int main(int argc, char *argv[])
{
    // This test is about real pixels on a real X server; the offscreen platform would
    // prove nothing. Without a display it starts offscreen only to skip cleanly.
    const bool haveDisplay = !qEnvironmentVariableIsEmpty("DISPLAY");
    qputenv("QT_QPA_PLATFORM", haveDisplay ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    TestSplash test(haveDisplay);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_splash.moc"
