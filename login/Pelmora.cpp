/*
 * Runs the sign-in from the painted window to the started game. A button or tryToLogin() leads to
 * serverLogin(), which posts a LoginRequest; slotGetStatusReply() reads the answer and
 * handleAnswer() turns its code into an error, a captcha, the binding page or launchGame().
 * Requests are asynchronous, so what one answer leaves for the next request is kept in captchaKey
 * and sessionId. The constructor must collect hwInfoQuery before a request is made, and the
 * artwork must be read before the background is composed.
 */
#include "login/Pelmora.h"

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "core/Settings.h"
#include "handover/Error.h"
#include "handover/HandOverMessage.h"
#include "handover/ProcessStarter.h"
#include "login/BoundedPicture.h"
#include "login/LoginAnswer.h"
#include "login/LoginRequest.h"
#include "login/LoginTexts.h"
#include "login/MyLabel.h"
#include "login/ServerText.h"
#include "net/RequestLimits.h"
#include "net/UrlReq.h"
#include "platform/KeyboardLayout.h"
#include "resources/EmbeddedPicture.h"
#include "resources/EmbeddedResources.h"
#include "telemetry/GetHwInfo.h"
#include "updater/GetZip.h"
#include "updater/WorkerPool.h"

#include <QCheckBox>
#include <QUrlQuery>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStackedWidget>
#include <QUrl>

