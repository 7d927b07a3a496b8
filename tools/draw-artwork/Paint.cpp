/*
 * Keeps the scale that the pictures share and builds their common pieces. blankImage() reads the
 * scale when it makes a canvas, which then carries it as its device pixel ratio, so painting code
 * can stay in logical coordinates. shadowOf() has to convert its radius itself, since blurAlpha()
 * counts device pixels. hexagon(), logoLetter() and drawLogoFacets() supply the parts that
 * drawLogoMark() stacks. Functions given a caller's painter leave its state as they found it,
 * except drawLogoFacets(), which leaves its own brush set.
 */
#include "Paint.h"

#include "Palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QtMath>

#include <vector>

namespace Paint {
namespace {

int currentScale = 1;

} // namespace

void setScale(int scale)
{
    // Takes effect from the next blankImage(); canvases already made keep their own ratio.
    currentScale = scale;
}

int scale()
{
    return currentScale;
}

QImage blankImage(QSize size)
{
    QImage image(size * currentScale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(currentScale);
    // A new QImage has undefined contents, so it must be cleared before anything is blended onto
    // it.
    image.fill(Qt::transparent);
    return image;
}

// Blurs rows into `pass`, then columns of `pass` back into the image, which gives a square blur
// for two short sums per pixel. With radius 1, a lone alpha of 255 becomes 85 in three pixels of
// its row, then 28 in a 3 x 3 block. Radius 0 leaves alpha unchanged.
void blurAlpha(QImage &image, int radius)
{
    const int w = image.width();
    const int h = image.height();
    std::vector<int> alpha(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[size_t(y) * size_t(w) + size_t(x)] = qAlpha(line[x]);
    }
    const int span = 2 * radius + 1;
    std::vector<int> pass(alpha.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int xx = x + k;
                if (xx >= 0 && xx < w)
                    sum += alpha[size_t(y) * size_t(w) + size_t(xx)];
            }
            // Neighbours outside the image count as transparent but the divisor stays the full
            // span, so a shape that touches the border fades there.
            pass[size_t(y) * size_t(w) + size_t(x)] = sum / span;
        }
    }
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = y + k;
                if (yy >= 0 && yy < h)
                    sum += pass[size_t(yy) * size_t(w) + size_t(x)];
            }
            // The pixel is rewritten as black, so any colour the image had is lost.
            line[x] = qRgba(0, 0, 0, sum / span);
        }
    }
}

QImage shadowOf(const QPainterPath &shape, QSize size, qreal drop, int alpha, int radius)
{
    QImage shadow = blankImage(size);
    {
        // The inner block ends the painter before the blur reads and writes the pixels directly.
        QPainter sp(&shadow);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.translate(0, drop);
        sp.fillPath(shape, QColor(0, 0, 0, alpha));
    }
    // The blur works on device pixels: at twice the scale it spreads twice as many.
    const int deviceRadius = radius * int(shadow.devicePixelRatio());
    blurAlpha(shadow, deviceRadius);
    blurAlpha(shadow, deviceRadius);
    return shadow;
}

// Corners run clockwise on screen from the top: 0 top, 1 upper right, 2 lower right, 3 bottom, 4
// lower left, 5 upper left. drawLogoFacets() picks corners by these numbers, so the order must not
// change.
QPolygonF hexagon(QPointF centre, qreal radius)
{
    QPolygonF points;
    for (int i = 0; i < 6; ++i) {
        const qreal angle = qDegreesToRadians(-90.0 + 60.0 * i);
        points << centre + QPointF(radius * qCos(angle), radius * qSin(angle));
    }
    return points;
}

