#pragma once

#include <QString>
#include <QStringList>

// The xdotool program, which finds, clicks and types into windows of an X server the
// way a person at the desktop would. It types Cyrillic with keys of the keymap only on
// a server with the Russian layout (PrivateXServer's, scripts/test's display); on any
// other it binds spare keys for a moment, which a busy window may read wrong.
struct XDoTool {
    // What it printed, trimmed; null when it failed or took longer than 15 s.
    static QString output(const QStringList &arguments);
    // Whether it ran and succeeded (for commands that print nothing).
    static bool run(const QStringList &arguments);
};