namespace {

// A page of a site: the configured address may or may not end in "/", the page
// always starts with one.
QUrl sitePage(QString site, const char *page)
{
    // All trailing slashes go, so "site//" with "/forgotpwd.php" becomes "site/forgotpwd.php" with
    // a single slash between them.
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return QUrl(site + QLatin1String(page));
}

// A web page, the only kind of address the window acts on: a link of the error panel
// (the server's text) would otherwise reach the desktop's opener with a local program,
// a share or a protocol handler, and a captcha address would read local files, or
// block on a pipe, at the server's word. QUrl gives the scheme in lower case.
bool isWebAddress(const QUrl &url)
{
    // The host is checked apart from the scheme because an address such as "http:page" has the
    // right scheme and still names no site.
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

void openLink(const QUrl &url)
{
    // An address that is not configured is passed over quietly; only one that is present and
    // refused gets a log line.
    if (url.isEmpty())
        return;
    if (!isWebAddress(url)) {
        // Encoded, so that the server's text cannot break the log's lines; bounded, as it
        // may be long.
        Log() << Pelmora::linkRefused << QString::fromLatin1(url.toEncoded().left(200));
        return;
    }
    QDesktopServices::openUrl(url);
}

// One picture of the artwork archive; a missing entry, and one that is refused, paint
// nothing.
QImage artworkPicture(GetZip &archive, const char *entry)
{
    const QByteArray data = archive.getFile(QLatin1String(entry));
    // A missing entry returns before the log line below, which is kept for pictures that are there
    // but refused.
    if (data.isEmpty())
        return QImage();
    // Stays invalid unless the reader learns the picture's size, which lets the log tell an
    // oversized picture from data that is no picture.
    QSize declared;
    const QImage picture = BoundedPicture::read(data, Pelmora::artMaxSide, &declared);
    if (picture.isNull()) {
        Log() << Pelmora::artNotShown << entry
              << (declared.isValid() ? QStringLiteral("%1 x %2 pixels, at most %3 a side")
                                           .arg(declared.width())
                                           .arg(declared.height())
                                           .arg(Pelmora::artMaxSide)
                                     : QStringLiteral("not a readable picture"));
    }
    return picture;
}

} // namespace

Pelmora::Pelmora(QWidget *parent) : XStyleDialog(parent)
{
    // Has to come before the pictures are loaded: a ":/" name resolves only once its resources are
    // registered.
    registerEmbeddedResources();
    ui.setupUi(this);

    // Reading comes first, since composeBackground() paints whatever art and logo hold at that
    // moment and would paint nothing from empty ones.
    readArtwork();
    composeBackground();

    Settings *settings = Settings::instance();
    const QString rememberedLogin = settings ? settings->login : QString();
    // The box starts ticked exactly when a login was remembered. The destructor reads it again to
    // decide whether that login is kept.
    ui.checkBox->setChecked(!rememberedLogin.isEmpty());
    slotHideError();
    ui.label_version->setText(AppInfo::version());
    ui.lineEdit_login->setText(rememberedLogin);
    if (!rememberedLogin.isEmpty())
        ui.lineEdit_pass->setFocus();

    // Must exist before updateLayoutIndicator() runs, as that method uses it without a check. The
    // explicit call below fills the indicators before the first change is signalled.
    keyboard = new KeyboardLayout(this);
    connect(keyboard, &KeyboardLayout::layoutChanged, this, &Pelmora::updateLayoutIndicator);
    updateLayoutIndicator();

    // The validator matches the whole text, one to fifty characters. QLineEdit emits returnPressed
    // only for acceptable input, so Enter in an empty name field does nothing, while a click on
    // the bind button reports the missing name.
    ui.lineEdit_binding_compname->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString::fromUtf8(computerNamePattern), QRegularExpression::CaseInsensitiveOption),
        this));

    // Qt's reader marks the frames of the "@2x" twin with their ratio: the label shows
    // them at the animation's logical size.
    loader = std::make_unique<QMovie>(EmbeddedPicture::nameFor(QLatin1String(loaderAnimation), devicePixelRatioF()));
    ui.label_loader->setMovie(loader.get());
    ui.label_loader->hide();
    ui.widget_capcha->hide();
    ui.label_binding->hide();

    // Collected once and copied into each request, so a retry does not repeat the collecting.
    hwInfoQuery = GetHwInfo().collect();

    connect(ui.pushButton_error_close, &QPushButton::clicked, this, &Pelmora::slotHideError);
    connect(ui.pushButton_close, &QPushButton::clicked, this, &QWidget::close);
    // Enter goes through the button instead of calling the slot, so it does nothing while the
    // button is disabled during a request.
    for (QLineEdit *field : {ui.lineEdit_login, ui.lineEdit_pass, ui.lineEdit_capcha})
        connect(field, &QLineEdit::returnPressed, ui.pushButton_start, [this] { ui.pushButton_start->animateClick(); });
    // textEdited reports the user's typing only. The setText() in tryToLogin() therefore does not
    // hide an error.
    for (QLineEdit *field : {ui.lineEdit_login, ui.lineEdit_pass, ui.lineEdit_binding_compname, ui.lineEdit_binding_pass})
        connect(field, &QLineEdit::textEdited, this, &Pelmora::slotHideError);
    connect(ui.label_error, &QLabel::linkActivated, this, &Pelmora::linkActivated);
    for (QLineEdit *field : {ui.lineEdit_binding_compname, ui.lineEdit_binding_pass})
        connect(field, &QLineEdit::returnPressed, ui.pushButton_bind, [this] { ui.pushButton_bind->animateClick(); });
    // Installed last, because the filter may call updateLayoutIndicator(), which needs both the
    // form and the keyboard object.
    installEventFilter(this);
}

Pelmora::~Pelmora()
{
    // The movie is not a child of the label that shows it: detach it before it goes.
    ui.label_loader->setMovie(nullptr);
    // The login field is not read here. signInSucceeded() has already stored an accepted login, so
    // a name typed without success leaves the remembered one as it was, and an unticked box clears
    // it.
    if (Settings *settings = Settings::instance()) {
        if (!ui.checkBox->isChecked())
            settings->login.clear();
        settings->save();
    }
}

void Pelmora::readArtwork()
{
    GetZip archive(AppInfo::appFilePath(QLatin1String(artArchive)));
    // A missing archive or entry gives an empty picture, which paints nothing.
    art = artworkPicture(archive, artEntry);
    // Uses the same open archive as the art; each picture may be missing without affecting the
    // other.
    logo = artworkPicture(archive, logoEntry);
}

