#include "BinaryOutput.h"

#include <fcntl.h>
#include <io.h>

// The C runtime opens the standard streams in text mode, which writes every "\n" as
// "\r\n".
bool BinaryOutput::makeBinary(std::FILE *stream)
{
    if (stream == nullptr)
        return false;
    std::fflush(stream);
    return _setmode(_fileno(stream), _O_BINARY) != -1;
}
