#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// A picture from outside the program (a captcha from the server, the artwork of
// "pelmora.dat", which arrives through the update list), read only when its header
// promises a picture of a size the window can use. A few kilobytes of compressed data
// can declare a picture of gigabytes once decoded, so the size is looked at before a
// single pixel.
class BoundedPicture {
public:
    // The picture (format taken from the data); a null image when the data is no
    // picture, when its header gives no size, or when a side is above `maxSide`.
    // `declared`, when given, receives the size the header gave (invalid if none).
    static QImage read(const QByteArray &data, int maxSide, QSize *declared = nullptr);
};
