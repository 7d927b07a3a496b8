// The ".list" file. Its own MD5 is given as the expected one, so every input gets past
// the digest check into the line reader; the first byte chooses the self-update switch.
#include "FuzzScratch.h"
#include "handover/Error.h"
#include "updater/Manifest.h"

#include <QCryptographicHash>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = FuzzScratch::bytes(data, size);
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Md5);
    try {
        Manifest::readListFile(body, digest, size > 0 && (data[0] & 1));
    } catch (const Error &) {
        // The reader's way of refusing a body; the updater catches it the same way.
    }
    return 0;
}
