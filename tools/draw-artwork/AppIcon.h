#pragma once

#include "Picture.h"

#include <QString>

#include <vector>

// The launcher's program icon: the logo mark on a dark tile, one picture for each size
// Windows asks for (Explorer, the taskbar, shortcuts, "Apps & Features", the title bar at
// 100 % to 200 %). Each size is drawn for itself rather than scaled, so that the small
// ones keep a letter that reads.
namespace AppIcon {

// 16, 20, 24, 32, 40, 48, 64, 96, 128 and 256 pixels square, largest first.
std::vector<Picture> draw();

// Packs the pictures into one Windows icon file (ImageMagick's convert; the 256-pixel
// image goes in as PNG, as Windows expects). False with `error` set when it cannot.
bool writeIco(const std::vector<Picture> &sizes, const QString &path, QString &error);

} // namespace AppIcon
