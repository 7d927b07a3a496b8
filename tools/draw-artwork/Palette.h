#pragma once

#include <QColor>

// The launcher's colours and typefaces, shared by every picture so that the splash, the
// login window and the countdown read as one product.
namespace Palette {

constexpr char sansFamily[] = "DejaVu Sans";
// The sample game's logo is set in the serif cut, to tell the game from the launcher.
constexpr char serifFamily[] = "DejaVu Serif";
constexpr char productName[] = "Пелмора";

const QColor accent(0x1f, 0xb5, 0xd6);
const QColor accentDeep(0x0d, 0x75, 0x95); // the colour of the figures in the splash's status line
const QColor accentLight(0x7f, 0xe3, 0xf5);

// The card: lighter at the top, darker towards the strip at the bottom.
const QColor cardTop(0x20, 0x2c, 0x3a);
const QColor cardBottom(0x12, 0x19, 0x23);
const QColor stripTop(0x0b, 0x11, 0x18);
const QColor stripBottom(0x08, 0x0c, 0x11);
const QColor mutedText(0x8f, 0xa6, 0xb8);

// Light panels and fields carry the windows' dark text (#3d3a36) and red errors (#b00000).
const QColor ink(0x3d, 0x3a, 0x36);
const QColor errorRed(0xb0, 0x00, 0x00);

inline QColor withAlpha(const QColor &colour, int alpha)
{
    return QColor(colour.red(), colour.green(), colour.blue(), alpha);
}

} // namespace Palette
