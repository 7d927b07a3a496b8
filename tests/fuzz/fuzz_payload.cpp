// The envelope of the sign-in and status answers.
#include "FuzzScratch.h"
#include "net/Payload.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decodePayload(FuzzScratch::bytes(data, size));
    return 0;
}
