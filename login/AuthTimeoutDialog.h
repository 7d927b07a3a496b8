#pragma once

#include <QLabel>
#include <QString>

class QPushButton;
class QTimer;

// The countdown before an automatic sign-in: a small picture window reading
// "Авторизация <login>" with running dots. After 5 s it hides, asks its parent (the
// login window) to sign in with the credentials it was given, and deletes itself; its
// cancel button instead asks the parent to show the login window with an empty login
// field. It talks to its parent only through queued calls by slot name
// ("tryToLogin(QString,QString)" and "initMainWindow(bool)"), so the parent may be any
// window that has them. It is shown at once and cannot be dragged; keys do nothing.
class AuthTimeoutDialog : public QLabel {
    Q_OBJECT
public:
    static constexpr char facePicture[] = ":/auth_timeout.png";
    static constexpr char basePrefix[] = "Авторизация ";
    static constexpr int countdownMs = 5000;
    static constexpr int dotsPeriodMs = 1000;
    static constexpr int maxDots = 3;

    AuthTimeoutDialog(QWidget *parent, const QString &login, const QString &password);
    ~AuthTimeoutDialog() override;

public slots:
    void continueTryTologin();

private slots:
    void on_pushButton_cancel_clicked();
    void runRuningDots();

private:
    void setupUi();

    QWidget *widget;
    QLabel *label;
    QPushButton *pushButton_cancel;
    QString loginName;
    QString loginPass;
    int dotCount = 0;
    QString baseText;
};
