/*
 * Small replacements for library calls, usable inside a signal handler: none of them allocates,
 * and only writeAll() and currentThreadId() enter the kernel.
 */
#include "platform/SignalSafe_posix.h"

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

namespace SignalSafe {

size_t textLength(const char *text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

void copyBytes(void *target, const void *source, size_t size)
{
    auto *to = static_cast<volatile unsigned char *>(target);
    const auto *from = static_cast<const unsigned char *>(source);
    for (size_t i = 0; i < size; ++i)
        to[i] = from[i];
}

void zeroBytes(void *target, size_t size)
{
    auto *to = static_cast<volatile unsigned char *>(target);
    for (size_t i = 0; i < size; ++i)
        to[i] = 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too; retrying it could loop for ever.
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

void civilFromDays(int64_t days, int64_t &year, unsigned &month, unsigned &day)
{
    // Day 0 becomes 0000-03-01, so a leap day falls at the end of its shifted year. Day 0 of 1970
    // gives 719468: era 4, day 135080 of it, year 369, day 306, shifted month 10, hence January 1,
    // 1970.
    days += 719468;
    // Division truncates toward zero, so negative days are lowered first to round down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = int64_t(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace SignalSafe