QFont textFont(const char *family, int pixelSize, QFont::Weight weight, qreal spacing)
{
    QFont font{QLatin1String(family)};
    // Sized in pixels rather than points, so the text does not depend on the screen's DPI setting.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QFont textFont(int pixelSize, QFont::Weight weight, qreal spacing)
{
    return textFont(Palette::sansFamily, pixelSize, weight, spacing);
}

QPainterPath logoLetter(QPointF centre, qreal unit)
{
    const qreal s = unit;
    QPainterPath letter;
    letter.moveTo(centre + QPointF(-6.0 * s, 11.0 * s));
    letter.lineTo(centre + QPointF(-6.0 * s, -11.0 * s));
    letter.lineTo(centre + QPointF(1.0 * s, -11.0 * s));
    // The circle's centre is (1, -4.5) in units. Starting at its top, (1, -11), where the line
    // before ends, the arc turns 180 degrees clockwise (negative in Qt) and ends at (1, 2), level
    // with the closing line back to the stem.
    letter.arcTo(QRectF(centre + QPointF(-5.5 * s, -11.0 * s), QSizeF(13.0 * s, 13.0 * s)), 90, -180);
    letter.lineTo(centre + QPointF(-6.0 * s, 2.0 * s));
    return letter;
}

// Expects six corners in hexagon()'s order and a painter without a pen, or the facets would get
// outlines.
void drawLogoFacets(QPainter &p, const QPolygonF &shape, QPointF centre)
{
    // The upper facet catches the light.
    QPolygonF facet;
    facet << shape[5] << shape[0] << shape[1] << centre;
    p.setBrush(QColor(255, 255, 255, 46));
    p.drawPolygon(facet);
    QPolygonF shade;
    shade << shape[2] << shape[3] << shape[4] << centre;
    p.setBrush(QColor(0, 20, 35, 50));
    p.drawPolygon(shade);
}

void drawLogoMark(QPainter &p, QPointF centre, qreal radius)
{
    using Palette::accent;
    const QPolygonF shape = hexagon(centre, radius);

    // The layers go from back to front: halo, drop shadow, body, facets, outline, letter. The halo
    // reaches 2.2 times the radius, so a mark of radius 6.5 needs 14.3 pixels around its centre to
    // show it whole.
    p.save();
    p.setPen(Qt::NoPen);
    QRadialGradient halo(centre, radius * 2.2);
    halo.setColorAt(0.0, Palette::withAlpha(accent, 90));
    halo.setColorAt(1.0, Palette::withAlpha(accent, 0));
    p.setBrush(halo);
    p.drawEllipse(centre, radius * 2.2, radius * 2.2);

    p.setBrush(QColor(0, 0, 0, 110));
    p.drawPolygon(shape.translated(0, 2));

    QLinearGradient body(centre + QPointF(-radius, -radius), centre + QPointF(radius, radius));
    body.setColorAt(0.0, Palette::accentLight);
    body.setColorAt(0.45, accent);
    body.setColorAt(1.0, Palette::accentDeep);
    p.setBrush(body);
    p.drawPolygon(shape);

    drawLogoFacets(p, shape, centre);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 90), 1.0));
    p.drawPolygon(shape);

    // The letter is designed for a radius of 23, where its stroke is 4.6 wide; at 6.5 the stroke
    // is about 1.3. The shadow offsets and the outline's width do not shrink with it.
    const qreal s = radius / 23.0;
    const QPainterPath letter = logoLetter(centre, s);
    p.setPen(QPen(QColor(0, 40, 60, 90), 4.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(letter.translated(0, 1.2));
    p.setPen(QPen(Qt::white, 4.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(letter);
    p.restore();
}

void drawAccentRule(QPainter &p, qreal left, qreal width, qreal y, int peakAlpha)
{
    using Palette::accent;
    using Palette::withAlpha;
    QLinearGradient rule(left, 0, left + width, 0);
    rule.setColorAt(0.0, withAlpha(accent, 0));
    rule.setColorAt(0.25, withAlpha(accent, peakAlpha));
    // Multiplying first matters, because 90 / 220 alone is 0 in integers. A peak of 220 gives 90
    // here and 34 for the glow; a peak of 120 gives 49 and 18.
    rule.setColorAt(0.6, withAlpha(accent, peakAlpha * 90 / 220));
    rule.setColorAt(1.0, withAlpha(accent, 0));
    p.fillRect(QRectF(left, y, width, 1), rule);
    QLinearGradient glow(0, y + 1, 0, y + 5);
    glow.setColorAt(0.0, withAlpha(accent, peakAlpha * 34 / 220));
    glow.setColorAt(1.0, withAlpha(accent, 0));
    p.fillRect(QRectF(left, y + 1, width, 4), glow);
}

void drawRim(QPainter &p, const QPainterPath &outline, qreal top, qreal bottom)
{
    QLinearGradient rim(0, top, 0, bottom);
    rim.setColorAt(0.0, QColor(255, 255, 255, 46));
    rim.setColorAt(0.5, QColor(255, 255, 255, 14));
    rim.setColorAt(1.0, QColor(255, 255, 255, 8));
    p.save();
    // The line is centred on the outline, so half of its width falls outside the shape.
    p.setPen(QPen(QBrush(rim), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    p.restore();
}

void drawDroppedText(QPainter &p, const QRectF &box, int flags, const QFont &font, const QString &text,
                     const QColor &colour, const QColor &drop)
{
    p.save();
    p.setFont(font);
    // The drop is painted first so that the text covers it where they overlap.
    p.setPen(drop);
    p.drawText(box.translated(0, 1), flags, text);
    p.setPen(colour);
    p.drawText(box, flags, text);
    p.restore();
}

} // namespace Paint
