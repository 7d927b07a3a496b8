#pragma once

#include <QString>
#include <QStringList>

// The xdotool program, which finds, clicks and types into windows of an X server the
// way a person at the desktop would.
struct XDoTool {
    // What it printed, trimmed; null when it failed or took longer than 15 s.
    static QString output(const QStringList &arguments);
    // Whether it ran and succeeded (for commands that print nothing).
    static bool run(const QStringList &arguments);
};
