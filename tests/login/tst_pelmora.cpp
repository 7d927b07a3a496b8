/*
 * Qt Test cases that build a Pelmora window, drive it through widgets found by object name, slots
 * invoked by name and synthetic input, and compare widget state, stored settings, opened links,
 * log text and painted pixels with fixed expectations. Each case calls makeSettings before it
 * constructs a window, so the configuration file and the Settings object are in place by then. The
 * artwork archive lies beside the executable, outside the scratch folder, and is therefore shared
 * by the cases: init and cleanup both delete it, and a case that wants artwork writes it before
 * building the window that should paint it. The small PNG and archive writers at the top supply
 * that artwork.
 */
#include "core/Settings.h"
#include "login/MyLabel.h"
#include "login/Pelmora.h"
#include "support/LinkCatcher.h"
#include "support/LogFile.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <zlib.h>

#include <memory>

#include "../updater/PeakMemory.h"

// The login window on the offscreen platform: its form, its panels and what keys,
// clicks and typing do. Every case gets its own working folder with a configuration
// and its own settings stores.
class TestPelmora : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    // Has to exist before makeSettings runs, which asks it for the path of the configuration file.
    std::unique_ptr<ScratchWorkingDir> folder;
    // Built by makeSettings and not by init, because a case may first want a remembered login in
    // the store. Null until then.
    std::unique_ptr<Settings> settings;

    // Finds a widget by object name and type. A subclass also matches, so asking for a QLabel
    // finds a MyLabel; form() checks the exact class separately.
    template <typename T = QWidget>
    static T *child(const Pelmora &window, const char *name)
    {
        // The search is recursive, so widgets on the stacked pages or inside the captcha panel are
        // reached from the window without naming their parents.
        T *found = window.findChild<T *>(QLatin1String(name));
        // QVERIFY can't be used here, as it expands to a return without a value. qFatal ends the
        // whole test program instead, which is why callers use the result without a null check.
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }

    // Writes the configuration, optionally stores a login, then builds Settings, in that order, so
    // that everything is on disk before anything could read it. It returns void because the
    // QVERIFY checks inside need that.
    void makeSettings(const QString &rememberedLogin = QString())
    {
        QFile cfg(folder->filePath(QStringLiteral("pelmora.cfg")));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        // The file is an ini text packed with qCompress, which puts a four-byte length before the
        // zlib data, so it can't be edited as plain text. The link_register value is the address
        // links() expects a click on label_3 to open; change both together.
        cfg.write(qCompress(QByteArray("[game]\nprojectId=12\nlauncher=game.exe\n"
                                       "link_register=https://account.example/reg?x=1\nfile_list=game.exe\n")));
        cfg.close();
        // The QSettings object is a temporary, and its destruction at the end of the statement
        // writes the value out before Settings is built. With an empty argument the key is not
        // written at all.
        if (!rememberedLogin.isEmpty())
            QSettings(QStringLiteral("Vorlix"), QStringLiteral("Pelmora")).setValue(QStringLiteral("login"), rememberedLogin);
        settings = std::make_unique<Settings>();
        QVERIFY(settings->valid);
    }

    // Opens the store afresh instead of asking the Settings object, so it sees what was really
    // saved. A missing key and an empty login both come back as an empty string.
    static QString storedLogin()
    {
        return QSettings(QStringLiteral("Vorlix"), QStringLiteral("Pelmora")).value(QStringLiteral("login")).toString();
    }

    // Types as a keyboard would, one character at a time, whatever the script.
    static void type(QWidget *widget, const QString &text)
    {
        // QTest::keyClicks passes each character through Latin-1, which has no Cyrillic. Here the
        // key code is 0 and the character travels as the event's text, which is what a line edit
        // inserts and validates.
        for (const QChar ch : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            // sendEvent handles the event before it returns and does not take ownership, so the
            // events can live on the stack and the field is up to date when type() returns.
            QApplication::sendEvent(widget, &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(widget, &release);
        }
    }

    // The folder of the test executable, not the scratch folder, so the file outlives a case
    // unless it is deleted.
    static QString artArchivePath()
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelmora.dat"));
    }

    // A picture of one solid colour as PNG bytes. With a single colour, one pixel is enough to
    // tell which picture was painted at a point.
    static QByteArray png(QSize size, QColor colour)
    {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    // A black PNG of any size in little memory and few bytes: one bit a pixel, every
    // row the same, deflated row by row. What a hostile "pelmora.dat" holds.
    static QByteArray blackPng(QSize size)
    {
        // Frames one PNG chunk: length, type, data, checksum. The length counts the data only,
        // while the checksum covers type and data, so "IEND" with no data gives length 0 and 12
        // bytes in all. QDataStream writes big-endian by default, as PNG requires.
        const auto chunk = [](const char *type, const QByteArray &data) {
            QByteArray bytes;
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << quint32(data.size());
            const QByteArray typed = QByteArray(type) + data;
            // writeRawData adds nothing of its own; streaming the QByteArray with << would put
            // another length in front and break the chunk.
            out.writeRawData(typed.constData(), typed.size());
            out << quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size())));
            return bytes;
        };
        QByteArray header;
        QDataStream out(&header, QIODevice::WriteOnly);
        // After width and height come bit depth 1 and colour type 0, which is greyscale, so a 0
        // bit is black. The remaining zeros are the standard compression and filter methods and no
        // interlacing.
        out << quint32(size.width()) << quint32(size.height()) << quint8(1) << quint8(0) << quint8(0) << quint8(0)
            << quint8(0);

        // One filter byte, then the pixels at eight to a byte, rounded up. A width of 20000 gives
        // 1 + 2500 = 2501 bytes, and a width of 250 gives 1 + 32 = 33.
        const QByteArray row(1 + (size.width() + 7) / 8, '\0'); // filter "none", then black
        // Zeroing matters: zlib takes null allocator fields to mean its own default allocator, and
        // reads them in deflateInit.
        z_stream stream{};
        deflateInit(&stream, Z_BEST_COMPRESSION);
        QByteArray packed;
        char buffer[65536];
        for (int y = 0; y < size.height(); ++y) {
            // The same row buffer is fed again for every line, so memory doesn't grow with the
            // height. The const_cast is only there because zlib declares its input pointer
            // non-const; deflate reads from it and does not write.
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.constData()));
            stream.avail_in = uInt(row.size());
            // Z_FINISH on the last row makes zlib write out what it still holds and end the
            // stream. Before that Z_NO_FLUSH lets it gather rows, which is what makes the result
            // so small.
            const int flush = y + 1 == size.height() ? Z_FINISH : Z_NO_FLUSH;
            // A completely filled output buffer may mean that more is waiting, so deflate is
            // called again. Once it leaves room in the buffer it has taken the whole row, and on
            // the last row it has also ended the stream.
            do {
                stream.next_out = reinterpret_cast<Bytef *>(buffer);
                stream.avail_out = sizeof buffer;
                deflate(&stream, flush);
                // avail_out is the space left over, so the difference is the number of bytes
                // produced by this call. It can be 0, as zlib often just buffers a row.
                packed.append(buffer, int(sizeof buffer - stream.avail_out));
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
        return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
               chunk("IEND", QByteArray());
    }

    // Creates the archive from scratch, replacing an existing one, so a second call within a case
    // leaves none of the earlier entries behind. Entries are stored under the given names, in list
    // order.
    static void writeArchive(const QList<QPair<QString, QByteArray>> &entries)
    {
        QuaZip zip(artArchivePath());
        QVERIFY(zip.open(QuaZip::mdCreate));
        for (const auto &entry : entries) {
            // One QuaZipFile for each entry, closed before the next is opened, since a zip being
            // written can have only one entry open at a time.
            QuaZipFile file(&zip);
            QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)));
            file.write(entry.second);
            file.close();
        }
        // Closing writes the zip's central directory; until then a reader can't find the entries.
        zip.close();
    }

