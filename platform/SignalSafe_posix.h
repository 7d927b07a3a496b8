#pragma once

#include "platform/FixedText.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// What code running in a signal handler after a crash may use: system calls and
// memory set aside beforehand, never a libc function that may lock or allocate.
namespace SignalSafe {

size_t textLength(const char *text);
// Byte by byte through volatile pointers, so that the compiler cannot turn the loops
// into calls of memcpy/memset.
void copyBytes(void *target, const void *source, size_t size);
void zeroBytes(void *target, size_t size);
// Writes all of `data`, again after an interruption; false when the file takes no more.
bool writeAll(int fd, const char *data, size_t size);
pid_t currentThreadId();
// The date of a day counted from 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day);

using FixedText::TextBuilder;

} // namespace SignalSafe
