#pragma once

#include <QString>

// Starts a program the way the system's shell does: detached, in the given working
// directory, with a command-line parameter text. Nothing waits for the program.
//
// Returns a number above 32 when it started; otherwise the shell's error number
// (0 to 32), for example 2 for a missing file, 3 for a missing folder, 5 for access
// denied, 11 for a file that is not a program.
int shellExecute(const QString &file, const QString &parameters, const QString &workingDirectory);
