#pragma once

#include <QByteArray>
#include <QImage>

// A captcha picture as the server sends it, read only when its header promises a
// picture of a captcha's size. A few kilobytes of compressed data can declare a
// picture of gigabytes once decoded, so the size is looked at before a single pixel.
class CaptchaPicture {
public:
    // The panel shows 120 x 60; a service may send a larger picture for sharp screens,
    // but nothing near this. A picture at the limit costs 4 MiB once decoded.
    static constexpr int maxSide = 1024;

    // The picture (format taken from the data); a null image when the data is no
    // picture, when its header gives no size, or when a side is above maxSide.
    static QImage read(const QByteArray &data);
};
