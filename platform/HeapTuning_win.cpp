#include "platform/HeapTuning.h"

#include <windows.h>

#include <vector>

namespace HeapTuning {

void limitThreadHeaps(int heaps)
{
    // The C runtime takes every thread's memory from one heap, so there is no number
    // of heaps to cap; what keeps a shared heap from fragmenting is the
    // low-fragmentation front end. It is the default since Vista, but not under every
    // debugger or compatibility setting, so it is asked for on each heap of the
    // process, the runtime's among them.
    (void)heaps;
    const DWORD count = GetProcessHeaps(0, nullptr);
    std::vector<HANDLE> handles(count);
    const DWORD got = count == 0 ? 0 : GetProcessHeaps(count, handles.data());
    for (DWORD i = 0; i < got && i < count; ++i) {
        ULONG lowFragmentation = 2;
        HeapSetInformation(handles[i], HeapCompatibilityInformation, &lowFragmentation,
                           sizeof(lowFragmentation));
    }
}

int threadHeapCount()
{
    const DWORD count = GetProcessHeaps(0, nullptr);
    return count == 0 ? -1 : int(count);
}

} // namespace HeapTuning
