#pragma once

#include <QString>

// Lines for the person at the terminal, always UTF-8 whatever the locale says, and
// flushed at once so that a program reading the output sees each line as it happens.
class Console {
public:
    static void out(const QString &line);
    static void err(const QString &line);
};
