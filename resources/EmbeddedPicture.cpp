#include "resources/EmbeddedPicture.h"

#include "resources/EmbeddedResources.h"

#include <QFile>

namespace {

// The only scale drawn besides 1. A screen between the two (150 %) gets the twin too:
// scaling a picture down keeps it sharper than blowing one up.
constexpr int twinScale = 2;

} // namespace

QString EmbeddedPicture::nameFor(const QString &name, qreal devicePixelRatio)
{
    registerEmbeddedResources();
    if (devicePixelRatio <= 1.0)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return name;
    const QString twin = name.left(dot) + QStringLiteral("@%1x").arg(twinScale) + name.mid(dot);
    return QFile::exists(twin) ? twin : name;
}

QImage EmbeddedPicture::image(const QString &name, qreal devicePixelRatio)
{
    const QString chosen = nameFor(name, devicePixelRatio);
    QImage picture(chosen);
    // Said outright rather than left to the reader's reading of the name, which a
    // variable of the environment can turn off.
    picture.setDevicePixelRatio(chosen == name ? 1 : twinScale);
    return picture;
}

QPixmap EmbeddedPicture::pixmap(const QString &name, qreal devicePixelRatio)
{
    return QPixmap::fromImage(image(name, devicePixelRatio));
}
