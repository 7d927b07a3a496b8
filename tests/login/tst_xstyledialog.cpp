/*
 * Checks mouse handling by feeding synthetic events to real widgets and reading back the window
 * position or a signal count. The dragging tests each build a fresh Window at (100, 100), push
 * events through send() and compare dialog.pos() straight away, which works because sendEvent()
 * returns only after the event has been handled. The label test uses QTest's own mouse helpers
 * with a signal spy instead. main() picks the platform and creates the application before any
 * widget exists, then hands control to the Qt Test runner.
 */
#include "login/MyLabel.h"
#include "login/XStyleDialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

// The frameless dialog is moved by dragging its own surface with the left button; a
// press that a child takes for itself starts nothing. Mouse events are delivered
// through the application, so a press a child ignores travels up as it would from the
// window system.
class TestXStyleDialog : public QObject {
    Q_OBJECT

    static void send(QWidget *target, QEvent::Type type, QPoint globalPos, Qt::MouseButton button,
                     Qt::MouseButtons buttons)
    {
        // The local position is worked out afresh for each event, because a drag moves the dialog
        // and the same global point then maps to a different local one.
        const QPointF local = target->mapFromGlobal(globalPos);
        QMouseEvent event(type, local, local, QPointF(globalPos), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    // Press on `target`, move by `delta` with the button held, release: the press,
    // move and release go where the window system would send them (the grabbing widget).
    static void drag(QWidget *target, QPoint delta, Qt::MouseButton button = Qt::LeftButton)
    {
        // Taken once, before anything moves, so every later position is relative to the same fixed
        // global point.
        const QPoint start = target->mapToGlobal(QPoint(3, 3));
        send(target, QEvent::MouseButtonPress, start, button, button);
        // A move has no changed button, so the held one appears only in the buttons mask; on
        // release it is the reverse.
        send(target, QEvent::MouseMove, start + delta, Qt::NoButton, button);
        send(target, QEvent::MouseButtonRelease, start + delta, button, Qt::NoButton);
    }

    // The dialog must stay the first member: the child initializers take its address as parent,
    // and that parent deletes them when it is destroyed.
    struct Window {
        XStyleDialog dialog;
        QLabel *plainLabel = new QLabel(QStringLiteral("plain"), &dialog);
        QLineEdit *edit = new QLineEdit(&dialog);
        QPushButton *button = new QPushButton(QStringLiteral("button"), &dialog);
        MyLabel *clickable = new MyLabel(&dialog);

        Window()
        {
            dialog.resize(300, 200);
            plainLabel->setGeometry(10, 10, 80, 20);
            edit->setGeometry(10, 40, 80, 20);
            button->setGeometry(10, 70, 80, 20);
            clickable->setGeometry(10, 100, 80, 20);
            clickable->setText(QStringLiteral("link"));
            // This is the baseline that the expected positions in the dragging tests are counted
            // from.
            dialog.move(100, 100);
            dialog.show();
        }
    };

private slots:
    void frameless()
    {
        XStyleDialog dialog;
        // An exact comparison, so an additional window flag fails the test too.
        QCOMPARE(dialog.windowFlags(), Qt::FramelessWindowHint | Qt::Window);
        QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
    }

    void dragging_data()
    {
        QTest::addColumn<QString>("where");
        // The button is stored as int and cast back in dragging(); column names and types must
        // match the QFETCH lines there.
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("moves");
        QTest::newRow("left on the surface") << "dialog" << int(Qt::LeftButton) << true;
        QTest::newRow("left on a plain label") << "plain" << int(Qt::LeftButton) << true;
        QTest::newRow("right on the surface") << "dialog" << int(Qt::RightButton) << false;
        QTest::newRow("middle on the surface") << "dialog" << int(Qt::MiddleButton) << false;
        QTest::newRow("left on a line edit") << "edit" << int(Qt::LeftButton) << false;
        QTest::newRow("left on a button") << "button" << int(Qt::LeftButton) << false;
        QTest::newRow("left on a clickable label") << "clickable" << int(Qt::LeftButton) << false;
    }

    void dragging()
    {
        QFETCH(QString, where);
        QFETCH(int, button);
        QFETCH(bool, moves);
        Window window;
        // The casts give the unrelated widget pointers a common type. A name that matches no child
        // selects the dialog itself.
        QWidget *target = where == "plain"  ? static_cast<QWidget *>(window.plainLabel)
                          : where == "edit"   ? window.edit
                          : where == "button" ? window.button
                          : where == "clickable" ? static_cast<QWidget *>(window.clickable)
                                               : static_cast<QWidget *>(&window.dialog);
        if (target == &window.dialog) {
            // An empty spot of the surface.
            const QPoint start = window.dialog.mapToGlobal(QPoint(200, 150));
            send(&window.dialog, QEvent::MouseButtonPress, start, Qt::MouseButton(button), Qt::MouseButton(button));
            send(&window.dialog, QEvent::MouseMove, start + QPoint(10, 5), Qt::NoButton, Qt::MouseButton(button));
            send(&window.dialog, QEvent::MouseButtonRelease, start + QPoint(10, 5), Qt::MouseButton(button),
                 Qt::NoButton);
        } else {
            drag(target, QPoint(10, 5), Qt::MouseButton(button));
        }
        // A drag by (10, 5) from (100, 100) ends at (110, 105); a refused one leaves the start
        // position.
        QCOMPARE(window.dialog.pos(), moves ? QPoint(110, 105) : QPoint(100, 100));
    }

    // Moves count from the last position handled, and end with the release.
    void dragFollowsEveryMoveAndStopsOnRelease()
    {
        Window window;
        const QPoint start = window.dialog.mapToGlobal(QPoint(200, 150));
        send(&window.dialog, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        send(&window.dialog, QEvent::MouseMove, start + QPoint(10, 5), Qt::NoButton, Qt::LeftButton);
        // The step from the previous move is (-6, 20), taking the dialog from (110, 105) to (104,
        // 125). Adding the whole offset from the press again would give (114, 130).
        send(&window.dialog, QEvent::MouseMove, start + QPoint(4, 25), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.dialog.pos(), QPoint(104, 125));
        // Released where the last move ended, so the release itself contributes no distance.
        send(&window.dialog, QEvent::MouseButtonRelease, start + QPoint(4, 25), Qt::LeftButton, Qt::NoButton);
        // Without a press on the dialog, a move with the button held does nothing.
        send(&window.dialog, QEvent::MouseMove, start + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(window.dialog.pos(), QPoint(104, 125));
    }

    void clickableLabel_data()
    {
        QTest::addColumn<int>("button");
        QTest::newRow("left") << int(Qt::LeftButton);
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }

    void clickableLabel()
    {
        QFETCH(int, button);
        MyLabel label;
        label.setText(QStringLiteral("восстановить пароль"));
        label.show();
        // The spy has to be connected before the first press, or that signal would be missed.
        QSignalSpy clicked(&label, &MyLabel::clicked);
        QTest::mousePress(&label, Qt::MouseButton(button));
        // The signal comes with the press, whichever button is used; the release below must not
        // add a second one.
        QCOMPARE(clicked.count(), 1);
        QTest::mouseRelease(&label, Qt::MouseButton(button));
        QCOMPARE(clicked.count(), 1);
        // A full click is a press and a release, so it raises the count by one, from 1 to 2.
        QTest::mouseClick(&label, Qt::MouseButton(button));
        QCOMPARE(clicked.count(), 2);
    }
};

int main(int argc, char *argv[])
{
    // Must precede the QApplication constructor, which loads the platform plugin. Offscreen lets
    // the windows be shown without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestXStyleDialog test;
    // The result is nonzero when tests fail, and becomes the exit code of the process.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_xstyledialog.moc"