void Pelmora::composeBackground()
{
    // Recorded so that paintEvent() can tell when the screen's density has changed; without it the
    // comparison there would hold no meaning and the picture could not be kept between paints.
    composedForRatio = devicePixelRatioF();
    // Premultiplied ARGB keeps the transparency the translucent window needs and is a format
    // QPainter draws onto efficiently.
    background = EmbeddedPicture::image(QLatin1String(backgroundPicture), composedForRatio)
                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The painter works in the picture's logical pixels whatever its scale, so the
    // game's pictures land on the same places of the window over either.
    QPainter painter(&background);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The window is 572 wide and the art at most 250, so 572 - 250 = 322 sets the art against the
    // right edge.
    painter.drawImage(QPoint(322, 0), art);
    painter.drawImage(QPoint(53, 73), logo);
}

void Pelmora::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    // Moved to a screen of another density: the picture drawn for it.
    if (devicePixelRatioF() != composedForRatio)
        composeBackground();
    QPainter painter(this);
    // Drawing into rect() scales the picture to the window, so a picture of ratio 2 covers the
    // same area as the plain one.
    painter.drawImage(rect(), background);
}

bool Pelmora::eventFilter(QObject *watched, QEvent *event)
{
    // The filter is installed on the window itself; events of other objects go to the base class
    // unchanged.
    if (watched != this)
        return XStyleDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyboardLayoutChange:
        updateLayoutIndicator();
        return true;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_CapsLock)
            updateLayoutIndicator();
        // Every key that comes up to the window stops here: Escape must not close it
        // and Enter must not press a default button.
        return true;
    default:
        return XStyleDialog::eventFilter(watched, event);
    }
}

void Pelmora::updateLayoutIndicator()
{
    // For "RU" the text is lowered to "ru" and then built as "R" + "u". An empty language gives an
    // empty label, as left() and mid() accept empty text.
    const QString language = keyboard->language().trimmed().toLower();
    ui.label_lang->setText(language.left(1).toUpper() + language.mid(1));
    ui.label_caps->setVisible(keyboard->capsLock());
}

void Pelmora::slotShowError(QString error, bool nofocus)
{
    // With the captcha panel hidden, on_pushButton_start_clicked() no longer insists on captcha
    // text, so the user can try again straight away.
    ui.widget_capcha->hide();
    ServerText::show(ui.label_error, error);
    ui.label_error->show();
    ui.label_error_head->show();
    ui.pushButton_error_close->show();
    // Callers that pass `nofocus` place the focus themselves, as the binding page does with its
    // own fields.
    if (!nofocus) {
        ui.lineEdit_pass->setFocus();
        ui.lineEdit_pass->selectAll();
    }
}

void Pelmora::slotShowError(QString error)
{
    slotShowError(error, false);
}

void Pelmora::slotHideError()
{
    // Several signals and direct calls lead here, and sender() tells them apart. Called from
    // getCapchaFinished() it is still the request, and in the constructor it is null, so neither
    // drops the captcha.
    if (sender() == ui.lineEdit_login) {
        ui.widget_capcha->hide();
        ui.label_capcha->setPixmap(QPixmap());
    }
    ui.label_error->clear();
    ui.pushButton_error_close->hide();
    ui.label_error_head->hide();
    ui.label_error->hide();
}

void Pelmora::initMainWindow(bool clearLogin)
{
    // Shown before it is measured, because a window's frame is known only once it is on the
    // screen.
    show();
    QRect frame = frameGeometry();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect's right() is left + width - 1. For an area of 1920 x 1040 at the origin the centre is
    // (959, 519), a 572 x 450 frame gets its corner at (674, 295), and the shift of 96 below makes
    // that (770, 295).
    frame.moveCenter(QPoint((area.left() + area.right()) / 2, (area.top() + area.bottom()) / 2));
    move(frame.topLeft() + QPoint(shownRightOfCentre, 0));
    if (clearLogin) {
        ui.lineEdit_login->clear();
        ui.lineEdit_login->setFocus();
    }
}

void Pelmora::initMainWindow()
{
    initMainWindow(false);
}

