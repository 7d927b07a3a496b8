// draw-artwork: draws the launcher's pictures into a resources folder.
//
//   draw-artwork [folder]      (default: the source tree's resources/)
//
// splash.png (349 x 112) is the face of the update splash window: a dark card with a
// soft shadow whose outer pixels are fully transparent, the logo mark and the product
// name on top, and a darker strip at the bottom (y 80 to 112) under the white status
// line the window writes at (12, 85). progress.png (324 x 26) fills the progress bar.
// Only the sizes and the transparency are fixed by the windows that use them; the rest
// is the product's look and can change here freely. Text is set in DejaVu Sans
// (Debian: fonts-dejavu-core), and the program refuses to draw with a stand-in font.

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSaveFile>
#include <QTextStream>
#include <QtMath>

#include <vector>

namespace {

constexpr char fontFamily[] = "DejaVu Sans";
constexpr char productName[] = "Пелмора";
constexpr char tagline[] = "VORLIX · ИГРОВОЙ ЛАУНЧЕР";

constexpr QSize splashSize(349, 112);
constexpr QSize progressSize(324, 26);
// Where the window's status line sits; everything below this stays dark.
constexpr int statusStripTop = 80;

const QColor accent(0x1f, 0xb5, 0xd6);
const QColor accentDeep(0x0d, 0x75, 0x95); // the colour of the figures in the status line
const QColor accentLight(0x7f, 0xe3, 0xf5);

int fail(const QString &message)
{
    QTextStream(stderr) << "draw-artwork: " << message << Qt::endl;
    return 1;
}

QImage blankImage(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A box blur of the alpha channel, in place. The images it is used on are black masks,
// whose premultiplied colour channels are zero, so only alpha needs blurring.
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
            line[x] = qRgba(0, 0, 0, sum / span);
        }
    }
}

QPolygonF hexagon(QPointF centre, qreal radius)
{
    QPolygonF points;
    for (int i = 0; i < 6; ++i) {
        const qreal angle = qDegreesToRadians(-90.0 + 60.0 * i);
        points << centre + QPointF(radius * qCos(angle), radius * qSin(angle));
    }
    return points;
}

