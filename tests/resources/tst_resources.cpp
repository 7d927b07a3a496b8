#include <QGuiApplication>
#include <QImage>
#include <QMovie>
#include <QtTest>

// The pictures are compiled into a static library; register them as the windows do.
static void registerResources()
{
    Q_INIT_RESOURCE(resources);
}

using Points = QVector<QPoint>;

// Every picture the splash, login window and countdown name, at the size of the widget
// that shows it and, as its "@2x" twin for screens of 200 %, at twice that size:
// see-through where the desktop or the card must show, solid where text is written on it.
class TestResources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { registerResources(); }

    void pictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<Points>("clear");
        QTest::addColumn<Points>("solid");
        const QSize wideButton(100, 29);
        // The window's face: corners, the gap above the card and the right margin are
        // desktop; the card, its strip and both tabs on the left edge are solid.
        QTest::newRow("login background") << "bue_bg_with_lines_full.png" << QSize(572, 450)
                                          << Points{{0, 0}, {571, 449}, {300, 10}, {571, 200}, {0, 200}}
                                          << Points{{160, 120}, {400, 250}, {8, 70}, {8, 385}, {160, 380}};
        QTest::newRow("splash") << "splash.png" << QSize(349, 112) << Points{{0, 0}, {348, 111}} << Points{{174, 56}};
        QTest::newRow("countdown") << "auth_timeout.png" << QSize(349, 112) << Points{{0, 0}, {348, 111}}
                                   << Points{{174, 56}, {20, 20}};
        QTest::newRow("progress") << "progress.png" << QSize(324, 26) << Points{{0, 0}} << Points{{162, 13}};
        QTest::newRow("field") << "input.png" << QSize(225, 34) << Points{{0, 0}, {224, 33}} << Points{{112, 17}};
        QTest::newRow("captcha field") << "input_solid.png" << QSize(130, 34) << Points{{0, 0}} << Points{{65, 17}};
        QTest::newRow("caps badge") << "mark_caps.png" << QSize(76, 15) << Points{{0, 0}} << Points{{38, 7}};
        QTest::newRow("layout badge") << "mark_lang.png" << QSize(34, 15) << Points{{0, 0}} << Points{{17, 7}};
        QTest::newRow("captcha panel") << "captcha_bg.png" << QSize(276, 104) << Points{{0, 0}, {275, 103}}
                                       << Points{{138, 52}};
        QTest::newRow("error panel") << "error_bg.png" << QSize(278, 106) << Points{{0, 0}, {277, 105}}
                                     << Points{{139, 53}, {2, 53}};
        QTest::newRow("error close") << "error_close.png" << QSize(10, 10) << Points{{5, 0}} << Points{};
        for (const char *state : {"", "_hover", "_active", "_disabled"})
            QTest::addRow("start%s", state) << QStringLiteral("button_enter%1.png").arg(state) << wideButton
                                            << Points{{0, 0}, {99, 28}} << Points{{50, 3}, {5, 14}};
        for (const char *button : {"bind", "cancel"})
            for (const char *state : {"normal", "hover", "active"})
                QTest::addRow("%s %s", button, state) << QStringLiteral("%1-%2.png").arg(button, state) << wideButton
                                                      << Points{{0, 0}, {99, 28}} << Points{{50, 3}, {5, 14}};
        // Idle, the close button is a cross on the card's tab; hovered, a whole chip.
        QTest::newRow("close") << "button_close.png" << QSize(32, 27) << Points{{0, 0}, {3, 3}} << Points{{14, 13}};
        QTest::newRow("close hover") << "button_close_hover.png" << QSize(32, 27) << Points{{0, 0}}
                                     << Points{{14, 13}, {3, 3}, {6, 20}};
        QTest::newRow("company logo") << "logo_tamsel.png" << QSize(47, 23) << Points{{0, 0}, {46, 22}} << Points{};
        QTest::newRow("service logo") << "logo_vorlix.png" << QSize(75, 20) << Points{{74, 0}} << Points{{8, 3}};
        QTest::newRow("check box off") << "checkbox_off.png" << QSize(11, 11) << Points{{0, 0}} << Points{{0, 5}};
        QTest::newRow("check box on") << "checkbox_on.png" << QSize(11, 11) << Points{{0, 0}} << Points{{5, 5}};
    }

    void pictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(Points, clear);
        QFETCH(Points, solid);
        for (const int scale : {1, 2}) {
            picture(name, size, clear, solid, scale);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // The loading indicator, read under the name the login window uses, and its twin.
    void loaderAnimates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1x") << ":loader.gif" << QSize(16, 11);
        QTest::newRow("2x") << ":loader@2x.gif" << QSize(32, 22);
    }

    void loaderAnimates()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QMovie movie(name);
        QVERIFY(movie.isValid());
        QVERIFY2(movie.frameCount() > 1, "a single frame does not animate");
        QCOMPARE(movie.loopCount(), -1); // forever
        QVector<QImage> frames;
        for (int i = 0; i < movie.frameCount(); ++i) {
            QVERIFY(movie.jumpToFrame(i));
            const QImage frame = movie.currentImage();
            QCOMPARE(frame.size(), size);
            QCOMPARE(qAlpha(frame.pixel(0, 0)), 0); // the card shows around the dots
            frames.append(frame);
        }
        QVERIFY(frames.first() != frames.at(frames.size() / 2));
    }

private:
    // The picture at `scale` ("name.png" or its twin "name@2x.png"); the points are
    // logical pixels, each checked at its first device pixel.
    static void picture(const QString &name, QSize size, const Points &clear, const Points &solid, int scale)
    {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        const QString file = scale == 1 ? name : name.left(dot) + QStringLiteral("@%1x").arg(scale) + name.mid(dot);
        const QImage image(QStringLiteral(":/") + file);
        QVERIFY2(!image.isNull(), qPrintable(file + " is not among the embedded pictures"));
        QCOMPARE(image.size(), size * scale);
        QVERIFY(image.hasAlphaChannel());
        for (const QPoint &point : clear)
            QVERIFY2(qAlpha(image.pixel(point * scale)) == 0, qPrintable(QStringLiteral("%1 (%2, %3) is not see-through")
                                                                             .arg(file).arg(point.x()).arg(point.y())));
        for (const QPoint &point : solid)
            QVERIFY2(qAlpha(image.pixel(point * scale)) == 255,
                     qPrintable(QStringLiteral("%1 (%2, %3) is not solid").arg(file).arg(point.x()).arg(point.y())));
        // Something is drawn: no picture is wholly see-through.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x)
                drawn = qAlpha(image.pixel(x, y)) > 0;
        QVERIFY2(drawn, qPrintable(file + " is wholly see-through"));
    }
};

// The movie hands out its frames as pixmaps, which need a GUI application, but nothing
// here is shown: the offscreen platform will do.
int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestResources test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_resources.moc"