void Pelmora::activateMainWindow()
{
    // Raising alone is refused to a background program by most desktops; a window
    // that is shown anew comes up on top.
    hide();
    showMinimized();
    // Sets the whole state instead of adding a flag, which drops the minimised state set just
    // before.
    setWindowState(Qt::WindowActive);
    showNormal();
    // Where no window manager restacks a window that is mapped again, ask for the top
    // of the stack and the keyboard directly.
    raise();
    activateWindow();
}

void Pelmora::on_label_2_clicked()
{
    openLink(sitePage(ServiceConfig::accountSiteUrl(), forgotPasswordPage));
}

void Pelmora::on_label_3_clicked()
{
    // Without settings there is no registration address, and the click does nothing.
    if (Settings *settings = Settings::instance())
        openLink(QUrl(settings->linkRegister));
}

void Pelmora::on_label_lang_clicked()
{
    keyboard->selectNext();
}

void Pelmora::on_pushButton_vorlix_clicked()
{
    openLink(QUrl(ServiceConfig::serviceSiteUrl()));
}

void Pelmora::on_pushButton_tamsel_clicked()
{
    openLink(QUrl(ServiceConfig::companySiteUrl()));
}

void Pelmora::linkActivated(QString url)
{
    openLink(QUrl(url));
}

void Pelmora::on_pushButton_cancel_clicked()
{
    // Undoes what demandBinding() changed: the page, the start button and the binding label.
    // sessionId is kept, but LoginRequest uses it only in a binding, so the next plain sign-in
    // sends login and password.
    ui.lineEdit_binding_pass->clear();
    ui.lineEdit_binding_compname->clear();
    ui.stackedWidget->setCurrentIndex(0);
    ui.pushButton_start->show();
    ui.label_binding->hide();
    slotHideError();
}

// ---------------------------------------------------------------------------------
// The sign-in exchange.

