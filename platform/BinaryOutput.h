#pragma once

#include <cstdio>

// Makes a standard stream carry bytes exactly as written: a tool that prints a file's
// contents must not turn its line ends into the system's own on the way. False when
// the stream could not be switched.
namespace BinaryOutput {
bool makeBinary(std::FILE *stream);
} // namespace BinaryOutput
