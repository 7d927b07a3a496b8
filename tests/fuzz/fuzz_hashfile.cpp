// The ".hash" file as a server or a network in between could write it.
#include "FuzzScratch.h"
#include "handover/Error.h"
#include "updater/Manifest.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        Manifest::readHashFile(FuzzScratch::bytes(data, size));
    } catch (const Error &) {
        // The reader's way of refusing a body; the updater catches it the same way.
    }
    return 0;
}
