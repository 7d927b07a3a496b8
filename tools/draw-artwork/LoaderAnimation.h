#pragma once

#include <QImage>
#include <QString>
#include <vector>

// The login window's loading indicator (loader.gif, 16 x 11): three dots that light up
// one after the other, looping. Qt writes no GIF, so the frames are drawn here and
// ImageMagick's "convert" encodes them. Frames are drawn at Paint's current scale.
namespace LoaderAnimation {

std::vector<QImage> frames();

// Writes the animation to `path` (through a temporary name). On failure returns false
// and says why in `error`, for instance that ImageMagick is not installed.
bool write(const QString &path, QString &error);

} // namespace LoaderAnimation
