#include "BinaryOutput.h"

// A POSIX stream has no text mode: its bytes already go out unchanged.
bool BinaryOutput::makeBinary(std::FILE *stream)
{
    return stream != nullptr;
}
