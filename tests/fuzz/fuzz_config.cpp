// "pelmora.cfg" as a damaged disk or another program could leave it.
#include "FuzzScratch.h"
#include "core/Settings.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzScratch::write(QStringLiteral("pelmora.cfg"), FuzzScratch::bytes(data, size));
    Settings settings;
    return 0;
}
