#include "platform/LocaleIds.h"

#include <windows.h>

LocaleIds LocaleIds::current()
{
    // The report carries Windows' own numbers: asked for, never derived.
    return LocaleIds{quint32(GetSystemDefaultLCID()), quint32(GetUserDefaultLCID()), quint32(GetACP())};
}
