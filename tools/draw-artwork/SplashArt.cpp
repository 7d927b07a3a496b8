#include "SplashArt.h"

#include "Paint.h"
#include "Palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace SplashArt {
namespace {

using Palette::accent;
using Palette::withAlpha;

constexpr QSize cardSize(349, 112);
constexpr QSize progressSize(324, 26);
// The splash writes its status line at (12, 85): everything below this stays dark.
constexpr int splashStripTop = 80;
// The countdown's child widget starts at y 40 with the login line and the cancel button.
constexpr int countdownStripTop = 40;
constexpr char tagline[] = "VORLIX · ИГРОВОЙ ЛАУНЧЕР";

// The card with its shadow, hexagon outlines on the right and the dark strip from
// `stripTop` down; the outer pixels stay fully transparent.
void drawCard(QPainter &p, int stripTop)
{
    const QRectF card(3, 2, cardSize.width() - 6, cardSize.height() - 6);
    constexpr qreal cornerRadius = 10;
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, cornerRadius, cornerRadius);

    // The blur reaches 4 px at most, so the outermost corner pixels stay transparent.
    p.drawImage(0, 0, Paint::shadowOf(cardPath, cardSize, 1.5, 150, 2));

    QLinearGradient face(0, card.top(), 0, stripTop);
    face.setColorAt(0.0, Palette::cardTop);
    face.setColorAt(1.0, Palette::cardBottom);
    p.fillPath(cardPath, face);

    p.save();
    p.setClipPath(cardPath);
    // Faint hexagon outlines drifting off the right edge give the face some depth.
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 4; ++i) {
        p.setPen(QPen(withAlpha(accent, 22 - 4 * i), 1.2));
        p.drawPolygon(Paint::hexagon(QPointF(318, 34), 30 + 16 * i));
    }
    QRadialGradient rightGlow(QPointF(318, 34), 90);
    rightGlow.setColorAt(0.0, withAlpha(accent, 26));
    rightGlow.setColorAt(1.0, withAlpha(accent, 0));
    p.fillRect(card, rightGlow);

    const QRectF strip(card.left(), stripTop, card.width(), card.bottom() - stripTop);
    QLinearGradient stripFill(0, strip.top(), 0, strip.bottom());
    stripFill.setColorAt(0.0, Palette::stripTop);
    stripFill.setColorAt(1.0, Palette::stripBottom);
    p.fillRect(strip, stripFill);
    Paint::drawAccentRule(p, card.left(), card.width(), stripTop, 220);
    p.restore();

    QPainterPath rim;
    rim.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
    Paint::drawRim(p, rim, card.top(), card.bottom());
}

// The name's fill runs from white at `fillTop` to a pale cyan at the baseline.
void drawName(QPainter &p, QPointF baseline, int pixelSize, qreal spacing, qreal fillTop)
{
    const QFont nameFont = Paint::textFont(pixelSize, QFont::Bold, spacing);
    p.setFont(nameFont);
    QPainterPath name;
    name.addText(baseline, nameFont, QString::fromUtf8(Palette::productName));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawPath(name.translated(0, 1.5));
    QLinearGradient nameFill(0, fillTop, 0, baseline.y() + 1);
    nameFill.setColorAt(0.0, Qt::white);
    nameFill.setColorAt(1.0, QColor(0xc8, 0xe8, 0xf2));
    p.setBrush(nameFill);
    p.drawPath(name);
}

QImage drawSplash()
{
    QImage image = Paint::blankImage(cardSize);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    drawCard(p, splashStripTop);
    Paint::drawLogoMark(p, QPointF(38, 40), 22);

    // The product name, with the company line under a short accent bar.
    const qreal textLeft = 72;
    drawName(p, QPointF(textLeft, 40), 27, 0.4, 18);
    QLinearGradient bar(textLeft, 0, textLeft + 26, 0);
    bar.setColorAt(0.0, accent);
    bar.setColorAt(1.0, Palette::accentLight);
    p.setBrush(bar);
    p.drawRoundedRect(QRectF(textLeft + 1, 48, 26, 2.5), 1.25, 1.25);

    p.setFont(Paint::textFont(10, QFont::Normal, 1.6));
    p.setPen(Palette::mutedText);
    p.drawText(QPointF(textLeft + 1, 65), QString::fromUtf8(tagline));
    p.end();
    return image;
}

// The countdown: a compact header (mark, name, tagline) above the strip that holds the
// centred "Авторизация <login>..." line and the cancel button.
QImage drawCountdown()
{
    QImage image = Paint::blankImage(cardSize);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    drawCard(p, countdownStripTop);
    Paint::drawLogoMark(p, QPointF(24, 21.5), 12);
    drawName(p, QPointF(44, 28), 17, 0.3, 15);

    p.setFont(Paint::textFont(9, QFont::Normal, 1.4));
    p.setPen(Palette::mutedText);
    p.drawText(QRectF(150, 12, 186, 20), Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8(tagline));
    p.end();
    return image;
}

QImage drawProgress()
{
    QImage image = Paint::blankImage(progressSize);
    const QRectF pill(0.5, 1.5, progressSize.width() - 1, progressSize.height() - 3);
    constexpr qreal radius = 6;
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient fill(0, 0, progressSize.width(), 0);
    fill.setColorAt(0.0, Palette::accentDeep);
    fill.setColorAt(0.6, accent);
    fill.setColorAt(1.0, QColor(0x5f, 0xdc, 0xf0));
    p.fillPath(shape, fill);

    p.save();
    p.setClipPath(shape);
    // Diagonal stripes, the usual sign of work in progress.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 24));
    for (int x = -progressSize.height(); x < progressSize.width(); x += 16) {
        QPolygonF stripe;
        stripe << QPointF(x, progressSize.height()) << QPointF(x + 8, progressSize.height())
               << QPointF(x + 8 + progressSize.height(), 0) << QPointF(x + progressSize.height(), 0);
        p.drawPolygon(stripe);
    }
    QLinearGradient gloss(0, pill.top(), 0, pill.center().y());
    gloss.setColorAt(0.0, QColor(255, 255, 255, 90));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(pill.left(), pill.top(), pill.width(), pill.height() / 2), gloss);
    QLinearGradient shade(0, pill.center().y(), 0, pill.bottom());
    shade.setColorAt(0.0, QColor(0, 0, 0, 0));
    shade.setColorAt(1.0, QColor(0, 20, 35, 70));
    p.fillRect(QRectF(pill.left(), pill.center().y(), pill.width(), pill.height() / 2), shade);
    p.restore();

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 70), 1.0));
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    p.end();
    return image;
}

} // namespace

std::vector<Picture> draw()
{
    return {{QStringLiteral("splash.png"), drawSplash()},
            {QStringLiteral("progress.png"), drawProgress()},
            {QStringLiteral("auth_timeout.png"), drawCountdown()}};
}

} // namespace SplashArt
