#pragma once

#include <QString>

// Reading the symbols name of an XKB keymap, the one place where X names the layouts
// the user has set up: "pc+us+ru:2+inet(evdev)+group(alt_shift_toggle)" is a model
// part ("pc"), the layout of the first group ("us"), the layout of the second group
// ("ru:2") and option parts. Layouts may carry a variant ("us(dvorak)") and a
// vendor folder ("macintosh_vndr/us").
namespace XkbSymbols {

// The layout of the zero-based group `group`, with its variant but without the group
// index and the vendor folder: "ru" for group 1 above, "us(dvorak)" for group 0 of
// "pc+us(dvorak)". Empty when the name sets no layout for that group.
QString layoutOfGroup(const QString &symbols, int group);

// The two-letter ISO 639 language typed with an XKB layout ("ua" -> "uk",
// "us(dvorak)" -> "en", "ca(eng)" -> "en"), lower case. Layout codes are mostly
// country codes, and a country's code is often some other language's code ("by",
// "dk", "se", "ge" are not Belarusian, Danish, Swedish, Georgian), so a code that is
// not in the table is never taken for a language: unknown layouts give an empty text.
QString languageOfLayout(const QString &layout);

} // namespace XkbSymbols
