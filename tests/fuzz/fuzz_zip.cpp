// "pelmora.dat", the ZIP archive of a game project's login-window artwork.
#include "FuzzScratch.h"
#include "updater/GetZip.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    GetZip zip(FuzzScratch::write(QStringLiteral("pelmora.dat"), FuzzScratch::bytes(data, size)));
    zip.getFile(QStringLiteral("art.png"));
    zip.getFile(QStringLiteral("logo.png"));
    return 0;
}
