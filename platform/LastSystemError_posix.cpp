#include "platform/LastSystemError.h"

#include <cerrno>

int lastSystemError()
{
    return errno;
}
