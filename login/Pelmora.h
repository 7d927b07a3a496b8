#pragma once

#include "login/PelmoraForm.h"
#include "login/XStyleDialog.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QString>

#include <memory>

class KeyboardLayout;
class QMovie;

// The login window: a fixed 572 x 450 frameless, translucent, draggable window with a
// painted background, a login page and a computer-binding page, an error panel, a
// captcha panel, keyboard layout and Caps Lock indicators, links to the service's web
// pages and a loading animation.
//
// It is built hidden (constructing it collects the hardware information, synchronously)
// and shown by initMainWindow(). Escape and Enter never reach the dialog's own key
// handling, so it neither closes on Escape nor has a default button. Closing it emits
// finished(), on which its owner ends the run. When it goes away it writes the
// remembered login: the one in the configuration when "запомнить меня" is ticked,
// none otherwise.
class Pelmora : public XStyleDialog {
    Q_OBJECT
public:
    static constexpr char backgroundPicture[] = ":/bue_bg_with_lines_full.png";
    static constexpr char loaderAnimation[] = ":loader.gif";
    static constexpr char artArchive[] = "pelmora.dat";
    static constexpr char artEntry[] = "art.png";
    static constexpr char logoEntry[] = "logo.png";
    // The art fills at most the window's right part (250 x 450) and the logo less; a
    // picture twice the window's size for sharp screens still fits. The limit keeps
    // what "pelmora.dat" (it arrives through the update list) may cost each start: a
    // picture at the limit is 16 MiB decoded, where a few kilobytes of PNG can declare
    // 20000 x 20000 pixels and gigabytes. A larger picture is treated as missing.
    static constexpr int artMaxSide = 2048;
    static constexpr char artNotShown[] = "Picture of pelmora.dat not shown:";
    // The captcha panel shows 120 x 60; a service may send a larger picture for sharp
    // screens, but nothing near this. A picture at the limit costs 4 MiB decoded.
    static constexpr int captchaMaxSide = 1024;
    // Links are opened by the desktop, which would as readily run a local program or
    // another registered handler: only web pages are handed to it.
    static constexpr char linkRefused[] = "Link not opened, not a web address:";
    static constexpr char forgotPasswordPage[] = "/forgotpwd.php";
    static constexpr char computerNamePattern[] = "[a-zа-яё0-9 \\-\\_]{1,50}";
    // How far right of the screen's centre the window opens.
    static constexpr int shownRightOfCentre = 96;

    explicit Pelmora(QWidget *parent = nullptr);
    ~Pelmora() override;

    // The background as composed for the window's screen: the window's picture (its
    // "@2x" twin, of ratio 2, on a screen of twice the density) with the game project's
    // art and logo painted over it.
    const QImage &composedBackground() const { return background; }

signals:
    // The sign-in is over: the game was started, or an automatic sign-in had nothing
    // to sign in with. The owner ends the run, as it does on finished().
    void runEnded();

public slots:
    // Signs in with credentials from the client environment (password in MD5 form).
    void tryToLogin(QString login, QString pass);
    // Brings the window to the front, over other applications.
    void activateMainWindow();
    // Shows the window 96 px right of the centre of the primary screen's available
    // area; with `clearLogin` the login field is emptied and focused.
    void initMainWindow(bool clearLogin);
    void initMainWindow();

private slots:
    void on_pushButton_start_clicked();
    void slotGetStatusReply();
    void serverLogin(QString login, QString pass, bool autoLogin, QString bindingCode, QString bindingCompName);
    void serverLogin(QString login, QString pass, bool autoLogin, QString bindingCode);
    void serverLogin(QString login, QString pass, bool autoLogin);
    void serverLogin(QString login, QString pass);
    // Shows the active keyboard layout's language ("Ru", "En") and whether Caps Lock is on.
    void updateLayoutIndicator();
    void on_label_2_clicked();
    void on_label_3_clicked();
    void on_label_lang_clicked();
    void on_pushButton_vorlix_clicked();
    void on_pushButton_tamsel_clicked();
    // The error panel, over the captcha panel; unless `nofocus`, the password field
    // takes the focus with its text selected. `error` may be rich text with links.
    void slotShowError(QString error, bool nofocus);
    void slotShowError(QString error);
    // Hides the error panel; an edit of the login field also drops a shown captcha.
    void slotHideError();
    void getCapchaFinished();
    // Opens a link of the error panel in the desktop's browser.
    void linkActivated(QString url);
    void on_pushButton_bind_clicked();
    // Leaves the binding page for the login page.
    void on_pushButton_cancel_clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void readArtwork();
    // The window's picture for the screen's density with the game's art and logo over it.
    void composeBackground();
    // What an answer's result code asks for.
    void handleAnswer(int code, const QJsonObject &answer);
    void demandCaptcha(const QJsonObject &answer);
    void demandBinding(const QJsonObject &answer);
    void signInSucceeded(const QJsonObject &answer);
    // Starts the game launcher with the game session and project, hands the file
    // report to the client environment and ends the run; on failure says so.
    void launchGame(const QString &gsid, const QString &pid);

    PelmoraForm ui;
    QImage background;
    qreal composedForRatio = 0;
    // The game project's pictures from "pelmora.dat", kept to compose the background
    // again should the window move to a screen of another density.
    QImage art;
    QImage logo;
    std::unique_ptr<QMovie> loader;
    KeyboardLayout *keyboard;

    // The sign-in state.
    QByteArray captchaKey;
    QByteArray sessionId;
    QString autoLoginUser;
    QString autoLoginPass;
    QByteArray hwInfoQuery;
};