QFont textFont(int pixelSize, QFont::Weight weight, qreal spacing)
{
    QFont font{QLatin1String(fontFamily)};
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// The logo mark: a faceted hexagon with a "P" cut from a single rounded stroke.
void drawLogo(QPainter &p, QPointF centre, qreal radius)
{
    const QPolygonF shape = hexagon(centre, radius);

    p.save();
    p.setPen(Qt::NoPen);
    QRadialGradient halo(centre, radius * 2.2);
    halo.setColorAt(0.0, QColor(accent.red(), accent.green(), accent.blue(), 90));
    halo.setColorAt(1.0, QColor(accent.red(), accent.green(), accent.blue(), 0));
    p.setBrush(halo);
    p.drawEllipse(centre, radius * 2.2, radius * 2.2);

    p.setBrush(QColor(0, 0, 0, 110));
    p.drawPolygon(shape.translated(0, 2));

    QLinearGradient body(centre + QPointF(-radius, -radius), centre + QPointF(radius, radius));
    body.setColorAt(0.0, accentLight);
    body.setColorAt(0.45, accent);
    body.setColorAt(1.0, accentDeep);
    p.setBrush(body);
    p.drawPolygon(shape);

    // The upper facet catches the light.
    QPolygonF facet;
    facet << shape[5] << shape[0] << shape[1] << centre;
    p.setBrush(QColor(255, 255, 255, 46));
    p.drawPolygon(facet);
    QPolygonF shade;
    shade << shape[2] << shape[3] << shape[4] << centre;
    p.setBrush(QColor(0, 20, 35, 50));
    p.drawPolygon(shade);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 90), 1.0));
    p.drawPolygon(shape);

    const qreal s = radius / 23.0;
    QPainterPath letter;
    letter.moveTo(centre + QPointF(-6.0 * s, 11.0 * s));
    letter.lineTo(centre + QPointF(-6.0 * s, -11.0 * s));
    letter.lineTo(centre + QPointF(1.0 * s, -11.0 * s));
    letter.arcTo(QRectF(centre + QPointF(-5.5 * s, -11.0 * s), QSizeF(13.0 * s, 13.0 * s)), 90, -180);
    letter.lineTo(centre + QPointF(-6.0 * s, 2.0 * s));
    p.setPen(QPen(QColor(0, 40, 60, 90), 4.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(letter.translated(0, 1.2));
    p.setPen(QPen(Qt::white, 4.6 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(letter);
    p.restore();
}

QImage drawSplash()
{
    QImage image = blankImage(splashSize);
    const QRectF card(3, 2, splashSize.width() - 6, splashSize.height() - 6);
    constexpr qreal cornerRadius = 10;
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, cornerRadius, cornerRadius);

    // Soft shadow, kept inside the picture: its blur reaches 4 px at most, so the
    // outermost corner pixels stay fully transparent.
    QImage shadow = blankImage(splashSize);
    {
        QPainter sp(&shadow);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.translate(0, 1.5);
        sp.fillPath(cardPath, QColor(0, 0, 0, 150));
    }
    blurAlpha(shadow, 2);
    blurAlpha(shadow, 2);

    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    p.drawImage(0, 0, shadow);

    // The card.
    QLinearGradient face(0, card.top(), 0, statusStripTop);
    face.setColorAt(0.0, QColor(0x20, 0x2c, 0x3a));
    face.setColorAt(1.0, QColor(0x12, 0x19, 0x23));
    p.fillPath(cardPath, face);

    p.save();
    p.setClipPath(cardPath);

    // Faint hexagon outlines drifting off the right edge give the face some depth.
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 4; ++i) {
        p.setPen(QPen(QColor(accent.red(), accent.green(), accent.blue(), 22 - 4 * i), 1.2));
        p.drawPolygon(hexagon(QPointF(318, 34), 30 + 16 * i));
    }
    QRadialGradient rightGlow(QPointF(318, 34), 90);
    rightGlow.setColorAt(0.0, QColor(accent.red(), accent.green(), accent.blue(), 26));
    rightGlow.setColorAt(1.0, QColor(accent.red(), accent.green(), accent.blue(), 0));
    p.fillRect(card, rightGlow);

    // The status strip: darker, so white text reads, with an accent rule above it.
    const QRectF strip(card.left(), statusStripTop, card.width(), card.bottom() - statusStripTop);
    QLinearGradient stripFill(0, strip.top(), 0, strip.bottom());
    stripFill.setColorAt(0.0, QColor(0x0b, 0x11, 0x18));
    stripFill.setColorAt(1.0, QColor(0x08, 0x0c, 0x11));
    p.fillRect(strip, stripFill);
    QLinearGradient rule(card.left(), 0, card.right(), 0);
    rule.setColorAt(0.0, QColor(accent.red(), accent.green(), accent.blue(), 0));
    rule.setColorAt(0.25, QColor(accent.red(), accent.green(), accent.blue(), 220));
    rule.setColorAt(0.6, QColor(accent.red(), accent.green(), accent.blue(), 90));
    rule.setColorAt(1.0, QColor(accent.red(), accent.green(), accent.blue(), 0));
    p.fillRect(QRectF(card.left(), statusStripTop, card.width(), 1), rule);
    QLinearGradient ruleGlow(0, statusStripTop + 1, 0, statusStripTop + 5);
    ruleGlow.setColorAt(0.0, QColor(accent.red(), accent.green(), accent.blue(), 34));
    ruleGlow.setColorAt(1.0, QColor(accent.red(), accent.green(), accent.blue(), 0));
    p.fillRect(QRectF(card.left(), statusStripTop + 1, card.width(), 4), ruleGlow);
    p.restore();

    // A lit rim: brighter along the top edge, fading down the sides.
    QLinearGradient rim(0, card.top(), 0, card.bottom());
    rim.setColorAt(0.0, QColor(255, 255, 255, 46));
    rim.setColorAt(0.5, QColor(255, 255, 255, 14));
    rim.setColorAt(1.0, QColor(255, 255, 255, 8));
    p.setPen(QPen(QBrush(rim), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);

    drawLogo(p, QPointF(38, 40), 22);

    // The product name, with the company line under a short accent bar.
    const qreal textLeft = 72;
    const QFont nameFont = textFont(27, QFont::Bold, 0.4);
    p.setFont(nameFont);
    QPainterPath name;
    name.addText(QPointF(textLeft, 40), nameFont, QString::fromUtf8(productName));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawPath(name.translated(0, 1.5));
    QLinearGradient nameFill(0, 18, 0, 41);
    nameFill.setColorAt(0.0, Qt::white);
    nameFill.setColorAt(1.0, QColor(0xc8, 0xe8, 0xf2));
    p.setBrush(nameFill);
    p.drawPath(name);

    QLinearGradient bar(textLeft, 0, textLeft + 26, 0);
    bar.setColorAt(0.0, accent);
    bar.setColorAt(1.0, accentLight);
    p.setBrush(bar);
    p.drawRoundedRect(QRectF(textLeft + 1, 48, 26, 2.5), 1.25, 1.25);

    p.setFont(textFont(10, QFont::Normal, 1.6));
    p.setPen(QColor(0x8f, 0xa6, 0xb8));
    p.drawText(QPointF(textLeft + 1, 65), QString::fromUtf8(tagline));
    p.end();
    return image;
}

QImage drawProgress()
{
    QImage image = blankImage(progressSize);
    const QRectF pill(0.5, 1.5, progressSize.width() - 1, progressSize.height() - 3);
    constexpr qreal radius = 6;
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient fill(0, 0, progressSize.width(), 0);
    fill.setColorAt(0.0, accentDeep);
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

bool writePng(const QImage &image, const QString &path, QString &error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        error = QStringLiteral("%1: cannot write: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Drawing needs fonts but no screen; the same pixels come out with or without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QStringList args = app.arguments().mid(1);
    if (args.size() > 1) {
        QTextStream(stderr) << "usage: draw-artwork [folder]" << Qt::endl;
        return 2;
    }
    const QDir folder(args.isEmpty() ? QStringLiteral(PELMORA_RESOURCES_DIR) : args.first());
    if (!folder.exists())
        return fail(QStringLiteral("%1: no such folder").arg(folder.path()));

    // A substituted font would silently change every picture: refuse instead.
    const QFontDatabase fonts;
    if (!fonts.families().contains(QLatin1String(fontFamily)) ||
        !fonts.styles(QLatin1String(fontFamily)).contains(QStringLiteral("Bold")) ||
        QFontInfo(textFont(27, QFont::Bold, 0)).family() != QLatin1String(fontFamily))
        return fail(QStringLiteral("the font \"%1\" (regular and bold) is not installed; on Debian: "
                                   "apt-get install fonts-dejavu-core")
                        .arg(QLatin1String(fontFamily)));

    QString error;
    const QString splashPath = folder.filePath(QStringLiteral("splash.png"));
    const QString progressPath = folder.filePath(QStringLiteral("progress.png"));
    if (!writePng(drawSplash(), splashPath, error) || !writePng(drawProgress(), progressPath, error))
        return fail(error);
    QTextStream(stdout) << splashPath << '\n' << progressPath << Qt::endl;
    return 0;
}
