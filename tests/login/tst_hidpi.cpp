#include "core/Settings.h"
#include "login/AuthTimeoutDialog.h"
#include "login/Pelmora.h"
#include "support/PrivateXServer.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"
#include "updater/Splash.h"

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include <memory>

// The windows on a desktop scaled to 200 %, as on a sharp laptop screen: they keep
// their layout in logical pixels and take twice as many device pixels, and what they
// show is drawn from the pictures' "@2x" twins, not from the small pictures blown up.
// Checked on the screen itself (a compositing X server of the test's own, large enough
// for the doubled windows), against the pictures; screenshots are written beside the
// test for people to look at.
class TestHiDpi : public QObject {
    Q_OBJECT

public:
    explicit TestHiDpi(QString displayError) : displayError(std::move(displayError)) {}

private:
    static constexpr QRgb backdropColour = 0x3a4f63;
    static constexpr int scale = 2;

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

    // What the screen shows in `rect` of `widget` (logical coordinates), in device pixels.
    static QImage grab(const QWidget &widget, const QRect &rect)
    {
        const QPoint origin = widget.mapToGlobal(rect.topLeft());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, origin.x(), origin.y(), rect.width(), rect.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The window and a margin of desktop around it, saved for people to look at.
    static void screenshot(const QWidget &window, const QString &name)
    {
        const QRect area = window.frameGeometry().adjusted(-24, -24, 24, 24);
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                .toImage();
        const QString path = artifactPath(name);
        if (shot.save(path))
            qInfo("Screenshot: %s", qPrintable(path));
    }

    // Waits until the compositor has put the window's current face on the screen.
    static bool settled(const QWidget &window)
    {
        const QRect area = window.rect();
        QImage previous;
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(100);
            const QImage now = grab(window, area);
            if (now == previous && now.pixel(now.width() / 2, now.height() / 2) != (0xff000000 | backdropColour))
                return true;
            previous = now;
        }
        return false;
    }

    // `picture`'s pixels in `rect` (device pixels) as a compositing desktop shows them
    // over the backdrop.
    static QImage overBackdrop(const QImage &picture, const QRect &rect)
    {
        QImage shown(rect.size(), QImage::Format_RGB32);
        shown.fill(QColor(backdropColour));
        QPainter p(&shown);
        QImage part = picture.copy(rect);
        part.setDevicePixelRatio(1);
        p.drawImage(0, 0, part);
        return shown;
    }

