#pragma once

#include "Picture.h"

#include <vector>

// The login window's pictures: its whole face (bue_bg_with_lines_full.png, 572 x 450),
// the fields, badges and panels its style sheet names, and every button state. Each is
// drawn at the size of the widget that shows it.
namespace LoginArt {

std::vector<Picture> draw();

} // namespace LoginArt
