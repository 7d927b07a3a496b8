/*
 * Builds the login window in code: one style sheet for the whole window, then widgets at fixed
 * pixel positions. setupUi drives the work, using make, fix and pictureButton for the widgets and
 * retranslateUi for their texts. Object names tie the parts together: the sheet's # selectors and
 * the slot connection at the end both find widgets by name, so a renamed widget loses its look and
 * its slots. Siblings made later lie above earlier ones, so the order of creation matters wherever
 * rectangles overlap.
 */
#include "login/PelmoraForm.h"

#include "login/MyLabel.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

namespace {

// One rule per entry, in the order the window's look depends on: later rules win over
// earlier ones of the same specificity.
QString styleSheet()
{
    auto image = [](const char *selector, const char *picture) {
        return QStringLiteral("%1 { border-image: url(%2) stretch stretch; }\n")
            .arg(QLatin1String(selector), QLatin1String(picture));
    };
    QString sheet;
    // A bare type selector only sets the default: the # rules win over it wherever they stand in
    // the sheet. label_login_2 and label_pass_2 have no rule of their own and so stay at 12px
    // white.
    sheet += QStringLiteral("QLabel { font: 12px Arial; color: white; }\n");
    sheet += QStringLiteral("QLabel#label_login, QLabel#label_pass { font: 14px Arial; }\n");
    sheet += QStringLiteral("QLineEdit#lineEdit_capcha { border-image:  url(:/input_solid.png) 4 4 4 4 stretch "
                            "stretch; border: 4px transparent; color: #3d3a36; font: 14px Arial; "
                            "padding-left: 12px; }\n");
    sheet += QStringLiteral("QLabel#label_caps { font: 11px Arial; border-image: url(:/mark_caps.png) stretch "
                            "stretch; }\n");
    sheet += QStringLiteral("QLabel#label_lang { border-image: url(:/mark_lang.png) stretch stretch; }\n");
    sheet += QStringLiteral("QLabel#label_version { font: bold 9px Arial; color: rgba(255,255,255,120) }\n");
    sheet += QStringLiteral("QLabel#label_email { font: bold 9px Arial; color: rgba(255,255,255,180) }\n");
    sheet += QStringLiteral("QLabel#label_capcha_descr { color: #3d3a36; font: 14px Arial; }\n");
    sheet += QStringLiteral("QLabel#label_capcha { margin-top: -2px; }\n");
    sheet += QStringLiteral("QWidget#widget_capcha { border-image: url(:/captcha_bg.png) stretch stretch; "
                            "color: #b00000; font: 8px Arial; }\n");
    // A type selector also covers subclasses, so QWidget# matches label_binding although it is a
    // QLabel.
    sheet += QStringLiteral("QWidget#label_binding { border-image: url(:/captcha_bg.png) stretch stretch; "
                            "color: #3d3a36; font: 11px Arial; padding-left: 5px; padding-top: 2px; "
                            "padding-bottom: 16px; padding-right: 7px; }\n");
    // The message starts below the panel's heading, which sits 18 px into the panel
    // and is 21 px high: with less room the two would overwrite each other.
    sheet += QStringLiteral("QLabel#label_error { border-image: url(:/error_bg.png) stretch stretch; "
                            "color: #b00000; padding-left: 20px; padding-top: 40px; }\n");
    sheet += QStringLiteral("QLabel#label_error_head { color: #b00000; font: bold 14px Arial; }\n");
    sheet += QStringLiteral("QLabel#label_1, QLabel#label_2, QLabel#label_3 { text-decoration: underline; }\n");
    sheet += QStringLiteral("QPushButton { border: none; }\n");
    // The hover, pressed and disabled rules are equally specific, so their order decides. A button
    // held down under the pointer matches both hover and pressed, and shows the active picture
    // only because that rule comes later.
    sheet += image("QPushButton#pushButton_start", ":/button_enter.png");
    sheet += image("QPushButton#pushButton_start:hover", ":/button_enter_hover.png");
    sheet += image("QPushButton#pushButton_start:pressed", ":/button_enter_active.png");
    sheet += image("QPushButton#pushButton_start:disabled", ":/button_enter_disabled.png");
    sheet += image("QPushButton#pushButton_close", ":/button_close.png");
    sheet += image("QPushButton#pushButton_close:hover", ":/button_close_hover.png");
    sheet += image("QPushButton#pushButton_tamsel", ":/logo_tamsel.png");
    sheet += image("QPushButton#pushButton_vorlix", ":/logo_vorlix.png");
    sheet += image("QPushButton#pushButton_error_close", ":/error_close.png");
    sheet += image("QPushButton#pushButton_bind", ":/bind-normal.png");
    sheet += image("QPushButton#pushButton_bind:hover", ":/bind-hover.png");
    sheet += image("QPushButton#pushButton_bind:pressed", ":/bind-active.png");
    sheet += image("QPushButton#pushButton_cancel", ":/cancel-normal.png");
    sheet += image("QPushButton#pushButton_cancel:hover", ":/cancel-hover.png");
    sheet += image("QPushButton#pushButton_cancel:pressed", ":/cancel-active.png");
    // Although it comes last, this leaves lineEdit_capcha alone, whose # rule is more specific.
    // The four 4s cut the picture's edges to fit the 4px border, so the corners keep their shape
    // while the middle stretches.
    sheet += QStringLiteral("QLineEdit { border-image:  url(:/input.png) 4 4 4 4 stretch stretch; "
                            "border: 4px transparent; color: #3d3a36; font: 14px Arial; padding-left: 12px; }\n");
    sheet += QStringLiteral("QCheckBox::indicator { width: 11px; height: 11px; }\n");
    sheet += image("QCheckBox::indicator:!checked", ":/checkbox_off.png");
    sheet += image("QCheckBox::indicator:checked", ":/checkbox_on.png");
    return sheet;
}

// The parent owns the new widget, and the geometry is in that parent's coordinates.
template <typename Widget>
Widget *make(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *widget = new Widget(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

// With minimum and maximum equal, neither a resize nor a layout can change the size.
void fix(QWidget *widget, int width, int height)
{
    widget->setMinimumSize(width, height);
    widget->setMaximumSize(width, height);
}

// The picture buttons: they carry their words in their pictures and never take focus.
QPushButton *pictureButton(QWidget *parent, const char *name, const QRect &geometry, bool hand, bool autoDefault)
{
    auto *button = make<QPushButton>(parent, name, geometry);
    fix(button, geometry.width(), geometry.height());
    if (hand)
        button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    // A push button in a dialog is auto-default unless told otherwise, and Enter may then click
    // it. Turning this off for the close and logo buttons keeps Enter from closing the window or
    // following a logo.
    if (!autoDefault)
        button->setAutoDefault(false);
    return button;
}

} // namespace

// Call once per window, before any member is read: the pointers have no initialisers, and a second
// call would add a second set of children and point the members at those.
void PelmoraForm::setupUi(QDialog *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("Pelmora"));
    window->resize(572, 450);
    fix(window, 572, 450);
    // Set on the window, the sheet reaches every descendant, including the ones created below.
    window->setStyleSheet(styleSheet());

    pushButton_start = pictureButton(window, "pushButton_start", QRect(211, 350, 100, 29), true, true);

    label_caps = make<QLabel>(window, "label_caps", QRect(27, 177, 76, 15));
    fix(label_caps, 76, 15);
    label_caps->setAlignment(Qt::AlignCenter);

    label_lang = make<MyLabel>(window, "label_lang", QRect(274, 177, 34, 15));
    fix(label_lang, 34, 15);
    label_lang->setAlignment(Qt::AlignCenter);

    pushButton_close = pictureButton(window, "pushButton_close", QRect(0, 58, 32, 27), true, false);
    pushButton_tamsel = pictureButton(window, "pushButton_tamsel", QRect(33, 354, 47, 23), false, false);
    pushButton_vorlix = pictureButton(window, "pushButton_vorlix", QRect(98, 358, 75, 20), false, false);
    pushButton_error_close = pictureButton(window, "pushButton_error_close", QRect(290, 75, 10, 10), true, false);

    // A sibling of label_error, not its child: the position is in window coordinates (the panel's
    // top 67 + 18 = 85), and hiding the panel does not hide the heading. Moving the panel means
    // moving this and pushButton_error_close too.
    label_error_head = make<QLabel>(window, "label_error_head", QRect(53, 85, 121, 21));

    // Inside the start button, left of the word its disabled picture shows while the
    // animation plays (the picture leaves the button's left 30 pixels to it).
    label_loader = make<QLabel>(window, "label_loader", QRect(225, 359, 16, 11));
    // The label ends at 225 + 16 = 241, exactly 30 pixels into the button that starts at 211, and
    // leaves 9 pixels of the button above and below.
    fix(label_loader, 16, 11);

    stackedWidget = make<QStackedWidget>(window, "stackedWidget", QRect(20, 200, 301, 131));
    // Created without a parent: addWidget below hands the page to the stacked widget, which then
    // owns it. Positions on it count from the page's corner, so lineEdit_login at (70, 5) appears
    // at (90, 205) in the window.
    page = new QWidget();
    page->setObjectName(QStringLiteral("page"));

    label_login = make<QLabel>(page, "label_login", QRect(19, 6, 51, 21));
    // Shared by label_login and label_login_2. Where it conflicts with the style sheet's font
    // rules, the sheet wins, so change sizes there.
    QFont loginFont;
    loginFont.setFamily(QStringLiteral("Arial"));
    loginFont.setBold(false);
    loginFont.setItalic(false);
    loginFont.setWeight(QFont::Normal);
    label_login->setFont(loginFont);

    lineEdit_login = make<QLineEdit>(page, "lineEdit_login", QRect(70, 5, 225, 34));
    fix(lineEdit_login, 225, 34);

    label_3 = make<MyLabel>(page, "label_3", QRect(156, 111, 131, 16));
    label_3->setCursor(Qt::PointingHandCursor);
    label_1 = make<QLabel>(page, "label_1", QRect(26, 86, 111, 21));
    label_2 = make<MyLabel>(page, "label_2", QRect(10, 108, 131, 21));
    label_2->setCursor(Qt::PointingHandCursor);

    // Made after lineEdit_login, so that Tab leads from the login to the password: the fields' tab
    // order is simply their order of creation.
    lineEdit_pass = make<QLineEdit>(page, "lineEdit_pass", QRect(70, 51, 225, 34));
    fix(lineEdit_pass, 225, 34);
    lineEdit_pass->setEchoMode(QLineEdit::Password);

    label_pass = make<QLabel>(page, "label_pass", QRect(9, 58, 60, 16));
    label_pass->setMinimumWidth(60);

    // The box has no text of its own. Its caption is label_1, a separate label starting just right
    // of it, so Qt does not toggle the box when the caption is clicked.
    checkBox = make<QCheckBox>(page, "checkBox", QRect(9, 90, 16, 16));
    checkBox->setFocusPolicy(Qt::NoFocus);
    checkBox->setIconSize(QSize(11, 11));

    // Holds the separator between the two links label_2 and label_3.
    label = make<QLabel>(page, "label", QRect(141, 108, 21, 21));

    // Starts 10 pixels left of the page, where it is clipped, so 61 of its 71 pixels can show.
    // Right alignment ends the text at x = 61, short of the field at 70.
    label_email = make<QLabel>(page, "label_email", QRect(-10, 22, 71, 31));
    label_email->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_email->setWordWrap(true);
    stackedWidget->addWidget(page);

    page_2 = new QWidget();
    page_2->setObjectName(QStringLiteral("page_2"));
    lineEdit_binding_pass = make<QLineEdit>(page_2, "lineEdit_binding_pass", QRect(145, 5, 150, 34));
    fix(lineEdit_binding_pass, 150, 34);

    // Captions lineEdit_binding_compname, the field level with it, and not a password: go by the
    // text in retranslateUi, not by the name.
    label_pass_2 = make<QLabel>(page_2, "label_pass_2", QRect(4, 58, 131, 21));
    label_pass_2->setMinimumWidth(60);
    label_pass_2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    lineEdit_binding_compname = make<QLineEdit>(page_2, "lineEdit_binding_compname", QRect(145, 51, 150, 34));
    fix(lineEdit_binding_compname, 150, 34);

    // Captions lineEdit_binding_pass. Its text is long for 131 pixels, hence the word wrap and the
    // height of 30.
    label_login_2 = make<QLabel>(page_2, "label_login_2", QRect(5, 8, 131, 30));
    label_login_2->setFont(loginFont);
    label_login_2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_login_2->setWordWrap(true);

    pushButton_cancel = pictureButton(page_2, "pushButton_cancel", QRect(10, 100, 100, 29), false, true);
    pushButton_bind = pictureButton(page_2, "pushButton_bind", QRect(190, 100, 100, 29), false, true);
    // Added second, so this page has index 1 and the login page 0; setCurrentIndex at the end
    // relies on that order.
    stackedWidget->addWidget(page_2);

    // The captcha, binding and error panels share one place. label_binding has this same
    // rectangle, and label_error covers both with a pixel to spare at each side and two above.
    // None is hidden here, so the last one made, label_error, is on top.
    widget_capcha = make<QWidget>(window, "widget_capcha", QRect(32, 69, 276, 104));
    fix(widget_capcha, 276, 104);
    gridLayout = new QGridLayout(widget_capcha);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(6);
    // Overrides only the vertical half of setSpacing; columns stay 6 pixels apart.
    gridLayout->setVerticalSpacing(3);
    gridLayout->setContentsMargins(11, 11, 11, 11);
    // A margin of -1 means the style's own default, so of the values set just above none remains:
    // left, top and right come from the style, and the bottom is 14.
    gridLayout->setContentsMargins(-1, -1, -1, 14);

    label_capcha = new QLabel(widget_capcha);
    label_capcha->setObjectName(QStringLiteral("label_capcha"));
    fix(label_capcha, 120, 60);
    // The picture spans rows 0 to 4 of column 0; the description and the field share column 2, in
    // rows 1 and 3.
    gridLayout->addWidget(label_capcha, 0, 0, 5, 1);

    lineEdit_capcha = new QLineEdit(widget_capcha);
    lineEdit_capcha->setObjectName(QStringLiteral("lineEdit_capcha"));
    lineEdit_capcha->setMinimumHeight(34);
    lineEdit_capcha->setMaximumHeight(34);
    gridLayout->addWidget(lineEdit_capcha, 3, 2, 1, 1);

    label_capcha_descr = new QLabel(widget_capcha);
    label_capcha_descr->setObjectName(QStringLiteral("label_capcha_descr"));
    label_capcha_descr->setWordWrap(true);
    gridLayout->addWidget(label_capcha_descr, 1, 2, 1, 1);

    label_binding = make<QLabel>(window, "label_binding", QRect(32, 69, 276, 104));
    fix(label_binding, 276, 104);
    label_binding->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_binding->setWordWrap(true);

    label_error = make<QLabel>(window, "label_error", QRect(31, 67, 278, 106));
    fix(label_error, 278, 106);
    label_error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_error->setWordWrap(true);

    label_version = make<QLabel>(window, "label_version", QRect(4, 379, 91, 14));
    label_version->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The panel's heading and its close button lie inside the panel's rectangle: kept
    // under it they could be neither seen nor clicked.
    label_error_head->raise();
    pushButton_error_close->raise();
    label_version->raise();

    // pictureButton gave all five buttons Qt::NoFocus, so Tab does not stop at them, whatever the
    // order here.
    QWidget::setTabOrder(pushButton_start, pushButton_close);
    QWidget::setTabOrder(pushButton_close, pushButton_tamsel);
    QWidget::setTabOrder(pushButton_tamsel, pushButton_vorlix);
    QWidget::setTabOrder(pushButton_vorlix, pushButton_error_close);

    // Must follow the creation of all the widgets, since it writes through their pointers.
    retranslateUi(window);
    stackedWidget->setCurrentIndex(0);
    // Searches the window's descendants by object name, so it has to come after the names are set
    // and both pages are in the stack.
    QMetaObject::connectSlotsByName(window);
}

// Calling this again puts back the initial error, binding and version texts over whatever was set
// since. Picture buttons get empty texts because any text would be drawn over their pictures.
void PelmoraForm::retranslateUi(QDialog *window)
{
    window->setWindowTitle(QStringLiteral("Пелмора"));
    pushButton_start->setText(QString());
    label_caps->setText(QStringLiteral("Caps Lock"));
    label_lang->setText(QStringLiteral("Ru"));
    pushButton_close->setText(QString());
    label_error->setText(QStringLiteral("Введите корректный e-mail"));
    pushButton_tamsel->setText(QString());
    pushButton_vorlix->setText(QString());
    pushButton_error_close->setText(QString());
    label_error_head->setText(QStringLiteral("Ошибка!"));
    label_loader->setText(QString());
    label_capcha->setText(QString());
    label_capcha_descr->setText(QStringLiteral("Введите символы с картинки:"));
    label_login->setText(QStringLiteral("Логин:"));
    label_3->setText(QStringLiteral("зарегистрироваться"));
    label_1->setText(QStringLiteral("запомнить меня"));
    label_2->setText(QStringLiteral("восстановить пароль"));
    label_pass->setText(QStringLiteral("Пароль:"));
    checkBox->setText(QString());
    label->setText(QStringLiteral("\\"));
    label_email->setText(QStringLiteral("Email при регистрации"));
    label_pass_2->setText(QStringLiteral("Имя компьютера:"));
    label_login_2->setText(QStringLiteral("Одноразовый пароль:"));
    pushButton_cancel->setText(QString());
    pushButton_bind->setText(QString());
    label_binding->setText(QString());
    label_version->setText(QStringLiteral("0.0.0 (00000)"));
}
