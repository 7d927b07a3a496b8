// The ".sig" file as a server or a network in between could write it, checked against
// the test key (tests/updater/fixtures/update-test.pub) and the hash of the "published"
// seed, so that inputs near the seed reach the signature check itself.
#include "FuzzScratch.h"
#include "handover/Error.h"
#include "updater/UpdateSignature.h"

namespace {
const QByteArray &testKey()
{
    static const QByteArray key =
        QByteArray::fromHex("689677796b918c2d0abd81a52b75acff10d79e86c15ec73a6ca59e644131c17f");
    return key;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray hash = QByteArray::fromHex("7129e15b29cc47b6d17ba15145ae5991");
    try {
        UpdateSignature::check(FuzzScratch::bytes(data, size), testKey(), QStringLiteral("12_bz"), hash, 1000);
    } catch (const Error &) {
        // The reader's way of refusing a file; the updater catches it the same way.
    }
    return 0;
}
