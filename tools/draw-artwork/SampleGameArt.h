#pragma once

#include "Picture.h"

#include <vector>

// The sample game project's artwork for the login window, kept in pelmora.dat: art.png
// (250 x 410) and logo.png (220 x 80) of a made-up game, "Осколки Эфира". The art is
// painted with its top-left corner at (322, 0) over the window's card: it fills the
// card's right part, fades into it on the left and lets a crystal rise above its top.
namespace SampleGameArt {

std::vector<Picture> draw();

} // namespace SampleGameArt
