/*
 * Paints a game's scene and its title as two transparent pictures, which draw returns under their
 * file names. The scene is built back to front: sky, moon, ridges and mist are clipped to the
 * card's outline, then the clip is lifted so that the rock, crystals and shards can pass beyond
 * it. A last pass over the finished picture thins out its left side. The title is made from text
 * outlines rather than plain text, so it can be measured, centred, stroked and filled with a
 * gradient.
 */
#include "SampleGameArt.h"

#include "Paint.h"
#include "Palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QtMath>

namespace SampleGameArt {
namespace {

// The moon, rock, crystals and shards are placed by fixed numbers, so a change of size means
// moving them too.
constexpr QSize artSize(250, 410);
constexpr QSize logoSize(220, 80);
// The window's card, seen from the art's top-left corner at (322, 0).
const QRectF cardPart(-20, 40, 258, 364);
// Only the right-hand corners show their rounding, because the card begins at x -20, outside the
// picture.
constexpr qreal cardRadius = 12;
constexpr qreal fadeWidth = 80;
// Stars are scattered by a seeded generator so that every run draws the same sky.
constexpr quint32 starSeed = 20240611;

// One ramp from light to deep for the crystals' facets; the logo borrows the first two for its
// subtitle and hexagons.
const QColor crystalLight(0xe9, 0xe0, 0xff);
const QColor crystalMid(0xa5, 0x8c, 0xf5);
const QColor crystalDeep(0x4e, 0x33, 0xa8);

// Returns a mountain outline closed along the picture's bottom edge, reaching up to 20 px past
// both sides so that no end shows. The two sines keep the factor between 0.1 and 1, so the crest
// never rises above baseY - height. The shorter second wave breaks up the regular rhythm.
QPolygonF ridge(qreal baseY, qreal height, qreal wavelength, qreal shift)
{
    QPolygonF points;
    points << QPointF(-20, artSize.height());
    for (int x = -20; x <= artSize.width() + 20; x += 4) {
        const qreal y = baseY - height * (0.55 + 0.3 * qSin(x / wavelength + shift) + 0.15 * qSin(x / (wavelength * 0.37) + 2 * shift));
        points << QPointF(x, y);
    }
    points << QPointF(artSize.width() + 20, artSize.height());
    return points;
}

// A crystal: a six-sided prism with a pointed top, lit from the left.
void drawCrystal(QPainter &p, QPointF base, qreal width, qreal height, qreal tilt)
{
    // The origin moves to the middle of the crystal's foot, so it tilts about that point and up is
    // negative y. Restoring at the end also gives the caller back its pen and brush.
    p.save();
    p.translate(base);
    p.rotate(tilt);
    const qreal half = width / 2;
    // Where the sides end and the point begins. A crystal 44 wide and 262 high has it at -213.6;
    // the height must exceed 1.1 times the width, or the shoulder would drop below the foot.
    const qreal shoulder = -height + width * 1.1;
    QPolygonF left, right, middle;
    // The three facets share their edges at -0.25 and 0.35 of the half width and meet at the tip,
    // so moving an edge means changing both neighbours.
    left << QPointF(-half, 0) << QPointF(-half, shoulder) << QPointF(0, -height) << QPointF(-half * 0.25, shoulder)
         << QPointF(-half * 0.25, 0);
    middle << QPointF(-half * 0.25, 0) << QPointF(-half * 0.25, shoulder) << QPointF(0, -height)
           << QPointF(half * 0.35, shoulder) << QPointF(half * 0.35, 0);
    right << QPointF(half * 0.35, 0) << QPointF(half * 0.35, shoulder) << QPointF(0, -height) << QPointF(half, shoulder)
          << QPointF(half, 0);
    // The gradients run from tip to foot in the crystal's own coordinates, so they stretch with
    // its height and turn with its tilt.
    QLinearGradient lit(0, -height, 0, 0);
    lit.setColorAt(0.0, Qt::white);
    lit.setColorAt(0.4, crystalLight);
    lit.setColorAt(1.0, crystalMid);
    QLinearGradient mid(0, -height, 0, 0);
    mid.setColorAt(0.0, crystalLight);
    mid.setColorAt(1.0, crystalDeep.lighter(130));
    QLinearGradient dark(0, -height, 0, 0);
    dark.setColorAt(0.0, crystalMid);
    dark.setColorAt(1.0, crystalDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(lit);
    p.drawPolygon(left);
    p.setBrush(mid);
    p.drawPolygon(middle);
    p.setBrush(dark);
    p.drawPolygon(right);
    // A thin highlight along the edge between the lit and the middle facet.
    p.setPen(QPen(QColor(255, 255, 255, 150), 0.8));
    p.drawLine(QPointF(-half * 0.25, shoulder), QPointF(0, -height));
    p.drawLine(QPointF(-half * 0.25, shoulder), QPointF(-half * 0.25, 0));
    p.restore();
}

// Fades to the same colour at zero alpha, so the rim vanishes without a change of hue. Unlike
// drawCrystal it leaves its pen and brush on the painter, so callers set their own before the next
// shape.
void drawGlow(QPainter &p, QPointF centre, qreal radius, const QColor &colour)
{
    QRadialGradient glow(centre, radius);
    glow.setColorAt(0.0, colour);
    glow.setColorAt(1.0, Palette::withAlpha(colour, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, radius, radius);
}

// The order of the steps is the depth of the scene: whatever comes later covers what is already
// there.
QImage drawArt()
{
    QImage image = Paint::blankImage(artSize);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

    QPainterPath panel;
    panel.addRoundedRect(cardPart, cardRadius, cardRadius);

    // The scene inside the card: a dusk sky, a moon, two mountain ridges and a
    // floating rock carrying the crystals.
    p.save();
    // Holds until the restore after the mist, and keeps the background inside the rounded card.
    p.setClipPath(panel);
    QLinearGradient sky(0, cardPart.top(), 0, cardPart.bottom());
    sky.setColorAt(0.0, QColor(0x12, 0x16, 0x34));
    sky.setColorAt(0.45, QColor(0x2c, 0x22, 0x5a));
    sky.setColorAt(0.75, QColor(0x6e, 0x3a, 0x6c));
    sky.setColorAt(0.92, QColor(0xd0, 0x7a, 0x58));
    sky.setColorAt(1.0, QColor(0xe8, 0x9a, 0x62));
    p.fillRect(cardPart, sky);

    // The stars take their numbers from one sequence, so an extra or moved call changes the rest
    // of the sky. They fall at y 40 to 239, with alpha 60 to 229 and radius 0.4 to just under 1.2.
    QRandomGenerator stars(starSeed);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 70; ++i) {
        const QPointF at(stars.bounded(artSize.width()), cardPart.top() + stars.bounded(200));
        const int alpha = 60 + int(stars.bounded(170));
        p.setBrush(QColor(255, 250, 235, alpha));
        const qreal r = 0.4 + stars.bounded(0.8);
        p.drawEllipse(at, r, r);
    }

    const QPointF moon(172, 128);
    drawGlow(p, moon, 110, QColor(0xff, 0xe6, 0xc0, 60));
    // The gradient's centre sits up and to the left of the disc's, which makes the moon look round
    // and lit from that side.
    QRadialGradient moonFill(moon + QPointF(-12, -14), 60);
    moonFill.setColorAt(0.0, QColor(0xff, 0xf7, 0xe6));
    moonFill.setColorAt(1.0, QColor(0xe9, 0xcf, 0xa8));
    p.setBrush(moonFill);
    p.drawEllipse(moon, 44, 44);
    p.setBrush(QColor(0xc9, 0xa9, 0x82, 70));
    p.drawEllipse(moon + QPointF(14, 8), 9, 7);
    p.drawEllipse(moon + QPointF(-10, 18), 6, 5);
    p.drawEllipse(moon + QPointF(4, -20), 5, 4);

    // The far ridge is slightly see-through and peaks no higher than y 282; the near one is
    // opaque, stays below y 340 and covers its foot.
    p.setBrush(QColor(0x3a, 0x24, 0x58, 230));
    p.drawPolygon(ridge(352, 70, 23, 0.7));
    p.setBrush(QColor(0x1c, 0x14, 0x33));
    p.drawPolygon(ridge(392, 52, 17, 2.1));

    // Mist along the foot of the mountains.
    QLinearGradient mist(0, 330, 0, cardPart.bottom());
    // Starts at zero alpha, so the mist has no visible upper edge at y 330.
    mist.setColorAt(0.0, QColor(0xf0, 0xa8, 0x7a, 0));
    mist.setColorAt(0.5, QColor(0xf0, 0xa8, 0x7a, 40));
    mist.setColorAt(1.0, QColor(0x10, 0x0c, 0x20, 120));
    p.fillRect(QRectF(cardPart.left(), 330, cardPart.width(), cardPart.bottom() - 330), mist);
    p.restore();

    // The rock and its crystals; the tallest crystal breaks out above the card.
    const QPointF rockTop(118, 268);
    // The clip is gone by now, so this glow may spill over the card's edge.
    drawGlow(p, QPointF(118, 170), 120, QColor(0xb0, 0x98, 0xff, 70));
    QPolygonF rock;
    rock << QPointF(52, 268) << QPointF(188, 264) << QPointF(176, 284) << QPointF(150, 300) << QPointF(134, 330)
         << QPointF(118, 350) << QPointF(104, 322) << QPointF(80, 302) << QPointF(60, 286);
    QLinearGradient rockFill(0, 264, 0, 350);
    rockFill.setColorAt(0.0, QColor(0x4a, 0x34, 0x5e));
    rockFill.setColorAt(1.0, QColor(0x16, 0x10, 0x26));
    p.setPen(Qt::NoPen);
    p.setBrush(rockFill);
    p.drawPolygon(rock);
    p.setPen(QPen(QColor(0xff, 0xc2, 0x90, 150), 1.2));
    // A warm rim light; its ends repeat the rock's first two corners and have to move with them.
    p.drawLine(QPointF(52, 268), QPointF(188, 264));

    // Later crystals stand in front. The fourth is the tall one: from y 268 it reaches 262 px up
    // to y 6, which is 34 px above the card's top.
    drawCrystal(p, rockTop + QPointF(-44, 2), 22, 90, -14);
    drawCrystal(p, rockTop + QPointF(40, 0), 26, 118, 12);
    drawCrystal(p, rockTop + QPointF(-20, 0), 18, 64, -6);
    drawCrystal(p, rockTop, 44, 262, 0);
    drawCrystal(p, rockTop + QPointF(18, 2), 16, 56, 18);

    // Shards drifting up from the rock, some of them above the card.
    const QPointF shards[] = {{60, 92}, {182, 60}, {150, 20}, {74, 30}, {40, 180}, {200, 200}};
    // One width for each shard, in the same order. The loop counts the shards, so both arrays must
    // keep the same length.
    const qreal sizes[] = {7, 9, 6, 5, 6, 8};
    for (size_t i = 0; i < std::size(shards); ++i) {
        drawGlow(p, shards[i] - QPointF(0, sizes[i]), sizes[i] * 2.5, QColor(0xc8, 0xb8, 0xff, 80));
        // Odd shards lean right and even ones left, so the swarm does not look lined up.
        drawCrystal(p, shards[i], sizes[i], sizes[i] * 2.6, i % 2 ? 20 : -25);
    }
    drawGlow(p, QPointF(118, 8), 26, QColor(255, 255, 255, 120));

    // The left part fades into the card, so the art has no hard edge next to the form.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // DestinationIn multiplies the alpha of what is already painted by that of the fill, whose
    // colour does not matter. At x 40 half remains; from x 80 on nothing changes. It must come
    // last, since anything drawn later would escape the fade.
    QLinearGradient fade(0, 0, fadeWidth, 0);
    fade.setColorAt(0.0, QColor(0, 0, 0, 0));
    fade.setColorAt(1.0, QColor(0, 0, 0, 255));
    p.fillRect(QRectF(0, 0, artSize.width(), artSize.height()), fade);
    p.end();
    return image;
}

// The game's name in gold serif capitals, "ЭФИРА" in spaced letters between two rules.
QImage drawLogo()
{
    QImage image = Paint::blankImage(logoSize);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    const QFont big = Paint::textFont(Palette::serifFamily, 34, QFont::Bold, 1.0);
    QPainterPath title;
    title.addText(0, 0, big, QStringLiteral("ОСКОЛКИ"));
    const QRectF bounds = title.boundingRect();
    // Centres the visible outline, not the text's origin, and sets its lowest point at y 40. For
    // an outline 200 wide starting at x 2 the shift is 10 - 2 = 8, so it spans 10 to 210.
    title.translate((logoSize.width() - bounds.width()) / 2 - bounds.left(), 40 - bounds.bottom());

    // The wide dark outline goes first and slightly lower; the gold letters then cover its inner
    // part, leaving a border with a shadow. Round joins keep sharp corners from growing spikes.
    p.setPen(QPen(QColor(0x1a, 0x0e, 0x24, 220), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(title.translated(0, 1.5));
    QLinearGradient gold(0, 40 - bounds.height(), 0, 40);
    gold.setColorAt(0.0, QColor(0xff, 0xf4, 0xc8));
    gold.setColorAt(0.5, QColor(0xf2, 0xc0, 0x5c));
    gold.setColorAt(1.0, QColor(0xb0, 0x6a, 0x1c));
    p.setPen(QPen(QColor(0x5a, 0x2e, 0x0c), 1.2));
    p.setBrush(gold);
    p.drawPath(title);

    const QFont small = Paint::textFont(Palette::serifFamily, 15, QFont::Bold, 6.0);
    QPainterPath subtitle;
    subtitle.addText(0, 0, small, QStringLiteral("ЭФИРА"));
    const QRectF subBounds = subtitle.boundingRect();
    // Centred like the title, then moved 3 px to the right, with its lowest point at y 64.
    subtitle.translate((logoSize.width() - subBounds.width()) / 2 - subBounds.left() + 3, 64 - subBounds.bottom());
    p.setPen(QPen(QColor(0x1a, 0x0e, 0x24, 200), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(subtitle.translated(0, 1));
    p.setPen(Qt::NoPen);
    p.setBrush(crystalLight);
    p.drawPath(subtitle);

    const qreal ruleY = 64 - subBounds.height() / 2;
    // Each rule starts 12 px beyond the subtitle's edge. With a subtitle 80 wide the gap is 52, so
    // the right rule runs from x 162 to 214 in the 220 px picture.
    const qreal gap = subBounds.width() / 2 + 12;
    const qreal centre = logoSize.width() / 2.0;
    for (const int side : {-1, 1}) {
        QLinearGradient rule(centre + side * gap, 0, centre + side * (gap + 52), 0);
        rule.setColorAt(0.0, QColor(0xf2, 0xc0, 0x5c, 230));
        rule.setColorAt(1.0, QColor(0xf2, 0xc0, 0x5c, 0));
        // On the left side the outer end has the smaller x, so qMin picks the rectangle's left
        // edge for both sides, while the gradient still fades outwards.
        p.fillRect(QRectF(qMin(centre + side * gap, centre + side * (gap + 52)), ruleY, 52, 1.4), rule);
        p.setBrush(crystalMid);
        // Sits between word and rule; 0.7 is half the rule's thickness, so the hexagon is centred
        // on it.
        p.drawPolygon(Paint::hexagon(QPointF(centre + side * (gap - 5), ruleY + 0.7), 3));
    }
    p.end();
    return image;
}

} // namespace

// The preview looks these pictures up by the same names, so a rename here has to be made there as
// well.
std::vector<Picture> draw()
{
    return {{QStringLiteral("art.png"), drawArt()}, {QStringLiteral("logo.png"), drawLogo()}};
}

} // namespace SampleGameArt
