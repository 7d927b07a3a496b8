#pragma once

#include "Picture.h"

#include <vector>

// The small picture windows: the update splash (splash.png, 349 x 112, with the progress
// fill progress.png, 324 x 26) and the automatic sign-in countdown (auth_timeout.png,
// 349 x 112). Both faces are the same card: logo mark and product name on top, a darker
// strip below an accent rule where the window writes its white text.
namespace SplashArt {

std::vector<Picture> draw();

} // namespace SplashArt
