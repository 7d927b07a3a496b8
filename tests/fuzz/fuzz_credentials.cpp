// The credential map that the client environment leaves in shared memory.
#include "FuzzScratch.h"
#include "handover/SharedCredentials.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SharedCredentials::fromBytes(FuzzScratch::bytes(data, size));
    return 0;
}
