#pragma once

#include "Picture.h"

#include <QImage>
#include <vector>

// Mock-ups for judging the pictures together: the login window (with and without the
// game's art, with the error panel, on the binding page) and the countdown, each on a
// patterned desktop so that transparency shows, with sample texts where the windows
// put theirs. Not used by the launcher.
namespace Preview {

std::vector<Picture> compose(const std::vector<Picture> &launcher, const std::vector<Picture> &game,
                             const QImage &loaderFrame);

} // namespace Preview
