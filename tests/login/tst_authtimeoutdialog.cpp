#include "login/AuthTimeoutDialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

// Stands in for the login window: the countdown only calls these two slots by name.
class LoginWindowStandIn : public QWidget {
    Q_OBJECT
public:
    QStringList calls;
public slots:
    void tryToLogin(QString login, QString pass) { calls << QStringLiteral("tryToLogin %1 %2").arg(login, pass); }
    void initMainWindow(bool clearLogin) { calls << QStringLiteral("initMainWindow %1").arg(clearLogin); }
};

// The countdown with real timers.
class TestAuthTimeoutDialog : public QObject {
    Q_OBJECT

    static QLabel *line(AuthTimeoutDialog *dialog) { return dialog->findChild<QLabel *>(QStringLiteral("label")); }

private slots:
    void makeUp()
    {
        LoginWindowStandIn parent;
        auto *dialog = new AuthTimeoutDialog(&parent, QStringLiteral("nick"), QStringLiteral("0123"));
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->objectName(), QStringLiteral("AuthTimeoutDialog"));
        QCOMPARE(dialog->size(), QSize(349, 112));
        QCOMPARE(dialog->windowFlags(), Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QVERIFY(dialog->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(dialog->pixmap(Qt::ReturnByValue).size(), QSize(349, 112));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("pushButton_cancel"));
        QVERIFY(cancel);
        QCOMPARE(cancel->size(), QSize(100, 29));
        QCOMPARE(cancel->focusPolicy(), Qt::NoFocus);
        QCOMPARE(dialog->findChild<QWidget *>(QStringLiteral("widget"))->geometry(), QRect(-1, 40, 351, 71));
        delete dialog;
    }

    // The text keeps one width: the base, then one to three dots padded with spaces.
    void runningDotsThenSignIn()
    {
        LoginWindowStandIn parent;
        QPointer<AuthTimeoutDialog> dialog =
            new AuthTimeoutDialog(&parent, QStringLiteral("nick"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        QElapsedTimer clock;
        clock.start();
        const QString base = QStringLiteral("Авторизация nick");
        QCOMPARE(line(dialog)->text(), base + "   ");
        const QStringList expected = {base + ".  ", base + ".. ", base + "...", base + ".  "};
        for (int second = 1; second <= 4; ++second) {
            QTRY_COMPARE_WITH_TIMEOUT(line(dialog)->text(), expected[second - 1], 15000);
            QCOMPARE(line(dialog)->text().size(), 19);
            // The timer may fire up to 5 % early (Qt's coarse timers), never a second early.
            QVERIFY2(clock.elapsed() >= second * 950 - 50, qPrintable(QString::number(clock.elapsed())));
        }
        QVERIFY(parent.calls.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 15000);
        // The sign-in itself never comes early: the player has five whole seconds.
        QVERIFY2(clock.elapsed() >= 4995, qPrintable(QString::number(clock.elapsed())));
        // The call is queued: the dialog's deferred deletion can be delivered first
        // (Windows' event dispatcher does so).
        QTRY_COMPARE(parent.calls, QStringList({"tryToLogin nick 0123456789abcdef0123456789abcdef"}));
    }

    // Cancelled before the 5 s are up, the sign-in never comes. Well before: a busy
    // machine may hold the test half a second or more past any wait.
    void cancelBeforeTheEnd()
    {
        LoginWindowStandIn parent;
        QPointer<AuthTimeoutDialog> dialog = new AuthTimeoutDialog(&parent, QStringLiteral("nick"), QStringLiteral("x"));
        QTest::qWait(2500);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pushButton_cancel")), Qt::LeftButton);
        QVERIFY(dialog->isHidden());
        QTRY_VERIFY(dialog.isNull());
        QTest::qWait(1500);
        QCOMPARE(parent.calls, QStringList({"initMainWindow 1"}));
    }

    void keysDoNothing()
    {
        LoginWindowStandIn parent;
        QPointer<AuthTimeoutDialog> dialog = new AuthTimeoutDialog(&parent, QStringLiteral("nick"), QStringLiteral("x"));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::keyClick(dialog, Qt::Key_Return);
        QTest::qWait(100);
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(parent.calls.isEmpty());
        delete dialog;
    }
};

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestAuthTimeoutDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_authtimeoutdialog.moc"
