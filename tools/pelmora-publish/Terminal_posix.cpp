/*
 * Asks isatty about the stream's descriptor; an error counts as no terminal.
 */
#include "Terminal.h"

#include <unistd.h>

bool isTerminal(std::FILE *stream)
{
    return ::isatty(::fileno(stream)) == 1;
}
