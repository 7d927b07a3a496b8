#pragma once

#include <QString>

class QLabel;

// Text the authentication endpoint sends for the window to show ("errstr",
// "bind_message"). It may carry markup and links, which a label lays out as rich text;
// but a few hundred bytes of compressed answer unpack to tens of thousands of nested
// tags that keep the window busy for minutes, a few nested tables cost twice as much
// for every level, and a picture or a style names a file that the label would read,
// a pipe included. So what a label is given is bounded: the text is cut at maxChars,
// and it is laid out as markup only when it has at most maxTags tags, each of them
// inline formatting or a link (b, i, u, s, strong, em, big, small, span, p, br, font
// with its colour, size and face, a with its address). Anything else is shown as
// written, as plain text.
//
// The error panel is 278 x 106 pixels and shows about 250 characters; a message with
// a few links and some emphasis (the launcher's own longest has five tags) stays well
// inside both bounds and is shown unchanged.
class ServerText {
public:
    static constexpr int maxChars = 2000;
    static constexpr int maxTags = 16;
    // Marks a cut text.
    static constexpr char cutMark[] = "…";

    // Puts `text` into `label` within those bounds: as markup when it passes (the
    // label's automatic choice then decides), as plain text otherwise.
    static void show(QLabel *label, const QString &text);

private:
    // `text` cut at maxChars (never inside a surrogate pair), with cutMark when cut.
    static QString bounded(const QString &text);
    static bool markupAllowed(const QString &text);
};
