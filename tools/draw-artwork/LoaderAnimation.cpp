/*
 * Draws three pulsing dots as ten still frames and joins them into an endlessly looping GIF.
 * write() gets the pictures from frames(), saves them as PNGs in a scratch folder and passes their
 * paths to ImageMagick in playing order. drawFrame() first paints with soft edges, then makes the
 * pixels either opaque or fully transparent. The canvas size follows Paint's scale, so that has to
 * be set before frames() or write() is called.
 */
#include "LoaderAnimation.h"

#include "Paint.h"
#include "Palette.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtMath>

namespace LoaderAnimation {
namespace {

constexpr QSize frameSize(16, 11);
// Ten frames of 8 centiseconds make a loop of 0.8 seconds.
constexpr int frameCount = 10;
constexpr int frameDelayCentiseconds = 8;
constexpr int dotCount = 3;
// GIF pixels are either opaque or transparent. The indicator sits on the window's dark
// bottom strip, so soft dot edges are blended onto that colour and only the faintest
// fringe is dropped.
const QColor matte(0x0a, 0x0f, 0x16);
constexpr int opaqueFrom = 90;

QImage drawFrame(int index)
{
    QImage image = Paint::blankImage(frameSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int dot = 0; dot < dotCount; ++dot) {
        // Each dot's light rises and falls once per loop, a third of a loop after the one before.
        const qreal phase = qreal(index) / frameCount - qreal(dot) / dotCount;
        // The cosine has a period of one loop, so the step from frame 9 back to frame 0 is as
        // smooth as the others. In frame 0, dot 0 has phase 0 and light 1, while dot 1 has phase
        // -1/3 and light 0.25.
        const qreal light = 0.5 + 0.5 * qCos(2 * M_PI * phase);
        const QColor colour = QColor::fromRgbF(
            Palette::accentDeep.redF() + (Palette::accentLight.redF() - Palette::accentDeep.redF()) * light,
            Palette::accentDeep.greenF() + (Palette::accentLight.greenF() - Palette::accentDeep.greenF()) * light,
            Palette::accentDeep.blueF() + (Palette::accentLight.blueF() - Palette::accentDeep.blueF()) * light);
        const qreal radius = 1.6 + 0.6 * light;
        p.setBrush(colour);
        // The centres lie at x 2.5, 8 and 13.5. At the largest radius, 2.2, the dots span 0.3 to
        // 15.7 and just fit the 16-pixel width.
        p.drawEllipse(QPointF(2.5 + 5.5 * dot, 5.5), radius, radius);
    }
    p.end();

    // The canvas holds premultiplied colours. Converting to plain ARGB32 divides the alpha back
    // out; without that, the blend below would apply alpha twice and darken the edges.
    QImage flat = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < flat.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(flat.scanLine(y));
        for (int x = 0; x < flat.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            if (alpha < opaqueFrom) {
                line[x] = qRgba(0, 0, 0, 0);
                continue;
            }
            const auto blend = [alpha](int over, int under) { return (over * alpha + under * (255 - alpha)) / 255; };
            // qRgb() sets alpha to 255. At alpha 128, a channel of 200 over a matte of 10 becomes
            // (200 * 128 + 10 * 127) / 255 = 105.
            line[x] = qRgb(blend(qRed(line[x]), matte.red()), blend(qGreen(line[x]), matte.green()),
                           blend(qBlue(line[x]), matte.blue()));
        }
    }
    return flat;
}

} // namespace

std::vector<QImage> frames()
{
    std::vector<QImage> all;
    for (int i = 0; i < frameCount; ++i)
        all.push_back(drawFrame(i));
    return all;
}

bool write(const QString &path, QString &error)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        error = QStringLiteral("cannot make a temporary folder: %1").arg(scratch.errorString());
        return false;
    }
    // These settings come before the frame names because convert applies them to the images read
    // after them. Background disposal clears a frame before the next is shown, so a shrinking dot
    // leaves no ring behind; loop 0 repeats forever.
    QStringList arguments{QStringLiteral("-dispose"), QStringLiteral("background"), QStringLiteral("-delay"),
                          QString::number(frameDelayCentiseconds), QStringLiteral("-loop"), QStringLiteral("0")};
    const std::vector<QImage> all = frames();
    for (size_t i = 0; i < all.size(); ++i) {
        const QString name = scratch.filePath(QStringLiteral("frame%1.png").arg(i, 2, 10, QLatin1Char('0')));
        if (!all[i].save(name, "PNG")) {
            error = QStringLiteral("%1: cannot write a frame").arg(name);
            return false;
        }
        arguments << name;
    }
    // The encoder writes beside the target under another name; only a complete file is
    // renamed over the old one.
    const QString partial = QFileInfo(path).dir().filePath(QStringLiteral(".loader-partial.gif"));
    // convert takes its last argument as the output file, so this must follow the frames.
    arguments << partial;

    QProcess convert;
    convert.start(QStringLiteral("convert"), arguments);
    if (!convert.waitForStarted()) {
        error = QStringLiteral("ImageMagick's \"convert\" is needed to write %1 and could not be started (%2); "
                               "on Debian: apt-get install imagemagick")
                    .arg(path, convert.errorString());
        return false;
    }
    convert.waitForFinished(60000);
    if (convert.exitStatus() != QProcess::NormalExit || convert.exitCode() != 0) {
        error = QStringLiteral("convert failed writing %1: %2")
                    .arg(path, QString::fromLocal8Bit(convert.readAllStandardError()).trimmed());
        QFile::remove(partial);
        return false;
    }
    // QFile::rename() refuses to overwrite an existing file, so the old one has to go first. The
    // result is ignored because there may be no old file.
    QFile::remove(path);
    if (!QFile::rename(partial, path)) {
        error = QStringLiteral("%1: cannot put the animation in place").arg(path);
        QFile::remove(partial);
        return false;
    }
    return true;
}

} // namespace LoaderAnimation