private slots:
    // Runs before every case and every data row. The archive is removed here as well as in
    // cleanup, so that one left by a run that was cut short can't add artwork to a window.
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        folder = std::make_unique<ScratchWorkingDir>();
        QFile::remove(artArchivePath());
    }

    // Runs after failed cases too. The objects go in the reverse of the order they were made.
    // Windows are locals of the cases, so they are already destroyed here and could still use the
    // settings and the folder while closing.
    void cleanup()
    {
        settings.reset();
        folder.reset();
        environment.reset();
        QFile::remove(artArchivePath());
    }

    // The expected form, one row a widget: class, parent's object name, geometry inside that
    // parent, and text. An empty rectangle means that form() doesn't check the geometry.
    void form_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        auto row = [](const char *name, const char *cls, const char *parent, QRect geometry, const QString &text) {
            QTest::newRow(name) << name << cls << parent << geometry << text;
        };
        row("pushButton_start", "QPushButton", "Pelmora", {211, 350, 100, 29}, "");
        row("label_caps", "QLabel", "Pelmora", {27, 177, 76, 15}, "Caps Lock");
        // The text column is not compared for this label, because what it shows depends on the
        // keyboard layout.
        row("label_lang", "MyLabel", "Pelmora", {274, 177, 34, 15}, "");
        row("pushButton_close", "QPushButton", "Pelmora", {0, 58, 32, 27}, "");
        row("label_error", "QLabel", "Pelmora", {31, 67, 278, 106}, "");
        row("pushButton_tamsel", "QPushButton", "Pelmora", {33, 354, 47, 23}, "");
        row("pushButton_vorlix", "QPushButton", "Pelmora", {98, 358, 75, 20}, "");
        row("pushButton_error_close", "QPushButton", "Pelmora", {290, 75, 10, 10}, "");
        row("label_error_head", "QLabel", "Pelmora", {53, 85, 121, 21}, "Ошибка!");
        row("label_loader", "QLabel", "Pelmora", {225, 359, 16, 11}, "");
        row("widget_capcha", "QWidget", "Pelmora", {32, 69, 276, 104}, "");
        row("stackedWidget", "QStackedWidget", "Pelmora", {20, 200, 301, 131}, "");
        row("label_login", "QLabel", "page", {19, 6, 51, 21}, "Логин:");
        row("lineEdit_login", "QLineEdit", "page", {70, 5, 225, 34}, "");
        row("label_3", "MyLabel", "page", {156, 111, 131, 16}, "зарегистрироваться");
        row("label_1", "QLabel", "page", {26, 86, 111, 21}, "запомнить меня");
        row("label_2", "MyLabel", "page", {10, 108, 131, 21}, "восстановить пароль");
        row("lineEdit_pass", "QLineEdit", "page", {70, 51, 225, 34}, "");
        row("label_pass", "QLabel", "page", {9, 58, 60, 16}, "Пароль:");
        row("checkBox", "QCheckBox", "page", {9, 90, 16, 16}, "");
        row("label", "QLabel", "page", {141, 108, 21, 21}, "\\");
        // The negative x is intended to match the form: the label starts 10 pixels left of its
        // page, and the page clips that part.
        row("label_email", "QLabel", "page", {-10, 22, 71, 31}, "Email при регистрации");
        row("lineEdit_binding_pass", "QLineEdit", "page_2", {145, 5, 150, 34}, "");
        row("label_pass_2", "QLabel", "page_2", {4, 58, 131, 21}, "Имя компьютера:");
        row("lineEdit_binding_compname", "QLineEdit", "page_2", {145, 51, 150, 34}, "");
        row("label_login_2", "QLabel", "page_2", {5, 8, 131, 30}, "Одноразовый пароль:");
        row("pushButton_cancel", "QPushButton", "page_2", {10, 100, 100, 29}, "");
        row("pushButton_bind", "QPushButton", "page_2", {190, 100, 100, 29}, "");
        row("label_binding", "QLabel", "Pelmora", {32, 69, 276, 104}, "");
        // The version is expected literally, so a change of the version the window shows has to be
        // made here too.
        row("label_version", "QLabel", "Pelmora", {4, 379, 91, 14}, "1.0.8 (c1305)");
        // The three widgets of the captcha panel are placed by its grid layout, so they have no
        // fixed rectangle to expect. windowMakeUp checks their cells instead.
        row("label_capcha_descr", "QLabel", "widget_capcha", {}, "Введите символы с картинки:");
        row("label_capcha", "QLabel", "widget_capcha", {}, "");
        row("lineEdit_capcha", "QLineEdit", "widget_capcha", {}, "");
    }

    void form()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        makeSettings();
        Pelmora window;
        QWidget *widget = child(window, qPrintable(name));
        // className reports the real class of the object, so a plain QLabel standing where a
        // MyLabel belongs fails here, although child() and casts to QLabel would accept either.
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
        QCOMPARE(widget->parentWidget()->objectName(), parentName);
        if (!geometry.isNull())
            QCOMPARE(widget->geometry(), geometry);
        // A MyLabel is a QLabel too, so the first branch has to exclude it for the second to be
        // reached. The label_lang widget falls through all three branches, and line edits have no
        // branch, so their text column is not checked.
        if (auto *label = qobject_cast<QLabel *>(widget); label && !qobject_cast<MyLabel *>(label))
            QCOMPARE(label->text(), text);
        else if (auto *clickable = qobject_cast<MyLabel *>(widget); clickable && name != "label_lang")
            QCOMPARE(clickable->text(), text);
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            QVERIFY2(button->text().isEmpty(), "picture buttons carry their words in their pictures");
    }

    // The window is only constructed, without initMainWindow, so these are the properties the
    // constructor alone must set up.
    void windowMakeUp()
    {
        makeSettings();
        Pelmora window;
        QCOMPARE(window.objectName(), QStringLiteral("Pelmora"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Пелмора"));
        // Equal minimum and maximum sizes are how a fixed size shows from outside. The loop over
        // the fixed-size widgets below relies on the same.
        QCOMPARE(window.minimumSize(), QSize(572, 450));
        QCOMPARE(window.maximumSize(), QSize(572, 450));
        // As the window is not on show, isVisible is false for its children as well. The panels
        // further down are therefore checked with isHidden, which tells whether the widget itself
        // was hidden.
        QVERIFY(!window.isVisible());
        QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));

        // Fixed sizes, focus, cursors, defaults.
        for (const char *name : {"pushButton_start", "pushButton_close", "pushButton_tamsel", "pushButton_vorlix",
                                 "pushButton_error_close", "pushButton_cancel", "pushButton_bind", "checkBox"})
            QVERIFY2(child(window, name)->focusPolicy() == Qt::NoFocus, name);
        for (const char *name : {"pushButton_start", "pushButton_close", "pushButton_error_close", "label_2", "label_3"})
            QVERIFY2(child(window, name)->cursor().shape() == Qt::PointingHandCursor, name);
        // Qt makes push buttons inside a QDialog auto-default unless told otherwise, and Enter
        // could then press one of them.
        for (const char *name : {"pushButton_close", "pushButton_tamsel", "pushButton_vorlix", "pushButton_error_close"})
            QVERIFY2(!child<QPushButton>(window, name)->autoDefault(), name);
        for (const char *name : {"pushButton_start", "label_caps", "label_lang", "label_error", "label_loader",
                                 "widget_capcha", "label_capcha", "lineEdit_login", "lineEdit_pass",
                                 "lineEdit_binding_pass", "lineEdit_binding_compname", "label_binding"}) {
            QWidget *widget = child(window, name);
            QVERIFY2(widget->minimumSize() == widget->maximumSize(), name);
        }
        QCOMPARE(child(window, "label_capcha")->maximumSize(), QSize(120, 60));
        QCOMPARE(child(window, "lineEdit_capcha")->maximumHeight(), 34);
        QCOMPARE(child<QLineEdit>(window, "lineEdit_pass")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QCheckBox>(window, "checkBox")->iconSize(), QSize(11, 11));
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->currentIndex(), 0);
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->widget(1)->objectName(), QStringLiteral("page_2"));
        QVERIFY(child<QLabel>(window, "label_error")->wordWrap());

        // The captcha panel's grid.
        auto *grid = qobject_cast<QGridLayout *>(child(window, "widget_capcha")->layout());
        QVERIFY(grid);
        QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
        QCOMPARE(grid->verticalSpacing(), 3);
        QCOMPARE(grid->horizontalSpacing(), 6);
        QCOMPARE(grid->contentsMargins().bottom(), 14);
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(grid->indexOf(child(window, "label_capcha")), &row, &column, &rowSpan, &columnSpan);
        // Row 0, column 0, spanning five rows and one column: the picture stands left of
        // everything else. For the description and the field only row and column are compared, not
        // their spans.
        QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({0, 0, 5, 1}));
        grid->getItemPosition(grid->indexOf(child(window, "lineEdit_capcha")), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QList<int>({row, column}), QList<int>({3, 2}));
        grid->getItemPosition(grid->indexOf(child(window, "label_capcha_descr")), &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(QList<int>({row, column}), QList<int>({1, 2}));

        // Hidden at construction: the panels, the loader, the error panel.
        for (const char *name : {"label_loader", "widget_capcha", "label_binding", "label_error", "label_error_head",
                                 "pushButton_error_close"})
            QVERIFY2(child(window, name)->isHidden(), name);
        QVERIFY(child<QLabel>(window, "label_loader")->movie());
        // isValid is false when the animation can't be found or read, so this covers the embedded
        // file and the image format support as well as the setMovie call.
        QVERIFY(child<QLabel>(window, "label_loader")->movie()->isValid());
    }

    // Qt keeps child widgets in stacking order, and raise and lower move them within children(),
    // so the list can be read as the drawing order. Only named direct children are compared;
    // widgets on the pages belong to those pages.
    void stackingAndTabOrder()
    {
        makeSettings();
        Pelmora window;
        QStringList order;
        for (QObject *object : window.children())
            if (object->isWidgetType() && !object->objectName().isEmpty())
                order << object->objectName();
        // Bottom to top. The error panel's heading and close button lie inside the panel
        // and stay above it, so they can be seen and clicked.
        QCOMPARE(order, QStringList({"pushButton_start", "label_caps", "label_lang", "pushButton_close",
                                     "pushButton_tamsel", "pushButton_vorlix", "label_loader", "stackedWidget",
                                     "widget_capcha", "label_binding", "label_error", "label_error_head",
                                     "pushButton_error_close", "label_version"}));
        // The five never take focus, so only their places in the focus chain can be checked.
        const QStringList five = {"pushButton_start", "pushButton_close", "pushButton_tamsel", "pushButton_vorlix",
                                  "pushButton_error_close"};
        QStringList tabs;
        // The focus chain is a ring that runs through all widgets of the window, whatever their
        // focus policy. The walk ends when it is back at the window, and the do-while is needed
        // because it also starts there. Only the relative order of the five counts; others may
        // stand between them.
        QWidget *w = &window;
        do {
            if (five.contains(w->objectName()))
                tabs << w->objectName();
            w = w->nextInFocusChain();
        } while (w != &window);
        QCOMPARE(tabs, five);
    }

    // Among style rules of equal weight the last one wins, so order is behaviour: a pressed button
    // is usually hovered too, and shows its pressed picture only if that rule comes after the
    // hover rule.
    void styleSheetRulesInOrder()
    {
        makeSettings();
        Pelmora window;
        const QString sheet = window.styleSheet();
        // Where a plain rule has state variants its selector ends in a brace, so that
        // "QPushButton#pushButton_start {" can't match the :hover rule. A new rule has to be
        // entered at its place in the sheet.
        const QStringList selectors = {
            "QLabel {", "QLabel#label_login, QLabel#label_pass", "QLineEdit#lineEdit_capcha", "QLabel#label_caps",
            "QLabel#label_lang", "QLabel#label_version", "QLabel#label_email", "QLabel#label_capcha_descr",
            "QLabel#label_capcha", "QWidget#widget_capcha", "QWidget#label_binding", "QLabel#label_error {",
            "QLabel#label_error_head", "QLabel#label_1, QLabel#label_2, QLabel#label_3", "QPushButton {",
            "QPushButton#pushButton_start {", "QPushButton#pushButton_start:hover",
            "QPushButton#pushButton_start:pressed", "QPushButton#pushButton_start:disabled",
            "QPushButton#pushButton_close {", "QPushButton#pushButton_close:hover", "QPushButton#pushButton_tamsel",
            "QPushButton#pushButton_vorlix", "QPushButton#pushButton_error_close", "QPushButton#pushButton_bind {",
            "QPushButton#pushButton_bind:hover", "QPushButton#pushButton_bind:pressed",
            "QPushButton#pushButton_cancel {", "QPushButton#pushButton_cancel:hover",
            "QPushButton#pushButton_cancel:pressed", "QLineEdit {", "QCheckBox::indicator {",
            "QCheckBox::indicator:!checked", "QCheckBox::indicator:checked"};
        int at = 0;
        for (const QString &selector : selectors) {
            const int found = sheet.indexOf(selector, at);
            QVERIFY2(found >= 0, qPrintable("missing or out of order: " + selector));
            // The next search starts behind this match, which turns a series of plain lookups into
            // a check of the order.
            at = found + selector.size();
        }
        // Every picture the sheet names is embedded.
        const QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
        int pictures = 0;
        for (auto match = url.globalMatch(sheet); match.hasNext(); ++pictures) {
            const QString name = match.next().captured(1);
            QVERIFY2(!QImage(name).isNull(), qPrintable(name + " is not embedded"));
        }
        // Counts uses, not different files: a picture named by two rules counts twice. The fixed
        // number also catches a pattern that no longer matches anything, in which case the loop
        // would pass without a single check.
        QCOMPARE(pictures, 24);
    }

    // The last row shows that a ticked box with an empty login field still leaves nothing
    // remembered.
    void rememberedLogin_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("keepTicked");
        QTest::addColumn<QString>("afterwards");
        QTest::newRow("remembered, kept") << "player" << true << "player";
        QTest::newRow("remembered, unticked") << "player" << false << "";
        QTest::newRow("none, ticked") << "" << true << "";
    }

    // The remembered login fills the field and ticks the box; what stays remembered
    // is decided when the window goes away.
    void rememberedLogin()
    {
        QFETCH(QString, stored);
        QFETCH(bool, keepTicked);
        QFETCH(QString, afterwards);
        makeSettings(stored);
        {
            // The window lives in its own block because the login is saved or dropped at its
            // destruction; storedLogin must be read after the closing brace.
            Pelmora window;
            window.initMainWindow();
            QCOMPARE(child<QLineEdit>(window, "lineEdit_login")->text(), stored);
            QCOMPARE(child<QCheckBox>(window, "checkBox")->isChecked(), !stored.isEmpty());
            // With the login already filled in, the password is the next thing to type and gets
            // the focus. Without one, no widget of the window has it.
            QCOMPARE(window.focusWidget(),
                     stored.isEmpty() ? nullptr : child(window, "lineEdit_pass"));
            child<QCheckBox>(window, "checkBox")->setChecked(keepTicked);
        }
        QCOMPARE(storedLogin(), afterwards);
    }

    // "запомнить меня" is a plain label: clicking it leaves the box alone.
    void rememberLabelIsNotTheBox()
    {
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        QTest::mouseClick(child(window, "label_1"), Qt::LeftButton);
        QVERIFY(!child<QCheckBox>(window, "checkBox")->isChecked());
    }

    void enterClicksStartAfterItsAnimation_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("login") << "lineEdit_login";
        QTest::newRow("password") << "lineEdit_pass";
        QTest::newRow("captcha") << "lineEdit_capcha";
    }

    // Enter in each of the fields must press the start button through its animation, and must not
    // end the dialog.
    void enterClicksStartAfterItsAnimation()
    {
        QFETCH(QString, field);
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        // The captcha field can take the focus only while its panel is shown. The other two rows
        // show the panel as well, which does no harm there.
        child(window, "widget_capcha")->show();
        auto *start = child<QPushButton>(window, "pushButton_start");
        QSignalSpy clicked(start, &QPushButton::clicked);
        QSignalSpy finished(&window, &QDialog::finished);
        QWidget *edit = child(window, qPrintable(field));
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
        // The animated click shows the button pressed first and clicks when it ends.
        QVERIFY(start->isDown());
        QCOMPARE(clicked.count(), 0);
        // The click comes from a timer once the animation ends, so it has to be waited for;
        // QTRY_COMPARE runs the event loop meanwhile.
        QTRY_COMPARE(clicked.count(), 1);
        QVERIFY(window.isVisible());
        QCOMPARE(finished.count(), 0);
    }

    void keysNeverCloseTheWindow_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("escape") << int(Qt::Key_Escape);
        QTest::newRow("enter on the window") << int(Qt::Key_Enter);
        QTest::newRow("return on the window") << int(Qt::Key_Return);
    }

    void keysNeverCloseTheWindow()
    {
        QFETCH(int, key);
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        QSignalSpy finished(&window, &QDialog::finished);
        QSignalSpy clicked(child<QPushButton>(window, "pushButton_start"), &QPushButton::clicked);
        QTest::keyClick(&window, Qt::Key(key));
        // Escape is tried in a field too, since keys a line edit doesn't use pass on to the
        // dialog. Enter and Return in a field do click the start button, so those rows type a
        // harmless letter there instead.
        QTest::keyClick(child(window, "lineEdit_login"), Qt::Key(key == Qt::Key_Escape ? key : Qt::Key_A));
        // An animated click would arrive only after a short delay, so checking at once could miss
        // it.
        QTest::qWait(300);
        QVERIFY(window.isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(clicked.count(), 0);
    }

    // Typing the login drops the error panel and a shown captcha; typing the password
    // only the error panel.
    void typingHidesPanels_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("captchaStays");
        QTest::newRow("login") << "lineEdit_login" << false;
        QTest::newRow("password") << "lineEdit_pass" << true;
    }

    void typingHidesPanels()
    {
        QFETCH(QString, field);
        QFETCH(bool, captchaStays);
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        // The slot is called by name, so it need not be public, and with the second argument left
        // to its default. Being in the same thread, the call is finished when it returns.
        QMetaObject::invokeMethod(&window, "slotShowError", Q_ARG(QString, "Пользователь заблокирован"));
        QVERIFY(child(window, "label_error")->isVisible());
        QVERIFY(child(window, "label_error_head")->isVisible());
        QVERIFY(child(window, "pushButton_error_close")->isVisible());
        // A captcha on show (the error panel hides it when it opens, so it comes after).
        child(window, "widget_capcha")->show();
        // A real picture is put in so that its removal can be told apart from a label that never
        // had one.
        QPixmap picture(120, 60);
        picture.fill(Qt::darkCyan);
        child<QLabel>(window, "label_capcha")->setPixmap(picture);

        type(child(window, qPrintable(field)), QStringLiteral("x"));
        QVERIFY(child(window, "label_error")->isHidden());
        QVERIFY(child(window, "label_error_head")->isHidden());
        QVERIFY(child(window, "pushButton_error_close")->isHidden());
        QVERIFY(child<QLabel>(window, "label_error")->text().isEmpty());
        QCOMPARE(child(window, "widget_capcha")->isVisible(), captchaStays);
        // A captcha belongs to a login, so hiding the panel also has to drop its picture. For the
        // password row both the panel and the picture must remain.
        QCOMPARE(child<QLabel>(window, "label_capcha")->pixmap(Qt::ReturnByValue).isNull(), !captchaStays);
    }

    void errorPanel()
    {
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        auto *password = child<QLineEdit>(window, "lineEdit_pass");
        password->setText(QStringLiteral("secret"));
        child(window, "widget_capcha")->show();
        child(window, "lineEdit_login")->setFocus();

        // With true as the second argument the focus stays where it is, here in the login field.
        // Left to its default, as in the next call, it moves to the password and selects it, so
        // that typing replaces the old one.
        QMetaObject::invokeMethod(&window, "slotShowError", Q_ARG(QString, "Ошибка связи"), Q_ARG(bool, true));
        QVERIFY(child(window, "widget_capcha")->isHidden());
        QCOMPARE(child<QLabel>(window, "label_error")->text(), QStringLiteral("Ошибка связи"));
        // QWidget::focusWidget gives the window's own focus child even when the window isn't
        // active, so the check doesn't depend on activation.
        QCOMPARE(window.focusWidget(), child(window, "lineEdit_login"));

        QMetaObject::invokeMethod(&window, "slotShowError", Q_ARG(QString, "Ошибка"));
        QCOMPARE(window.focusWidget(), password);
        QCOMPARE(password->selectedText(), QStringLiteral("secret"));

        // The panel's own close button hides it.
        QTest::mouseClick(child(window, "pushButton_error_close"), Qt::LeftButton);
        QVERIFY(child(window, "label_error")->isHidden());
        QVERIFY(child(window, "label_error_head")->isHidden());
    }

    void computerNameValidator_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("accepted");
        QTest::newRow("latin, digits, space, dash, underscore") << "Home-PC_2 x" << "Home-PC_2 x";
        // In Unicode both cases of ё lie outside the run from А to я, so a character range alone
        // would not accept them.
        QTest::newRow("cyrillic with ё, both cases") << "Ёлка-Дом ёж" << "Ёлка-Дом ёж";
        QTest::newRow("a dot is refused") << "home.pc" << "homepc";
        // Fifty characters fit. As typing goes one by one, the 51st is refused and the first fifty
        // stay.
        QTest::newRow("51st character is refused") << QString(51, 'a') << QString(50, 'a');
        QTest::newRow("other punctuation") << "pc#1/2" << "pc12";
    }

    void computerNameValidator()
    {
        QFETCH(QString, typed);
        QFETCH(QString, accepted);
        makeSettings();
        Pelmora window;
        auto *field = child<QLineEdit>(window, "lineEdit_binding_compname");
        QVERIFY(qobject_cast<const QRegularExpressionValidator *>(field->validator()));
        // setText would bypass the validator, and inserting the whole text at once would have it
        // refused as a whole. Typed singly, only the bad characters are lost: "home.pc" becomes
        // "homepc".
        type(field, typed);
        QCOMPARE(field->text(), accepted);
    }

    // Puts the window by hand into the state of a binding request, with an error on top, and
    // checks that Cancel undoes every part of it: page, start button, message, error panel and
    // both fields.
    void bindingPageCancel()
    {
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        auto *stack = child<QStackedWidget>(window, "stackedWidget");
        stack->setCurrentIndex(1);
        child(window, "pushButton_start")->hide();
        child(window, "label_binding")->show();
        child<QLineEdit>(window, "lineEdit_binding_pass")->setText("123456");
        child<QLineEdit>(window, "lineEdit_binding_compname")->setText("дом");
        QMetaObject::invokeMethod(&window, "slotShowError", Q_ARG(QString, "x"), Q_ARG(bool, true));

        QTest::mouseClick(child(window, "pushButton_cancel"), Qt::LeftButton);
        QCOMPARE(stack->currentIndex(), 0);
        QVERIFY(child(window, "pushButton_start")->isVisible());
        QVERIFY(child(window, "label_binding")->isHidden());
        QVERIFY(child(window, "label_error")->isHidden());
        QVERIFY(child<QLineEdit>(window, "lineEdit_binding_pass")->text().isEmpty());
        QVERIFY(child<QLineEdit>(window, "lineEdit_binding_compname")->text().isEmpty());
    }

    void links()
    {
        // Set before Settings and the window are built, so the addresses are there whichever of
        // them reads the variables.
        qputenv("PELMORA_ACCOUNT_SITE_URL", "https://account.test/");
        qputenv("PELMORA_SERVICE_SITE_URL", "https://service.test/");
        qputenv("PELMORA_COMPANY_SITE_URL", "https://company.test/");
        makeSettings();
        LinkCatcher catcher;
        // Sends https links to the catcher instead of a real browser. Qt keeps only a pointer to
        // it, so the handler must be unregistered before the catcher goes.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        {
            Pelmora window;
            window.initMainWindow();
            QTest::mouseClick(child(window, "label_2"), Qt::LeftButton);
            QTest::mouseClick(child(window, "label_3"), Qt::LeftButton);
            QTest::mouseClick(child(window, "pushButton_vorlix"), Qt::LeftButton);
            QTest::mouseClick(child(window, "pushButton_tamsel"), Qt::LeftButton);
            QMetaObject::invokeMethod(&window, "slotShowError",
                                      Q_ARG(QString, "Сбой <a href=\"https://account.test/help/block.php\">?</a>"));
            // Emits the label's signal directly, which checks the connection without having to hit
            // the link's text. errorPanelLinks uses a real click.
            emit child<QLabel>(window, "label_error")->linkActivated("https://account.test/help/block.php");
        }
        // The handler and the variables are undone before the comparison, because a failing
        // QCOMPARE returns at once and would leave them to the following cases.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        qunsetenv("PELMORA_ACCOUNT_SITE_URL");
        qunsetenv("PELMORA_SERVICE_SITE_URL");
        qunsetenv("PELMORA_COMPANY_SITE_URL");
        // The order is that of the clicks. The second address is the link_register value of the
        // configuration and not one built from the site variables; the first adds a page to the
        // account site.
        QCOMPARE(catcher.opened,
                 QList<QUrl>({QUrl("https://account.test/forgotpwd.php"), QUrl("https://account.example/reg?x=1"),
                              QUrl("https://service.test/"), QUrl("https://company.test/"),
                              QUrl("https://account.test/help/block.php")}));
    }

    // The desktop opens what it is given with whatever handles it: a local program or
    // share, a protocol handler. A link of the error panel (the server's text) opens
    // only when it is a web page; anything else is left alone, and logged.
    void errorPanelLinks_data()
    {
        // The address is written as the server would send it, and the second column is what must
        // reach the desktop; an empty QUrl means nothing may.
        QTest::addColumn<QString>("href");
        QTest::addColumn<QUrl>("opened");
        QTest::newRow("http") << "http://account.test/help/block.php" << QUrl("http://account.test/help/block.php");
        QTest::newRow("https") << "https://account.test/help?a=1&b=2" << QUrl("https://account.test/help?a=1&b=2");
        // QUrl lower-cases the scheme when it parses, so the expected address is in lower case
        // although the link is not.
        QTest::newRow("https in capitals") << "HTTPS://account.test/" << QUrl("https://account.test/");
        QTest::newRow("file") << "file:///tmp/payload.desktop" << QUrl();
        QTest::newRow("file in mixed case") << "FiLe:///tmp/payload.desktop" << QUrl();
        QTest::newRow("file on a share") << "file://attacker.test/share/setup.exe" << QUrl();
        QTest::newRow("ms-msdt") << "ms-msdt:/id PCWDiagnostic /skip force /param x" << QUrl();
        QTest::newRow("ms-msdt in mixed case") << "MS-MsDt:/id PCWDiagnostic" << QUrl();
        QTest::newRow("search-ms") << "search-ms:query=setup&crumb=location:\\\\attacker.test\\share" << QUrl();
        QTest::newRow("javascript") << "javascript:alert(1)" << QUrl();
        QTest::newRow("javascript in mixed case") << "JavaScript:alert(1)" << QUrl();
        QTest::newRow("relative") << "payload.desktop" << QUrl();
        QTest::newRow("absolute path") << "/tmp/payload.desktop" << QUrl();
        QTest::newRow("UNC-like") << "\\\\attacker.test\\share\\setup.exe" << QUrl();
        QTest::newRow("network path") << "//attacker.test/share/setup.exe" << QUrl();
        QTest::newRow("data") << "data:text/html;base64,PGI+eDwvYj4=" << QUrl();
        // Its scheme is a web one but the host is empty, so a check of the scheme alone would let
        // it pass.
        QTest::newRow("web scheme without a host") << "http:///tmp/payload.desktop" << QUrl();
    }

    void errorPanelLinks()
    {
        QFETCH(QString, href);
        QFETCH(QUrl, opened);
        makeSettings();
        LinkCatcher catcher;
        // All schemes of the table are caught, including the empty one of relative links, so that
        // whatever the window opens lands in the catcher and not on the machine running the test.
        const QStringList schemes = {"http", "https", "file", "ms-msdt", "search-ms", "javascript", "data", ""};
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        // A guard, because the checks below may return early. It is declared after the catcher and
        // the list, so it runs while both still exist.
        const auto unset = qScopeGuard([&] {
            for (const QString &scheme : schemes)
                QDesktopServices::unsetUrlHandler(scheme);
        });
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The link fills the panel's first lines, so a click inside them lands on it.
        QMetaObject::invokeMethod(&window, "slotShowError",
                                  Q_ARG(QString, QStringLiteral("<a href=\"%1\">%2</a>")
                                                     .arg(href.toHtmlEscaped(), QStringLiteral("подробнее ").repeated(12))));
        auto *label = child<QLabel>(window, "label_error");
        // In a plain text label the markup would be shown as it is, with no link to click.
        QVERIFY(label->textFormat() != Qt::PlainText);
        QSignalSpy activated(label, &QLabel::linkActivated);
        // The log is shared by the rows, so only what is added after this point is searched.
        const qint64 mark = LogFile::size();
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(60, 45));
        // Proves that the click hit the link. Without this, a click that missed would look just
        // like a link rightly refused.
        QCOMPARE(activated.count(), 1);
        // The address must arrive as it was before escaping: an ampersand was written as an entity
        // in the markup, and the label's parser turns it back.
        QCOMPARE(activated.first().first().toString(), href);
        QCOMPARE(catcher.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{opened});
        // Works both ways: a refused link must leave a log line, and an opened one must not.
        QCOMPARE(LogFile::text(mark).contains(QStringLiteral("Link not opened")), opened.isEmpty());
    }

    void placedRightOfTheScreenCentre()
    {
        makeSettings();
        Pelmora window;
        window.initMainWindow();
        QVERIFY(window.isVisible());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Integer halves of the edges: in an area 800 wide, from 0 to 799, the centre is 399, and
        // the window's centre belongs at 495.
        const QPoint centre((area.left() + area.right()) / 2, (area.top() + area.bottom()) / 2);
        QCOMPARE(window.frameGeometry().center(), centre + QPoint(96, 0));

        auto *login = child<QLineEdit>(window, "lineEdit_login");
        login->setText("someone");
        // Called a second time, with true, on a window already in use: the login is cleared and
        // its field gets the focus.
        window.initMainWindow(true);
        QVERIFY(login->text().isEmpty());
        QCOMPARE(window.focusWidget(), login);
    }

    // The game project's art and logo are painted over the window's own picture once,
    // at construction; without the archive the picture stays as it is.
    void backgroundComposition()
    {
        makeSettings();
        // init has removed the archive, so this is the window's own picture, the base for the
        // comparisons below.
        const QImage plain = Pelmora().composedBackground();
        QCOMPARE(plain.size(), QSize(572, 450));

        // The art is 250 wide and is expected from x = 322 to 571, up to the right edge of the 572
        // pixels. The 40 by 20 logo is expected from (53, 73) to (92, 92).
        writeArchive({{"art.png", png(QSize(250, 450), QColor(255, 0, 0))},
                      {"logo.png", png(QSize(40, 20), QColor(0, 0, 255))}});
        const QImage composed = Pelmora().composedBackground();
        // Two opposite corners inside each picture are tested, then a point just outside, so a
        // shift by a single pixel is noticed.
        QCOMPARE(composed.pixel(322, 0), qRgb(255, 0, 0));
        QCOMPARE(composed.pixel(571, 449), qRgb(255, 0, 0));
        QCOMPARE(composed.pixel(53, 73), qRgb(0, 0, 255));
        QCOMPARE(composed.pixel(92, 92), qRgb(0, 0, 255));
        QCOMPARE(composed.pixel(93, 93), plain.pixel(93, 93));
        QCOMPARE(composed.pixel(321, 200), plain.pixel(321, 200));

        // A damaged entry paints nothing.
        writeArchive({{"art.png", "not a picture"}});
        // The new archive holds only the damaged entry and no logo, so the whole picture must
        // equal the plain one.
        QCOMPARE(Pelmora().composedBackground(), plain);
    }

    // Pictures beyond any use in the window are refused by their header, before a pixel
    // is decoded, and paint nothing, as a missing one does; the window is shown all the
    // same.
    void artworkBeyondTheWindow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("painted");
        // The bound itself is still accepted. The next two rows go over it by one, in width and
        // then in height, with the other side small, so each side has to be checked by itself.
        QTest::newRow("at the bound") << QSize(Pelmora::artMaxSide, Pelmora::artMaxSide) << true;
        QTest::newRow("one column more") << QSize(Pelmora::artMaxSide + 1, 450) << false;
        QTest::newRow("one row more") << QSize(250, Pelmora::artMaxSide + 1) << false;
        QTest::newRow("20000 x 20000 in a few kilobytes") << QSize(20000, 20000) << false;
    }

    void artworkBeyondTheWindow()
    {
        QFETCH(QSize, size);
        QFETCH(bool, painted);
        makeSettings();
        const QImage plain = Pelmora().composedBackground();
        const QByteArray picture = blackPng(size);
        // Makes sure that the archive really is small. At 20000 rows of 2501 bytes there are about
        // 50 million bytes to pack, and deflate reaches at most about 1032 to 1, so some 48,500
        // bytes remain, not far below this limit.
        QVERIFY(picture.size() < 64 * 1024);
        writeArchive({{"art.png", picture}, {"logo.png", picture}});

        // The plain window and the making of the pictures come before this, so that their memory
        // isn't counted as growth.
        QVERIFY(PeakMemory::resetPeak());
        const qint64 before = PeakMemory::resident();
        const qint64 mark = LogFile::size();
        Pelmora window;
        window.initMainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Taken before composedBackground and the comparisons below, which may need memory of
        // their own.
        const qint64 growth = PeakMemory::peak() - before;

        const QImage composed = window.composedBackground();
        // Relies on the window's own picture not being opaque black at these two points; otherwise
        // the refused rows would look painted. The points are the top-left corners of the art and
        // the logo in backgroundComposition.
        QCOMPARE(composed.pixel(322, 0) == qRgb(0, 0, 0), painted);
        QCOMPARE(composed.pixel(53, 73) == qRgb(0, 0, 0), painted);
        if (!painted)
            QCOMPARE(composed, plain);
        const QString log = LogFile::text(mark);
        // One line for each refused picture, the art and the logo, hence 2.
        QCOMPARE(log.count(QStringLiteral("Picture of pelmora.dat not shown:")), painted ? 0 : 2);
        if (!painted) {
            QVERIFY2(log.contains(QStringLiteral("art.png %1 x %2 pixels").arg(size.width()).arg(size.height())),
                     qPrintable(log));
        }
        // Two pictures at the bound cost 2 x 16 MiB decoded; a refused one next to nothing.
        if (PeakMemory::meaningful())
            QVERIFY2(growth < (painted ? 128 : 32) * 1024 * 1024, qPrintable(QString::number(growth)));
    }
};

// Written out in place of Qt's test main macro so that the platform can be set first.
int main(int argc, char *argv[])
{
    // Qt reads this variable when the QApplication is constructed, so setting it any later has no
    // effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestPelmora test;
    // The number of failed cases becomes the exit code, so 0 means that none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pelmora.moc"
