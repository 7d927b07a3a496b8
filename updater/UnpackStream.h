#pragma once

#include "net/BodySink.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The work on one downloaded client file, done while its bytes arrive: the MD5 of the
// packed bytes, bzip2 unpacking, the MD5 of the unpacked bytes, and writing them to a
// temporary file in update_cache. The file takes its final name (cachePath) only when
// both digests are the expected ones; until then, and after any failure or a crash,
// nothing valid-looking exists under that name.
//
// The work runs in two stages on two pools shared by all streams, never on the
// caller's thread: unpacking (the packed digest and bzip2), as many at a time as there
// are cores, and storing (the unpacked digest, writing and committing). Unpacking is
// the bottleneck of an update; one decoder per core keeps each one's working memory
// in its core's cache, where more would evict each other, and the second stage lets
// one big file keep two cores busy. Unpacking takes turns of a fraction of a second,
// so that every running download gets on. No worker ever waits for input: a stream
// whose input is used up gives its thread back, so streams whose requests wait for a
// connection tie up nothing.
//
// Memory per stream stays bounded whatever the file size: the input queue
// (inputBound, held to by backpressure on the request), the decoder (about 3.5 MiB
// once data arrives) and the output queue (outputBound). The number of streams that
// hold data is bounded too (maxAdmitted): the network is far faster than unpacking, so
// without that bound finished downloads would pile up in memory waiting for a core.
// A stream is admitted before its request starts, and leaves when its file is stored
// or it is destroyed; streams wait for admission in line.
//
// A stream can keep the packed bytes it takes in a file (keepPacked()), so that a
// download that breaks can be continued later. Its input then goes to the end of that
// file as it arrives, and the unpacker reads it back from there, starting with the
// bytes an earlier attempt kept: the file, not memory, holds what waits, so the
// request never waits for the unpacker (a server would hang up on a connection that
// sits silent while a long kept part is unpacked again).
//
// Made, fed and destroyed on the GUI thread. finished() comes once, after finish();
// destroying the stream earlier abandons the work and its temporary file.
class UnpackStream : public BodySink {
    Q_OBJECT
public:
    static constexpr qint64 inputBound = 4 * 1024 * 1024;
    // Unpacked bytes waiting for the store before unpacking waits for it.
    static constexpr qint64 outputBound = 2 * 1024 * 1024;
    // Kept bytes are read back from their file in pieces of this size.
    static constexpr qint64 replayChunk = 1024 * 1024;
    // One unpacking turn; then other streams waiting for a thread go first.
    static constexpr int turnMs = 100;
    // Streams holding data at a time: one per connection the network layer opens to a
    // server, and a few more, so that unpacking never runs out of work.
    static constexpr int maxAdmitted = 8;
    // Without a known unpacked size, a stream stops writing while less than this is
    // free on the cache's disk (looked at every spaceCheckInterval bytes), so that a
    // small stream that unpacks to gigabytes cannot fill the disk. Keeping packed bytes
    // (keepPacked()) stops the same way, whatever the sizes: a server's length cannot
    // have them fill it either.
    static constexpr qint64 freeSpaceReserve = 128 * 1024 * 1024;
    static constexpr qint64 spaceCheckInterval = 16 * 1024 * 1024;

    struct Outcome {
        QByteArray packedDigest;   // MD5 of the input (of no input, after finish(false))
        QByteArray unpackedDigest; // MD5 of the unpacked bytes; of no bytes when unpacking failed
        bool openFailed = false;   // the cache file could not be opened for writing
        bool writeFailed = false;  // it could not be written, or not take its final name
        bool diskFull = false;     // ... because the disk was full
        bool committed = false;    // the verified file is in place under cachePath
        bool keptUnreadable = false; // the kept packed bytes could not all be read back
        bool tooLarge = false;     // it unpacked to more than setUnpackedLimit(): stopped there
        bool keptGivenUp = false;  // keeping stopped for the free-space reserve: drop the part
    };

    UnpackStream(const QString &cachePath, const QByteArray &expectedPackedDigest,
                 const QByteArray &expectedUnpackedDigest, QObject *parent);
    ~UnpackStream() override;

    // Asks for a place among the streams that may hold data; admitted() comes from the
    // event loop once there is one. `ahead` joins the line at its front (a retry should
    // not wait behind every file that has not started yet).
    void requestAdmission(bool ahead);

    // Before the first write(): the input goes to `partPath`, after its first
    // `keptBytes` bytes (what an earlier attempt kept; anything beyond is cut off),
    // which are unpacked first, as if they had been written. A fresh part (no kept
    // bytes) is made new; kept bytes are continued only in a file OwnFile::reopen()
    // accepts, or the outcome says keptUnreadable. At the first failure to write, or
    // when the disk has less than the free-space reserve left, keeping stops quietly
    // (what the file holds stays a prefix of the input), and the rest goes through
    // memory.
    void keepPacked(const QString &partPath, qint64 keptBytes);

    // Before the first write(): the unpacked size the file must have (-1: unknown).
    // Unpacking stops as soon as the output goes beyond it, and nothing is written
    // past it; with it known, the free-space reserve does not apply.
    void setUnpackedLimit(qint64 bytes);
    // Before the first write(): the packed size the list announces (0 or less: not
    // known). Input beyond it is not taken; surplus() says so, once.
    void setPackedLimit(qint64 bytes);

    qint64 room() override;
    void write(const QByteArray &data) override;

    // There is no more input. With `inputValid` false what arrived does not count, and
    // the outcome is that of an empty download.
    void finish(bool inputValid);

    // Valid once finished() has come.
    const Outcome &outcome() const { return result; }

signals:
    void admitted();
    void surplus();
    void finished();

private:
    struct Work;
    enum class Admission { None, Waiting, Admitted, Left };

    void leave();
    static void admitNext();

    std::shared_ptr<Work> work;
    Outcome result;
    Admission admission = Admission::None;
    qint64 packedLimit = 0;
    qint64 packedTaken = 0; // kept bytes included
    qint64 nextRoomCheck = 0; // the part's size at which the disk's free space is looked at again
    bool refused = false;
};
