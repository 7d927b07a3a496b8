#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>

class QPainter;

// Drawing pieces that several pictures share: blank canvases, blurred shadows, the
// hexagon and the logo mark, fonts, rules and labelled buttons.
namespace Paint {

// Every picture is drawn once per scale: 1 for ordinary screens and 2 for the "@2x"
// twins that Qt picks on screens of twice the density. Pictures are drawn in logical
// coordinates at any scale; only pixel-level work (the blur) asks for the scale.
void setScale(int scale);
int scale();

// A transparent canvas of `size` logical pixels: size x scale() device pixels with that
// device pixel ratio, so that a painter on it draws in logical coordinates.
QImage blankImage(QSize size);

// A box blur of the alpha channel, in place. The images it is used on are black masks,
// whose premultiplied colour channels are zero, so only alpha needs blurring.
void blurAlpha(QImage &image, int radius);

// A soft shadow of `shape` on a canvas of `size`: the shape moved down by `drop`, filled
// black at `alpha`, blurred twice by `radius` logical pixels (so it reaches 2 * radius
// beyond the shape).
QImage shadowOf(const QPainterPath &shape, QSize size, qreal drop, int alpha, int radius);

QPolygonF hexagon(QPointF centre, qreal radius);

QFont textFont(const char *family, int pixelSize, QFont::Weight weight, qreal spacing);
QFont textFont(int pixelSize, QFont::Weight weight, qreal spacing);

// The logo mark's "P": one rounded stroke's path, `unit` being the hexagon's radius / 23.
QPainterPath logoLetter(QPointF centre, qreal unit);
// The logo mark's light upper facet and shaded lower one over the hexagon `shape`.
void drawLogoFacets(QPainter &p, const QPolygonF &shape, QPointF centre);

// The logo mark: a faceted hexagon with a "P" cut from a single rounded stroke.
void drawLogoMark(QPainter &p, QPointF centre, qreal radius);

// A one-pixel accent rule across `width` from `left` at `y`, faded at both ends, with a
// faint glow below it.
void drawAccentRule(QPainter &p, qreal left, qreal width, qreal y, int peakAlpha);

// A lit rim around a rounded card: brighter along the top edge, fading down the sides.
void drawRim(QPainter &p, const QPainterPath &outline, qreal top, qreal bottom);

// Text placed in `box` by `flags` with a dark one-pixel drop below it, so it reads on any fill.
void drawDroppedText(QPainter &p, const QRectF &box, int flags, const QFont &font, const QString &text,
                     const QColor &colour, const QColor &drop);

} // namespace Paint
