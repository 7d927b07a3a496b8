#pragma once

#include <cstddef>
#include <cstring>

// Text in buffers set aside beforehand, for the crash handlers of every system: what
// runs after a fault may neither allocate nor call into a library that may lock.
namespace FixedText {

// Appends to a fixed buffer; text that does not fit is cut.
struct TextBuilder {
    char *buffer;
    size_t capacity;
    size_t length = 0;

    void add(const char *text)
    {
        while (*text && length < capacity)
            buffer[length++] = *text++;
    }
    void addChar(char c)
    {
        if (length < capacity)
            buffer[length++] = c;
    }
    void addNumber(unsigned value, int digits)
    {
        char reversed[12];
        int count = 0;
        do {
            reversed[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 12);
        while (count < digits && count < 12)
            reversed[count++] = '0';
        while (count > 0)
            addChar(reversed[--count]);
    }
};

// At installation time, not after a fault: `text` (or nothing) with its terminating
// zero into `target`; false when it does not fit.
inline bool copyText(char *target, size_t capacity, const char *text)
{
    const size_t length = text ? std::strlen(text) : 0;
    if (length >= capacity)
        return false;
    if (length > 0)
        std::memcpy(target, text, length);
    target[length] = 0;
    return true;
}

} // namespace FixedText
