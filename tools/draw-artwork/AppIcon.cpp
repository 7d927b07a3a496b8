#include "AppIcon.h"

#include "Paint.h"
#include "Palette.h"

#include <QDir>
#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

namespace AppIcon {

namespace {

constexpr int sizes[] = {256, 128, 96, 64, 48, 40, 32, 24, 20, 16};

QImage drawIcon(int size)
{
    QImage image = Paint::blankImage(QSize(size, size));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 256.0;

    // The tile: the card's colours, so the icon belongs with the windows it opens.
    const QRectF tile(8 * s, 8 * s, 240 * s, 240 * s);
    const qreal corner = 44 * s;
    QLinearGradient card(0, tile.top(), 0, tile.bottom());
    card.setColorAt(0.0, Palette::cardTop);
    card.setColorAt(1.0, Palette::stripBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(card);
    p.drawRoundedRect(tile, corner, corner);
    // A rim in the accent keeps a dark tile visible on a dark taskbar.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Palette::withAlpha(Palette::accent, size >= 32 ? 150 : 200), qMax(1.0, 5 * s)));
    p.drawRoundedRect(tile.adjusted(2 * s, 2 * s, -2 * s, -2 * s), corner - 2 * s, corner - 2 * s);

    const QPointF centre(128 * s, 130 * s);
    const qreal radius = 92 * s;
    const QPolygonF shape = Paint::hexagon(centre, radius);
    QLinearGradient body(centre + QPointF(-radius, -radius), centre + QPointF(radius, radius));
    body.setColorAt(0.0, Palette::accentLight);
    body.setColorAt(0.45, Palette::accent);
    body.setColorAt(1.0, Palette::accentDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawPolygon(shape);
    if (size >= 32) {
        // The facets of the logo mark; at the smallest sizes they only blur the letter.
        Paint::drawLogoFacets(p, shape, centre);
    }

    // The letter of the logo mark, heavier the smaller the icon, so it survives 16 px.
    const qreal u = radius / 23.0;
    const QPainterPath letter = Paint::logoLetter(centre, u);
    const qreal stroke = (size >= 48 ? 4.6 : size >= 24 ? 5.4 : 6.2) * u;
    p.setBrush(Qt::NoBrush);
    if (size >= 32) {
        p.setPen(QPen(QColor(0, 40, 60, 90), stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(letter.translated(0, 1.2 * u / 4));
    }
    p.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(letter);
    p.end();
    return image;
}

} // namespace

std::vector<Picture> draw()
{
    std::vector<Picture> pictures;
    for (const int size : sizes)
        pictures.push_back({QStringLiteral("icon-%1.png").arg(size), drawIcon(size)});
    return pictures;
}

bool writeIco(const std::vector<Picture> &pictures, const QString &path, QString &error)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        error = QStringLiteral("cannot make a temporary folder: %1").arg(scratch.errorString());
        return false;
    }
    QStringList arguments;
    for (const Picture &picture : pictures) {
        const QString file = QDir(scratch.path()).filePath(picture.name);
        if (!picture.image.save(file, "PNG")) {
            error = QStringLiteral("%1: cannot write").arg(file);
            return false;
        }
        arguments << file;
    }
    // Written beside the target, then renamed over it: a failed run keeps the old icon.
    const QString packed = QDir(scratch.path()).filePath(QStringLiteral("icon.ico"));
    arguments << packed;
    QProcess convert;
    convert.start(QStringLiteral("convert"), arguments);
    if (!convert.waitForFinished(60000) || convert.exitStatus() != QProcess::NormalExit || convert.exitCode() != 0) {
        error = QStringLiteral("ImageMagick's convert could not pack %1 (Debian: apt-get install imagemagick): %2")
                    .arg(path, QString::fromLocal8Bit(convert.readAllStandardError()).trimmed());
        return false;
    }
    QFile made(packed);
    QSaveFile target(path);
    if (!made.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly) || target.write(made.readAll()) < 0 ||
        !target.commit()) {
        error = QStringLiteral("%1: cannot write: %2").arg(path, target.errorString());
        return false;
    }
    return true;
}

} // namespace AppIcon
