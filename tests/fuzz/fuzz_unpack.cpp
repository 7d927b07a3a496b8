// A download's bzip2 stream through the whole unpacking pipeline (digests, decoder,
// threads, the cache file), fed in the pieces the network would hand over.
#include "FuzzScratch.h"
#include "updater/UnpackStream.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QTimer>

namespace {

// Waits for `signal` of `stream`; the fuzzer's own time-out reports a hang.
template <typename Signal>
void await(UnpackStream &stream, Signal signal)
{
    QEventLoop loop;
    QObject::connect(&stream, signal, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    FuzzScratch::folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzScratch::bytes(data, size);
    // The right packed digest, so a stream that unpacks is also committed.
    UnpackStream stream(FuzzScratch::folder() + QStringLiteral("/cache"),
                        QCryptographicHash::hash(input, QCryptographicHash::Md5), QByteArray(16, '\0'), nullptr);
    stream.requestAdmission(false);
    await(stream, &UnpackStream::admitted);
    // Small pieces, as a slow connection delivers them.
    for (int offset = 0; offset < input.size(); offset += 512) {
        while (stream.room() <= 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        stream.write(input.mid(offset, 512));
    }
    stream.finish(true);
    await(stream, &UnpackStream::finished);
    return 0;
}
