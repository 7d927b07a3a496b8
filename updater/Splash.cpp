#include "updater/Splash.h"

#include "resources/EmbeddedPicture.h"
#include "resources/EmbeddedResources.h"

#include <QFont>
#include <QPixmap>
#include <QProgressBar>

Splash::Splash(QWidget *parent) : QLabel(parent)
{
    registerEmbeddedResources();

    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The picture's rounded corners and shadow are transparent: let the desktop show through.
    setAttribute(Qt::WA_TranslucentBackground);

    // The window is laid out in logical pixels; the picture may be the twin drawn for
    // a screen of twice the density.
    const QPixmap face = EmbeddedPicture::pixmap(QLatin1String(facePicture), devicePixelRatioF());
    setPixmap(face);
    const QSize faceSize = (QSizeF(face.size()) / face.devicePixelRatio()).toSize();
    resize(faceSize);
    const int width = faceSize.width();
    const int height = faceSize.height();

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setTextVisible(false);
    progressBar->resize(width - 22, 28);
    progressBar->move(13, height - 62);
    progressBar->setMaximum(progressMaximum);
    progressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: none; background-color: transparent; } QProgressBar::chunk "
                       "{background-image:url(%1); border-bottom-left-radius: 6px; "
                       "border-top-left-radius: 6px; background-repeat: no-repeat;}")
            .arg(QLatin1String(progressPicture)));
    // The bar is part of the window's make-up but stays hidden: the status line says it all.
    progressBar->hide();

    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setStyleSheet(QStringLiteral("QLabel { color: white;}"));
    // The line is a fixed 325 px. The desktop's default 9 pt comes out at 13 px on many
    // Linux displays, which cuts off even the first status line; a fixed 12 px (9 pt at
    // 96 dpi) keeps every line whole, up to a five-digit figure in the progress line.
    QFont statusFont = label->font();
    statusFont.setPixelSize(statusFontPixelSize);
    label->setFont(statusFont);
    label->resize(width - 24, 20);
    label->move(12, height - 27);
    label->setText(QString::fromUtf8(checkingText));
    progressBar->setValue(0);

    show();
    connect(label, &QLabel::linkActivated, this, &Splash::slotlinkActivated);
}

void Splash::downloadInfo(QString txt, int progressBar)
{
    label->setText(txt);
    this->progressBar->setValue(progressBar);
}

void Splash::slotlinkActivated(QString link)
{
    if (link == QLatin1String(quitLink))
        emit signalQuit();
}
