#pragma once

#include <cstdio>

// Whether `stream` writes to a terminal, where a line can be redrawn in place; a pipe
// or a file gets whole lines instead.
bool isTerminal(std::FILE *stream);