    // The mean difference of two pictures of one size, per channel, 0 to 255.
    static double difference(const QImage &a, const QImage &b)
    {
        if (a.size() != b.size())
            return 255;
        qint64 sum = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                const QRgb q = b.pixel(x, y);
                sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
            }
        return double(sum) / (3.0 * a.width() * a.height());
    }

    // What `region` (logical) of `widget` shows is the twin of `picture` (its `inPicture`
    // part), within what compositing rounds, and not the small picture blown up: a
    // region of fine detail (text, thin lines), where the two differ plainly.
    static void drawnFromTwin(const QWidget &widget, const QRect &region, const QString &picture, QPoint inPicture)
    {
        const QImage shown = grab(widget, region);
        QCOMPARE(shown.size(), region.size() * scale);

        const QString twinName = picture.left(picture.lastIndexOf(QLatin1Char('.'))) + QStringLiteral("@2x") +
                                 picture.mid(picture.lastIndexOf(QLatin1Char('.')));
        const QImage twin(twinName);
        QVERIFY2(!twin.isNull(), qPrintable(twinName + " is not embedded"));
        const QImage small = QImage(picture).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(twin.size(), small.size() * scale);
        const QRect device(inPicture * scale, region.size() * scale);
        const QImage expected = overBackdrop(twin.convertToFormat(QImage::Format_ARGB32_Premultiplied), device);
        double blownUp = 255;
        for (Qt::TransformationMode mode : {Qt::FastTransformation, Qt::SmoothTransformation})
            blownUp = qMin(blownUp, difference(shown, overBackdrop(small.scaled(small.size() * scale,
                                                                                Qt::IgnoreAspectRatio, mode),
                                                                   device)));
        const double fromTwin = difference(shown, expected);
        const QString figures = QStringLiteral("%1: differs from the twin by %2, from the small picture blown up by %3")
                                    .arg(picture)
                                    .arg(fromTwin)
                                    .arg(blownUp);
        qInfo("%s", qPrintable(figures));
        QVERIFY2(fromTwin < 1.0, qPrintable(figures));
        QVERIFY2(blownUp > 4 * fromTwin + 2, qPrintable(figures));
    }

    // The native window is twice the widget's logical size.
    static void doubled(const QWidget &window, QSize logical)
    {
        QCOMPARE(window.size(), logical);
        QCOMPARE(window.devicePixelRatioF(), qreal(scale));
        const QPixmap native = QGuiApplication::primaryScreen()->grabWindow(window.winId());
        QCOMPARE(native.size(), logical * scale);
    }

    static void writeSampleArchive()
    {
        QuaZip zip(artifactPath(QStringLiteral("pelmora.dat")));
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

private slots:
    void initTestCase()
    {
        if (!displayError.isEmpty())
            QSKIP(qPrintable("no X server of the test's own: " + displayError));
        QCOMPARE(qApp->devicePixelRatio(), qreal(scale));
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
        QFile::remove(artifactPath(QStringLiteral("pelmora.dat")));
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

    // The background (loaded in code, with the game's art painted over it in logical
    // pixels) and a style sheet's picture (the start button) are the twins.
    void loginWindow()
    {
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settled(window));
        screenshot(window, QStringLiteral("login-window-2x.png"));
        doubled(window, QSize(572, 450));
        if (QTest::currentTestFailed())
            return;

        // The product line above the game's logo: small letters and the mark.
        drawnFromTwin(window, QRect(52, 46, 80, 18), QLatin1String(Pelmora::backgroundPicture), QPoint(52, 46));
        if (QTest::currentTestFailed())
            return;
        // The start button's word.
        const QRect button = child(window, "pushButton_start")->geometry();
        drawnFromTwin(window, QRect(button.topLeft() + QPoint(6, 4), QSize(88, 19)), QStringLiteral(":/button_enter.png"),
                      QPoint(6, 4));
        if (QTest::currentTestFailed())
            return;

        // The loading animation's frames are the twin's, shown at the label's logical size.
        QMovie *loader = child<QLabel>(window, "label_loader")->movie();
        QVERIFY(loader && loader->isValid());
        QVERIFY(loader->jumpToFrame(0));
        QCOMPARE(loader->currentPixmap().size(), QSize(16, 11) * scale);
        QCOMPARE(loader->currentPixmap().devicePixelRatio(), qreal(scale));
    }

    // The game's pictures are painted over the twin in logical pixels: they land where
    // they do at 100 %, the art's corner at (322, 0) and the logo's at (53, 73), and
    // cover twice as many device pixels.
    void artworkPlacement()
    {
        auto png = [](QSize size, QColor colour) {
            QImage image(size, QImage::Format_RGB32);
            image.fill(colour);
            QByteArray data;
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return data;
        };
        {
            QuaZip zip(artifactPath(QStringLiteral("pelmora.dat")));
            QVERIFY(zip.open(QuaZip::mdCreate));
            for (const auto &[name, data] : {std::make_pair("art.png", png(QSize(250, 450), Qt::red)),
                                             std::make_pair("logo.png", png(QSize(40, 20), Qt::blue))}) {
                QuaZipFile entry(&zip);
                QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QLatin1String(name))));
                entry.write(data);
            }
        }
        const QImage composed = Pelmora().composedBackground();
        QCOMPARE(composed.devicePixelRatio(), qreal(scale));
        QCOMPARE(composed.size(), QSize(572, 450) * scale);
        const QRgb red = qRgb(255, 0, 0);
        const QRgb blue = qRgb(0, 0, 255);
        QCOMPARE(composed.pixel(322 * scale, 0), red);
        QCOMPARE(composed.pixel(572 * scale - 1, 450 * scale - 1), red);
        QVERIFY(composed.pixel(322 * scale - 1, 200 * scale) != red);
        QCOMPARE(composed.pixel(53 * scale, 73 * scale), blue);
        QCOMPARE(composed.pixel(93 * scale - 1, 93 * scale - 1), blue);
        QVERIFY(composed.pixel(93 * scale, 93 * scale) != blue);
        QVERIFY(composed.pixel(53 * scale - 1, 73 * scale - 1) != blue);
        writeSampleArchive();
    }

    void splash()
    {
        Splash splash(nullptr);
        splash.move(200, 150);
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        QVERIFY(settled(splash));
        screenshot(splash, QStringLiteral("splash-2x.png"));
        doubled(splash, QSize(349, 112));
        if (QTest::currentTestFailed())
            return;
        // The mark, the name and the tagline.
        drawnFromTwin(splash, QRect(14, 14, 200, 56), QLatin1String(Splash::facePicture), QPoint(14, 14));
        if (QTest::currentTestFailed())
            return;
    }

    void countdown()
    {
        Pelmora window;
        auto *dialog = new AuthTimeoutDialog(&window, QStringLiteral("dragonslayer"), QStringLiteral("x"));
        dialog->move(200, 150);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(settled(*dialog));
        screenshot(*dialog, QStringLiteral("countdown-2x.png"));
        doubled(*dialog, QSize(349, 112));
        if (QTest::currentTestFailed())
            return;
        drawnFromTwin(*dialog, QRect(8, 6, 180, 30), QLatin1String(AuthTimeoutDialog::facePicture), QPoint(8, 6));
        if (QTest::currentTestFailed())
            return;
        delete dialog;
    }
};

int main(int argc, char *argv[])
{
    // The windows at 200 % take 1144 x 900 device pixels and more.
    PrivateXServer server(QSize(2560, 1600));
    if (!server.display().isEmpty()) {
        qputenv("DISPLAY", server.display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // As the launcher runs: Qt scales its windows, here by a factor the desktop would give.
    qputenv("QT_SCALE_FACTOR", QByteArray::number(2));
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    TestHiDpi test(server.error());
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hidpi.moc"
