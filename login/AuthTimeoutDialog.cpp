/*
 * Runs a cancellable countdown on two timers: a repeating one redraws the dots, a single-shot one
 * ends the wait. The constructor builds the window, shows it and only then starts both. On timeout
 * or cancel alike, the dialog hides, queues one call to its parent and schedules its own deletion,
 * which also ends the timers. The password is held unused until the timeout passes it on.
 */
#include "login/AuthTimeoutDialog.h"

#include "resources/EmbeddedPicture.h"
#include "resources/EmbeddedResources.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

AuthTimeoutDialog::AuthTimeoutDialog(QWidget *parent, const QString &login, const QString &password)
    : QLabel(parent), loginName(login), loginPass(password)
{
    // Comes first because the style sheet and the picture use paths under ":/", which resolve only
    // once their resources are registered.
    registerEmbeddedResources();
    setupUi();
    // Changing the flags hides a widget in Qt, so this stays ahead of show().
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setPixmap(EmbeddedPicture::pixmap(QLatin1String(facePicture), devicePixelRatioF()));

    baseText = QString::fromUtf8(basePrefix) + loginName;
    label->setText(baseText + QString(maxDots, QLatin1Char(' ')));

    auto *dots = new QTimer(this);
    connect(dots, &QTimer::timeout, this, &AuthTimeoutDialog::runRuningDots);
    show();
    dots->start(dotsPeriodMs);
    // Owned by this dialog through the context object: cancelling deletes the dialog,
    // and the sign-in can then never fire. Precise: a coarse timer may fire up to 5 %
    // early, and the player is promised five whole seconds to cancel.
    QTimer::singleShot(countdownMs, Qt::PreciseTimer, this, &AuthTimeoutDialog::continueTryTologin);
}

AuthTimeoutDialog::~AuthTimeoutDialog() = default;

void AuthTimeoutDialog::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AuthTimeoutDialog"));
    setWindowTitle(QStringLiteral("Dialog"));
    setMinimumSize(349, 112);
    setMaximumSize(349, 112);
    resize(349, 112);

    widget = new QWidget(this);
    widget->setObjectName(QStringLiteral("widget"));
    widget->setGeometry(-1, 40, 351, 71);
    auto *verticalLayout = new QVBoxLayout(widget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    label = new QLabel(widget);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label);

    auto *horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    pushButton_cancel = new QPushButton(widget);
    pushButton_cancel->setObjectName(QStringLiteral("pushButton_cancel"));
    pushButton_cancel->setMinimumSize(100, 29);
    pushButton_cancel->setMaximumSize(100, 29);
    pushButton_cancel->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(pushButton_cancel);
    verticalLayout->addLayout(horizontalLayout);

    setStyleSheet(QStringLiteral("QLabel#label { font: 14px Arial; color: white; }\n"
                                 "QPushButton#pushButton_cancel { border-image: url(:/cancel-normal.png) "
                                 "stretch stretch; }\n"
                                 "QPushButton#pushButton_cancel:hover { border-image: url(:/cancel-hover.png) "
                                 "stretch stretch; }\n"
                                 "QPushButton#pushButton_cancel:pressed { border-image: "
                                 "url(:/cancel-active.png) stretch stretch; }\n"));
    // Connects the cancel button to its slot by object name, so it must follow the naming above;
    // renaming the button alone would leave it unconnected and unstyled.
    QMetaObject::connectSlotsByName(this);
}

void AuthTimeoutDialog::runRuningDots()
{
    if (++dotCount > maxDots)
        dotCount = 1;
    // Dots, then blanks, pad the text to a constant length, so the centred line does not shift
    // with the number of dots: with 16 characters in baseText and dotCount 2, it grows to 18 with
    // dots, then to 19 with a blank.
    label->setText(baseText.leftJustified(baseText.size() + dotCount, QLatin1Char('.'))
                       .leftJustified(baseText.size() + maxDots, QLatin1Char(' ')));
}

void AuthTimeoutDialog::continueTryTologin()
{
    hide();
    // Queued, so the parent acts after this slot has returned; the event carries copies of both
    // strings, which therefore outlive the dialog.
    QMetaObject::invokeMethod(parent(), "tryToLogin", Qt::QueuedConnection, Q_ARG(QString, loginName),
                              Q_ARG(QString, loginPass));
    deleteLater();
}

void AuthTimeoutDialog::on_pushButton_cancel_clicked()
{
    hide();
    QMetaObject::invokeMethod(parent(), "initMainWindow", Qt::QueuedConnection, Q_ARG(bool, true));
    // The click is still being delivered by a child of this dialog, so deletion has to wait for
    // the event loop.
    deleteLater();
}
