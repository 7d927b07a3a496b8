#include "LoginArt.h"

#include "Paint.h"
#include "Palette.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace LoginArt {
namespace {

using Palette::accent;
using Palette::withAlpha;

constexpr QSize windowSize(572, 450);
// The card leaves the window's edges transparent for its shadow. Its left edge stands
// in from the window's so that two tabs can stick out of it: one under the close button
// (0, 58, 32 x 27) and one under the version line (4, 379).
const QRectF card(14, 40, 546, 364);
constexpr qreal cardRadius = 12;
const QRectF closeTab(1, 58, 30, 27);
const QRectF versionTab(1, 375, 40, 21);
constexpr qreal tabRadius = 6;
// The bottom row (company and service logos, loader, start button) starts at y 350.
constexpr qreal stripTop = 342;
// The login form: labels, fields, the check box and the two links.
const QRectF formPanel(22, 198, 297, 138);

constexpr QSize wideButton(100, 29);
// While a sign-in runs, the start button is disabled and the loading animation plays
// inside it, at x 14 to 30 of the button (the window's label_loader, 16 x 11 at 225,
// 359): the disabled button's word stands right of that, so the two never meet.
constexpr qreal loaderSlotRight = 30;
constexpr QSize fieldSize(225, 34);
constexpr QSize solidFieldSize(130, 34);

QPainter *beginSmooth(QPainter &p, QImage &image)
{
    p.begin(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    return &p;
}

QPainterPath cardOutline()
{
    QPainterPath body;
    body.addRoundedRect(card, cardRadius, cardRadius);
    QPainterPath tabs;
    tabs.addRoundedRect(closeTab, tabRadius, tabRadius);
    tabs.addRoundedRect(versionTab, tabRadius, tabRadius);
    return body.united(tabs).simplified();
}

QImage drawBackground()
{
    QImage image = Paint::blankImage(windowSize);
    const QPainterPath outline = cardOutline();
    QPainter p;
    beginSmooth(p, image);
    p.drawImage(0, 0, Paint::shadowOf(outline, windowSize, 2, 170, 3));

    QLinearGradient face(0, card.top(), 0, stripTop);
    face.setColorAt(0.0, Palette::cardTop);
    face.setColorAt(1.0, Palette::cardBottom);
    p.fillPath(outline, face);

    p.save();
    p.setClipPath(outline);
    p.setBrush(Qt::NoBrush);

    // The right part lies under the game's art; where the art leaves it bare, hexagon
    // outlines around a soft glow keep it from looking empty.
    const QPointF artCentre(452, 170);
    QRadialGradient artGlow(artCentre, 230);
    artGlow.setColorAt(0.0, withAlpha(accent, 34));
    artGlow.setColorAt(1.0, withAlpha(accent, 0));
    p.fillRect(card, artGlow);
    for (int i = 0; i < 6; ++i) {
        p.setPen(QPen(withAlpha(accent, 30 - 4 * i), 1.2));
        p.drawPolygon(Paint::hexagon(artCentre, 44 + 30 * i));
    }
    // A smaller echo behind the game's logo.
    for (int i = 0; i < 3; ++i) {
        p.setPen(QPen(withAlpha(accent, 16 - 4 * i), 1.0));
        p.drawPolygon(Paint::hexagon(QPointF(268, 104), 34 + 22 * i));
    }

    // Rules that frame the form: one above it, under the indicator badges.
    Paint::drawAccentRule(p, card.left() + 6, formPanel.right() - card.left(), formPanel.top() - 3, 120);

    // The bottom row sits on a darker strip under an accent rule, as on the splash.
    const QRectF strip(0, stripTop, card.right(), card.bottom() - stripTop);
    QLinearGradient stripFill(0, strip.top(), 0, strip.bottom());
    stripFill.setColorAt(0.0, Palette::stripTop);
    stripFill.setColorAt(1.0, Palette::stripBottom);
    p.fillRect(strip, stripFill);
    Paint::drawAccentRule(p, card.left(), card.width(), stripTop, 220);

    // The close button's tab is a shade darker than the face, like the strip.
    p.fillRect(QRectF(0, closeTab.top(), card.left() + 1, closeTab.height()), withAlpha(Palette::stripTop, 150));
    p.restore();

    Paint::drawRim(p, outline, card.top(), card.bottom());

    // A quiet product line at the top, above the game's logo.
    Paint::drawLogoMark(p, QPointF(60, 55.5), 6.5);
    p.setFont(Paint::textFont(9, QFont::Bold, 2.0));
    p.setPen(Palette::mutedText);
    p.drawText(QPointF(72, 59), QStringLiteral("ПЕЛМОРА"));
    p.end();
    return image;
}

// A light rounded field with an inner shade at the top; `edge` outlines it.
QImage drawField(QSize size, const QColor &top, const QColor &bottom, const QColor &edge)
{
    QImage image = Paint::blankImage(size);
    QPainter p;
    beginSmooth(p, image);
    const QRectF box(0.5, 0.5, size.width() - 1, size.height() - 1);
    constexpr qreal radius = 3.5;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    QLinearGradient fill(0, box.top(), 0, box.bottom());
    fill.setColorAt(0.0, top);
    fill.setColorAt(1.0, bottom);
    p.fillPath(shape, fill);
    p.save();
    p.setClipPath(shape);
    QLinearGradient inset(0, box.top(), 0, box.top() + 4);
    inset.setColorAt(0.0, QColor(0, 0, 0, 40));
    inset.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(box.left(), box.top(), box.width(), 4), inset);
    p.restore();
    p.setPen(QPen(edge, 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.end();
    return image;
}

// A small rounded badge behind a line of white text.
QImage drawBadge(QSize size, const QColor &top, const QColor &bottom)
{
    QImage image = Paint::blankImage(size);
    QPainter p;
    beginSmooth(p, image);
    const QRectF box(0.5, 0.5, size.width() - 1, size.height() - 1);
    QPainterPath shape;
    shape.addRoundedRect(box, 4, 4);
    QLinearGradient fill(0, box.top(), 0, box.bottom());
    fill.setColorAt(0.0, top);
    fill.setColorAt(1.0, bottom);
    p.fillPath(shape, fill);
    p.setPen(QPen(QColor(255, 255, 255, 60), 1.0));
    p.drawLine(QPointF(box.left() + 3, 1.0), QPointF(box.right() - 3, 1.0));
    p.setPen(QPen(QColor(0, 0, 0, 90), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
    p.end();
    return image;
}

// A light panel (captcha, binding message, error) with a soft edge inside its picture.
QImage drawPanel(QSize size, const QColor &top, const QColor &bottom, const QColor &edge, const QColor &bar)
{
    QImage image = Paint::blankImage(size);
    QPainter p;
    beginSmooth(p, image);
    const QRectF box(1, 0.5, size.width() - 2, size.height() - 2);
    constexpr qreal radius = 6;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    p.drawImage(0, 0, Paint::shadowOf(shape, size, 1, 110, 1));
    QLinearGradient fill(0, box.top(), 0, box.bottom());
    fill.setColorAt(0.0, top);
    fill.setColorAt(1.0, bottom);
    p.fillPath(shape, fill);
    if (bar.isValid()) {
        p.save();
        p.setClipPath(shape);
        p.fillRect(QRectF(box.left(), box.top(), 5, box.height()), bar);
        p.restore();
    }
    p.setPen(QPen(edge, 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    p.end();
    return image;
}

void drawCross(QPainter &p, QPointF centre, qreal half, const QPen &pen)
{
    p.setPen(pen);
    p.drawLine(centre + QPointF(-half, -half), centre + QPointF(half, half));
    p.drawLine(centre + QPointF(-half, half), centre + QPointF(half, -half));
}

QImage drawErrorClose()
{
    QImage image = Paint::blankImage(QSize(10, 10));
    QPainter p;
    beginSmooth(p, image);
    drawCross(p, QPointF(5, 5), 3.5, QPen(withAlpha(Palette::errorRed, 220), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.end();
    return image;
}

QImage drawCloseButton(bool hover)
{
    QImage image = Paint::blankImage(QSize(32, 27));
    QPainter p;
    beginSmooth(p, image);
    const QPointF centre(14.5, 13.5);
    if (hover) {
        QPainterPath chip;
        chip.addRoundedRect(QRectF(1.5, 1.5, 28, 24), 5, 5);
        QLinearGradient fill(0, 1.5, 0, 25.5);
        fill.setColorAt(0.0, QColor(0xd0, 0x4a, 0x44));
        fill.setColorAt(1.0, QColor(0x9e, 0x2a, 0x26));
        p.fillPath(chip, fill);
        p.setPen(QPen(QColor(255, 255, 255, 70), 1.0));
        p.drawLine(QPointF(5, 2), QPointF(26, 2));
    }
    const QColor ink = hover ? QColor(Qt::white) : QColor(0xb6, 0xc6, 0xd3);
    drawCross(p, centre + QPointF(0, 1), 4.5, QPen(QColor(0, 0, 0, 110), 1.8, Qt::SolidLine, Qt::RoundCap));
    drawCross(p, centre, 4.5, QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.end();
    return image;
}

struct ButtonLook {
    QColor top;
    QColor bottom;
    QColor edge;
    QColor text;
    int gloss;      // alpha of the highlight along the top edge
    int glow;       // alpha of the accent glow around a hovered button
    qreal textDrop; // a pressed button's word sinks by a pixel
};

// `wordFrom`: where the part of the button that holds the word begins; the word is
// centred in what is left of the button.
QImage drawButton(const QString &word, const ButtonLook &look, qreal wordFrom = 0)
{
    QImage image = Paint::blankImage(wideButton);
    QPainter p;
    beginSmooth(p, image);
    const QRectF box(0.5, 0.5, wideButton.width() - 1, wideButton.height() - 2);
    constexpr qreal radius = 5;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    // A dark lip under the button lifts it off the card.
    QPainterPath lip;
    lip.addRoundedRect(box.translated(0, 1), radius, radius);
    p.fillPath(lip, QColor(0, 0, 0, 120));
    QLinearGradient fill(0, box.top(), 0, box.bottom());
    fill.setColorAt(0.0, look.top);
    fill.setColorAt(1.0, look.bottom);
    p.fillPath(shape, fill);
    p.save();
    p.setClipPath(shape);
    if (look.gloss > 0) {
        QLinearGradient gloss(0, box.top(), 0, box.center().y());
        gloss.setColorAt(0.0, QColor(255, 255, 255, look.gloss));
        gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
        p.fillRect(QRectF(box.left(), box.top(), box.width(), box.height() / 2), gloss);
    } else {
        QLinearGradient inset(0, box.top(), 0, box.top() + 5);
        inset.setColorAt(0.0, QColor(0, 0, 0, 70));
        inset.setColorAt(1.0, QColor(0, 0, 0, 0));
        p.fillRect(QRectF(box.left(), box.top(), box.width(), 5), inset);
    }
    if (look.glow > 0) {
        QRadialGradient glow(QPointF(box.center().x(), box.bottom()), box.width() * 0.6);
        glow.setColorAt(0.0, QColor(255, 255, 255, look.glow));
        glow.setColorAt(1.0, QColor(255, 255, 255, 0));
        p.fillRect(box, glow);
    }
    p.restore();
    p.setPen(QPen(look.edge, 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    // Long words step down in size to keep some air at the button's ends.
    QFont font = Paint::textFont(13, QFont::Bold, 0.3);
    while (font.pixelSize() > 10 && QFontMetricsF(font).horizontalAdvance(word) > box.width() - 24)
        font = Paint::textFont(font.pixelSize() - 1, QFont::Bold, 0.3);
    const QRectF wordBox = box.adjusted(wordFrom, 0, 0, 0).translated(0, look.textDrop - 0.5);
    Paint::drawDroppedText(p, wordBox, Qt::AlignCenter, font, word, look.text, QColor(0, 0, 0, look.text.alpha() / 3));
    p.end();
    return image;
}

// The main action (sign in, bind) is accent; cancelling is a quiet slate button.
const ButtonLook primaryNormal{QColor(0x2c, 0xc0, 0xe0), QColor(0x0c, 0x7f, 0xa2), QColor(0x07, 0x4f, 0x66), Qt::white, 80, 0, 0};
const ButtonLook primaryHover{QColor(0x5a, 0xd6, 0xef), QColor(0x14, 0x96, 0xbb), QColor(0x0a, 0x5c, 0x76), Qt::white, 100, 50, 0};
const ButtonLook primaryActive{QColor(0x0b, 0x78, 0x99), QColor(0x16, 0x9c, 0xc0), QColor(0x05, 0x42, 0x56), QColor(0xe6, 0xf8, 0xfc), 0, 0, 1};
const ButtonLook primaryDisabled{QColor(0x3a, 0x46, 0x53), QColor(0x2b, 0x34, 0x3e), QColor(0x1c, 0x23, 0x2b), QColor(0x85, 0x93, 0xa0), 24, 0, 0};
const ButtonLook quietNormal{QColor(0x3b, 0x4a, 0x5b), QColor(0x26, 0x31, 0x3e), QColor(0x12, 0x19, 0x22), QColor(0xe2, 0xea, 0xf0), 40, 0, 0};
const ButtonLook quietHover{QColor(0x4a, 0x5c, 0x70), QColor(0x2f, 0x3d, 0x4d), QColor(0x1a, 0x6f, 0x88), Qt::white, 54, 28, 0};
const ButtonLook quietActive{QColor(0x1e, 0x27, 0x32), QColor(0x2d, 0x3a, 0x49), QColor(0x0c, 0x12, 0x19), QColor(0xd0, 0xdc, 0xe5), 0, 0, 1};

QImage drawCheckBox(bool checked)
{
    QImage image = Paint::blankImage(QSize(11, 11));
    QPainter p;
    beginSmooth(p, image);
    const QRectF box(0.5, 0.5, 10, 10);
    if (checked) {
        QLinearGradient fill(0, 0, 0, 11);
        fill.setColorAt(0.0, Palette::accentLight);
        fill.setColorAt(1.0, accent);
        p.setPen(QPen(Palette::accentDeep, 1.0));
        p.setBrush(fill);
        p.drawRoundedRect(box, 2, 2);
        QPainterPath tick;
        tick.moveTo(2.6, 5.6);
        tick.lineTo(4.6, 7.6);
        tick.lineTo(8.4, 3.2);
        p.setPen(QPen(QColor(0x06, 0x33, 0x44), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(QColor(0xa9, 0xbb, 0xc8), 1.0));
        p.setBrush(QColor(0x08, 0x0d, 0x13, 200));
        p.drawRoundedRect(box, 2, 2);
    }
    p.end();
    return image;
}

// The two wordmarks are links in the bottom row: quieter than the start button.
const QColor logoInk(0xc9, 0xd6, 0xe0);
const QColor logoDrop(0, 0, 0, 120);

// The company's wordmark: its name over a short accent swash.
QImage drawCompanyLogo()
{
    QImage image = Paint::blankImage(QSize(47, 23));
    QPainter p;
    beginSmooth(p, image);
    Paint::drawDroppedText(p, QRectF(0, 0, 47, 16), Qt::AlignCenter, Paint::textFont(11, QFont::Bold, 0.2),
                           QStringLiteral("tamsel"), logoInk, logoDrop);
    QLinearGradient swash(4, 0, 43, 0);
    swash.setColorAt(0.0, withAlpha(accent, 0));
    swash.setColorAt(0.5, accent);
    swash.setColorAt(1.0, withAlpha(accent, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(swash);
    p.drawRoundedRect(QRectF(4, 18, 39, 2), 1, 1);
    p.end();
    return image;
}

// The service's wordmark: a small hexagon outline and its name in spaced capitals.
QImage drawServiceLogo()
{
    QImage image = Paint::blankImage(QSize(75, 20));
    QPainter p;
    beginSmooth(p, image);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(accent, 1.6));
    p.drawPolygon(Paint::hexagon(QPointF(8, 10), 6.6));
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::accentLight);
    p.drawPolygon(Paint::hexagon(QPointF(8, 10), 2.4));
    Paint::drawDroppedText(p, QRectF(18, 0, 57, 20), Qt::AlignLeft | Qt::AlignVCenter,
                           Paint::textFont(11, QFont::Bold, 1.6), QStringLiteral("VORLIX"), logoInk, logoDrop);
    p.end();
    return image;
}

} // namespace

std::vector<Picture> draw()
{
    const QString enter = QStringLiteral("Войти");
    const QString bind = QStringLiteral("Привязать");
    const QString cancel = QStringLiteral("Отмена");
    return {
        {QStringLiteral("bue_bg_with_lines_full.png"), drawBackground()},
        {QStringLiteral("input.png"), drawField(fieldSize, QColor(0xf7, 0xf9, 0xfb), QColor(0xe4, 0xea, 0xef), QColor(0x05, 0x09, 0x0e, 200))},
        {QStringLiteral("input_solid.png"), drawField(solidFieldSize, Qt::white, QColor(0xf2, 0xf5, 0xf7), QColor(0x9d, 0xac, 0xb8))},
        {QStringLiteral("mark_caps.png"), drawBadge(QSize(76, 15), QColor(0xd6, 0x84, 0x20), QColor(0xa3, 0x5b, 0x0d))},
        {QStringLiteral("mark_lang.png"), drawBadge(QSize(34, 15), QColor(0x1a, 0x9c, 0xc0), QColor(0x0b, 0x66, 0x82))},
        {QStringLiteral("captcha_bg.png"), drawPanel(QSize(276, 104), QColor(0xf3, 0xf6, 0xf8), QColor(0xe2, 0xe8, 0xed), QColor(0xa5, 0xb4, 0xc0), QColor())},
        {QStringLiteral("error_bg.png"), drawPanel(QSize(278, 106), QColor(0xfc, 0xf4, 0xf3), QColor(0xf0, 0xe1, 0xdf), QColor(0xd2, 0xa9, 0xa6), Palette::errorRed)},
        {QStringLiteral("error_close.png"), drawErrorClose()},
        {QStringLiteral("button_enter.png"), drawButton(enter, primaryNormal)},
        {QStringLiteral("button_enter_hover.png"), drawButton(enter, primaryHover)},
        {QStringLiteral("button_enter_active.png"), drawButton(enter, primaryActive)},
        {QStringLiteral("button_enter_disabled.png"), drawButton(enter, primaryDisabled, loaderSlotRight)},
        {QStringLiteral("button_close.png"), drawCloseButton(false)},
        {QStringLiteral("button_close_hover.png"), drawCloseButton(true)},
        {QStringLiteral("logo_tamsel.png"), drawCompanyLogo()},
        {QStringLiteral("logo_vorlix.png"), drawServiceLogo()},
        {QStringLiteral("bind-normal.png"), drawButton(bind, primaryNormal)},
        {QStringLiteral("bind-hover.png"), drawButton(bind, primaryHover)},
        {QStringLiteral("bind-active.png"), drawButton(bind, primaryActive)},
        {QStringLiteral("cancel-normal.png"), drawButton(cancel, quietNormal)},
        {QStringLiteral("cancel-hover.png"), drawButton(cancel, quietHover)},
        {QStringLiteral("cancel-active.png"), drawButton(cancel, quietActive)},
        {QStringLiteral("checkbox_off.png"), drawCheckBox(false)},
        {QStringLiteral("checkbox_on.png"), drawCheckBox(true)},
    };
}

} // namespace LoginArt
