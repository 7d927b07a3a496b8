#include "support/SharedAppend.h"

#include <windows.h>

namespace SharedAppend {

bool isAtomic()
{
    // Wine announces itself through an export of its ntdll.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

} // namespace SharedAppend