namespace {

// Only digits go onto the game's command line: the whole text must match, so a final
// line break (which "$" would let through) is refused too.
bool isNumber(const QString &text)
{
    // At least one digit is required, so an empty text is no number.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    return pattern.match(text).hasMatch();
}

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

void Pelmora::on_pushButton_start_clicked()
{
    if (!ui.pushButton_start->isEnabled())
        return;
    const QString login = ui.lineEdit_login->text();
    const QString password = ui.lineEdit_pass->text();
    if (login.isEmpty())
        return slotShowError(text(LoginTexts::noLogin));
    if (password.isEmpty())
        return slotShowError(text(LoginTexts::noPassword));
    // Shorter entries are answered here with the message for wrong credentials and cost no
    // request: "ab" is refused, "abc" is sent.
    if (login.size() < 3 || password.size() < 3)
        return slotShowError(text(LoginTexts::wrongCredentials));
    // A shown captcha must be filled in first. Spaces alone count as empty, and the click is
    // ignored without a message.
    if (ui.widget_capcha->isVisible() && ui.lineEdit_capcha->text().trimmed().isEmpty())
        return;

    // Stays disabled until slotGetStatusReply() enables it again, so a second click cannot post
    // another request while this one waits.
    ui.pushButton_start->setEnabled(false);
    ui.label_loader->show();
    loader->start();
    serverLogin(login, LoginRequest::md5Hex(password), false, QString(), QString());
}

void Pelmora::on_pushButton_bind_clicked()
{
    if (ui.lineEdit_binding_pass->text().trimmed().isEmpty()) {
        slotShowError(text(LoginTexts::noBindingPassword), true);
        ui.lineEdit_binding_pass->setFocus();
        return;
    }
    if (ui.lineEdit_binding_compname->text().isEmpty()) {
        slotShowError(text(LoginTexts::noComputerName), true);
        ui.lineEdit_binding_compname->setFocus();
        return;
    }
    const QString login = ui.lineEdit_login->text();
    // After tryToLogin() the password field is empty and the password is held only as a digest. It
    // is reused while the login is still the same one; typing a password or changing the login
    // turns to the typed text.
    const bool automatic =
        ui.lineEdit_pass->text().isEmpty() && login == autoLoginUser && LoginRequest::isPasswordDigest(autoLoginPass);
    // The stored digest goes out as it is, since hashing it a second time would give a different
    // value.
    const QString password = automatic ? autoLoginPass : LoginRequest::md5Hex(ui.lineEdit_pass->text());
    serverLogin(login, password, false, ui.lineEdit_binding_pass->text(), ui.lineEdit_binding_compname->text());
}

void Pelmora::tryToLogin(QString login, QString pass)
{
    Settings *settings = Settings::instance();
    // With nothing to sign in with, the run ends here without a request.
    if (login.isEmpty() || pass.isEmpty() || !settings || settings->projectId.isEmpty()) {
        emit runEnded();
        return;
    }
    // Only the login is filled in. The password field is left alone because `pass` is a digest,
    // and on_pushButton_bind_clicked() takes an empty field as the sign to use it.
    ui.lineEdit_login->setText(login);
    autoLoginUser = login;
    autoLoginPass = pass;
    serverLogin(login, pass, true, QString(), QString());
}

void Pelmora::serverLogin(QString login, QString pass, bool autoLogin, QString bindingCode, QString bindingCompName)
{
    LoginRequest request;
    request.login = login;
    request.password = pass;
    // Key and text are copied as they stand; LoginRequest sends them only when both are filled.
    request.captchaKey = captchaKey;
    request.captchaText = ui.lineEdit_capcha->text();
    request.bindingCode = bindingCode;
    request.bindingCompName = bindingCompName;
    request.sessionId = sessionId;
    request.hwInfoQuery = hwInfoQuery;

    auto *req = new UrlReq(this);
    connect(req, &UrlReq::signalFinished, this, &Pelmora::slotGetStatusReply);
    // The flag travels with its request, so the reply knows which kind of sign-in it answers even
    // if another request has been made since.
    req->setProperty("autoLogin", autoLogin);
    req->setOverallTimeout(RequestLimits::authAnswerMs);
    req->setMaxBodySize(RequestLimits::authAnswerBytes);
    req->post(ServiceConfig::authEndpointUrl(), request.envelope(), true, UrlReq::userAgent(),
              LoginTexts::requestTimeoutMs);
}

// A code without a computer name is no binding: LoginRequest needs both, so this form posts a
// plain sign-in.
void Pelmora::serverLogin(QString login, QString pass, bool autoLogin, QString bindingCode)
{
    serverLogin(login, pass, autoLogin, bindingCode, QString());
}

void Pelmora::serverLogin(QString login, QString pass, bool autoLogin)
{
    serverLogin(login, pass, autoLogin, QString(), QString());
}

void Pelmora::serverLogin(QString login, QString pass)
{
    serverLogin(login, pass, false, QString(), QString());
}

void Pelmora::slotGetStatusReply()
{
    auto *req = qobject_cast<UrlReq *>(sender());
    if (!req)
        return;
    // Deletion is put off to the event loop because the request is still emitting the signal being
    // handled, and its body is read below.
    req->deleteLater();
    const bool autoLogin = req->property("autoLogin").toBool();

    try {
        // Starts as a failure so that a status other than 200, for which read() is not called,
        // ends as an unrecognised answer: a 502 throws below.
        LoginAnswer::Failure failure = LoginAnswer::Failure::Unrecognised;
        const QJsonObject answer =
            req->status() == 200 ? LoginAnswer::read(req->body, &failure) : QJsonObject();
        switch (failure) {
        case LoginAnswer::Failure::None:
            break;
        case LoginAnswer::Failure::Unrecognised:
            throw Error(text(LoginTexts::unrecognisedAnswer), true);
        case LoginAnswer::Failure::Undecodable:
            throw Error(text(LoginTexts::undecodableAnswer), true);
        case LoginAnswer::Failure::Unparsable:
            throw Error(text(LoginTexts::unparsableAnswer), true);
        }

        // An answer without "errno" counts as 999. That is below 1000, so handleAnswer() reports
        // it as unrecognised and not as a failed authentication.
        const int code = LoginAnswer::resultCode(answer, LoginTexts::absentErrno);
        // Stored before handleAnswer(), whose code 29 clears the session; the other way round, the
        // rejected one would come back. An id of the wrong form leaves the previous session in
        // place.
        if (answer.contains(QLatin1String("sessid"))) {
            const QByteArray id = answer.value(QLatin1String("sessid")).toString().toUtf8();
            if (LoginRequest::isSessionId(id))
                sessionId = id;
        }
        // A key serves one request. It is cleared before handleAnswer() because demandCaptcha()
        // may store a new one there, which clearing afterwards would lose.
        captchaKey.clear();
        handleAnswer(code, answer);
    } catch (const Error &) {
        // The reason is in the log and in the record the error sent; the player gets one message.
        slotShowError(text(LoginTexts::noConnection));
    }

    // The window may still be hidden during an automatic sign-in; it is shown once the answer is
    // handled, so that an error, a captcha or the binding page can be seen.
    if (autoLogin)
        initMainWindow(false);
    // Reached after an error as well, since the catch above does not return; otherwise the button
    // would stay disabled.
    ui.pushButton_start->setEnabled(true);
    ui.label_loader->hide();
    loader->stop();
}

void Pelmora::handleAnswer(int code, const QJsonObject &answer)
{
    // Both fields must be present. With them even code 0 is not yet a success but a request for a
    // captcha.
    const bool captchaOffered =
        answer.contains(QLatin1String("captcha_key")) && answer.contains(QLatin1String("captcha_img"));
    switch (code) {
    case 0:
        if (captchaOffered)
            demandCaptcha(answer);
        else
            signInSucceeded(answer);
        return;
    case 16:
    case 19:
        return slotShowError(text(LoginTexts::wrongCredentials));
    case 17:
        return slotShowError(text(LoginTexts::userBlocked));
    case 18:
        // The address is escaped because it stands inside an attribute of the markup; the link
        // text is markup already and must not be escaped.
        return slotShowError(QStringLiteral("%1<br><a href=\"%2\">%3</a>")
                                 .arg(text(LoginTexts::tooManyAttempts),
                                      sitePage(ServiceConfig::accountSiteUrl(), LoginTexts::unblockPage)
                                          .toString()
                                          .toHtmlEscaped(),
                                      text(LoginTexts::unblockLinkText)));
    case 20:
        return slotShowError(text(LoginTexts::notActivated));
    case 23:
        return demandBinding(answer);
    case 27:
        return demandCaptcha(answer);
    case 29:
        // With the session gone, a further binding attempt sends login and password instead.
        sessionId.clear();
        return slotShowError(text(LoginTexts::authRetry));
    case 30:
        return slotShowError(answer.value(QLatin1String("errstr")).toString());
    case 666:
        return slotShowError(text(LoginTexts::notInClosedTest));
    default:
        // Codes with no case of their own split at 1000: 1000 reads as a failed authentication,
        // while 21 or the 999 of a missing code reads as an unrecognised answer.
        return slotShowError(text(code >= 1000 ? LoginTexts::authFailed : LoginTexts::unrecognisedAnswer));
    }
}

void Pelmora::demandCaptcha(const QJsonObject &answer)
{
    // At most the first 20 bytes are kept; a key of 25 bytes loses its last five.
    captchaKey = answer.value(QLatin1String("captcha_key")).toString().toUtf8().left(LoginTexts::captchaKeyBytes);
    const QUrl image(answer.value(QLatin1String("captcha_img")).toString(), QUrl::TolerantMode);
    if (!isWebAddress(image))
        return slotShowError(text(LoginTexts::unrecognisedAnswer));
    auto *req = new UrlReq(this);
    connect(req, &UrlReq::signalFinished, this, &Pelmora::getCapchaFinished);
    req->setOverallTimeout(RequestLimits::captchaMs);
    req->setMaxBodySize(RequestLimits::captchaBytes);
    req->get(image, true, UrlReq::userAgent(), LoginTexts::requestTimeoutMs, false);
}

void Pelmora::getCapchaFinished()
{
    auto *req = qobject_cast<UrlReq *>(sender());
    if (!req)
        return;
    req->deleteLater();
    // With no picture the panel is left as it was, and only the log tells of it.
    if (req->body.isEmpty()) {
        Log() << LoginTexts::captchaFailed << req->status();
        return;
    }
    Log() << LoginTexts::gotCaptcha;
    // Text typed for an earlier picture does not fit the new one.
    ui.lineEdit_capcha->clear();
    const QImage image = BoundedPicture::read(req->body, captchaMaxSide);
    if (image.isNull()) {
        // A panel without a readable picture would hold up the start button, which waits for text
        // while the panel is visible.
        ui.widget_capcha->hide();
        ui.label_capcha->setPixmap(QPixmap());
        return;
    }
    ui.label_capcha->setPixmap(QPixmap::fromImage(image));
    // The request is still the sender here, so this hides the error panel without dropping the
    // picture set just above.
    slotHideError();
    ui.widget_capcha->show();
    ui.label_binding->hide();
    ui.lineEdit_capcha->setFocus();
}

void Pelmora::demandBinding(const QJsonObject &answer)
{
    // The dialog kinds put the message beside the binding fields and "error" puts it in the error
    // panel, while "unbound" opens the page with no new message.
    const QString kind = answer.value(QLatin1String("bind_type")).toString();
    const QString message = answer.value(QLatin1String("bind_message")).toString();
    if (kind == QLatin1String("dialog") || kind == QLatin1String("dialog_pass"))
        ServerText::show(ui.label_binding, message);
    else if (kind == QLatin1String("error"))
        slotShowError(message, true);
    else if (kind != QLatin1String("unbound"))
        slotShowError(text(LoginTexts::unrecognisedAnswer));
    // Runs for each kind, so the binding page opens under an error message too, and the focus set
    // below replaces the one slotShowError() may have given the password field.
    ui.stackedWidget->setCurrentIndex(1);
    ui.pushButton_start->hide();
    ui.label_binding->show();
    ui.lineEdit_binding_pass->setFocus();
}

void Pelmora::signInSucceeded(const QJsonObject &answer)
{
    Settings *settings = Settings::instance();
    // Changes the settings in memory; the destructor writes them out.
    if (settings && ui.checkBox->isChecked())
        settings->login = ui.lineEdit_login->text();
    launchGame(answer.value(QLatin1String("gsid")).toString(), LoginAnswer::text(answer.value(QLatin1String("pid"))));
}

void Pelmora::launchGame(const QString &gsid, const QString &pid)
{
    Log() << LoginTexts::launchingGame;
    Settings *settings = Settings::instance();
    const QString projectId = settings ? settings->projectId : QString();
    QStringList arguments;
    // Without a numeric session the launcher starts with no arguments. A session "123" with
    // project "7" gives "/vorlix_sid=123" and "/pid=7", and a project that is not numeric is
    // replaced by the configured one.
    if (isNumber(gsid)) {
        arguments << QLatin1String(LoginTexts::gameSessionArgument) + gsid;
        arguments << QLatin1String(LoginTexts::projectArgument) + (isNumber(pid) ? pid : projectId);
    }
    const QString launcher = settings ? settings->launcher : QString();
    // On failure the method returns before the report is sent and before runEnded(), so the window
    // stays and the user can try again.
    if (startProcess(AppInfo::appFilePath(launcher), arguments) != ProcessStarted) {
        slotShowError(text(LoginTexts::gameNotStarted));
        return;
    }

    HandOverMessage message;
    message.params.insert(QStringLiteral("action"), QLatin1String(LoginTexts::fileCheckAction));
    // Without a worker pool the report is empty and the message carries the action alone.
    const QString report = WorkerPool::instance() ? WorkerPool::instance()->result() : QString();
    const QUrlQuery items(QString::fromUtf8(report.toUtf8()));
    // A repeated key (every file block has its "pid") keeps its last value.
    for (const auto &item : items.queryItems(QUrl::FullyDecoded))
        message.params.insert(item.first, item.second);
    // Sent before runEnded(), on which the owner ends the run.
    message.send();
    emit runEnded();
}
