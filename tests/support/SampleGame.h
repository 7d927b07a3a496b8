#pragma once

#include <QString>
#include <QStringList>

// What the sample game (build/bin/game.exe) leaves behind about its starts.
struct SampleGame {
    // One entry per start of the game whose folder is `folder`, oldest first: its
    // arguments joined by "|" (empty for a start without arguments).
    static QStringList starts(const QString &folder);
};
