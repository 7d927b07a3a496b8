#include "login/BoundedPicture.h"

#include <QBuffer>
#include <QImageReader>

QImage BoundedPicture::read(const QByteArray &data, int maxSide, QSize *declared)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header alone: a format that cannot tell its size before decoding is refused
    // like a broken picture.
    const QSize size = reader.size();
    if (declared)
        *declared = size;
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide)
        return QImage();
    QImage image;
    if (!reader.read(&image))
        return QImage();
    return image;
}
