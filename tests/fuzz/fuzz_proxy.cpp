// The proxy setting's text ("host:port", "http=host:port;https=...").
#include "FuzzScratch.h"
#include "net/ProxyDetector.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromUtf8() puts a replacement character for malformed bytes, so any input, even an empty
    // one, gives a string.
    ProxyDetector::proxyFromServerValue(QString::fromUtf8(FuzzScratch::bytes(data, size)));
    return 0;
}
