#include "platform/HeapTuning.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

namespace HeapTuning {

void limitThreadHeaps(int heaps)
{
#ifdef __GLIBC__
    // glibc makes an arena for each new thread, up to eight per core.
    mallopt(M_ARENA_MAX, heaps < 1 ? 1 : heaps);
#else
    (void)heaps;
#endif
}

int threadHeapCount()
{
#ifdef __GLIBC__
    // Only malloc_info() tells the arenas: one <heap> element each.
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    if (!stream)
        return -1;
    const int result = malloc_info(0, stream);
    std::fclose(stream);
    const QByteArray info(text, int(size));
    std::free(text);
    return result == 0 ? info.count("<heap nr=") : -1;
#else
    return -1;
#endif
}

} // namespace HeapTuning
