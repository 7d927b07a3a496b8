// The version resource of a program file of the game (a PE image).
#include "FuzzScratch.h"
#include "updater/FileVersion.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fileVersionString(FuzzScratch::write(QStringLiteral("game.exe"), FuzzScratch::bytes(data, size)));
    return 0;
}
