#include "platform/LastSystemError.h"

#include <windows.h>

int lastSystemError()
{
    return int(GetLastError());
}
