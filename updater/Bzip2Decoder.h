#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

// Unpacks one bzip2 stream fed in pieces of any size, handing the output on as it is
// produced, so neither the packed nor the unpacked form has to be in memory whole.
//
// The decoder ends in one of two ways: Finished once the stream's end marker has been
// decoded (bytes after it are ignored), or Failed on data that is not bzip2, a
// corrupt block, or input that ran out before the end marker (told by finish()).
// Every call either consumes input or produces output, so feeding never hangs.
//
// Its large working memory (about 3.5 MiB for 900k blocks) is taken at the first
// byte of input and given back as soon as the stream ends or fails, so idle decoders
// cost next to nothing. Not thread-safe; one stream per object.
class Bzip2Decoder {
public:
    enum class State { Running, Finished, Failed };

    // Receives each piece of output, at most outputChunkSize bytes long.
    using Output = std::function<void(const char *data, qint64 size)>;

    static constexpr int outputChunkSize = 256 * 1024;

    Bzip2Decoder();
    ~Bzip2Decoder();
    Bzip2Decoder(const Bzip2Decoder &) = delete;
    Bzip2Decoder &operator=(const Bzip2Decoder &) = delete;

    // Decodes `size` more bytes of the stream. After the end or a failure further
    // input is ignored and the state stays as it is.
    State feed(const char *data, qint64 size, const Output &output);
    // There is no more input: whatever the decoder still holds is handed on; the
    // answer is Finished only if the end marker was reached.
    State finish(const Output &output);

    State state() const { return current; }

    // Before the first feed(): output beyond `bytes` fails the stream (overflowed()
    // tells why), and what would cross the limit is not handed on. A few kilobytes
    // of bzip2 can unpack to gigabytes, so only such a limit bounds what a stream from
    // outside may cost.
    void setOutputLimit(qint64 bytes) { limit = bytes; }
    bool overflowed() const { return overflow; }

private:
    struct Stream;

    State run(const char *data, qint64 size, bool lastInput, const Output &output);
    void release();

    std::unique_ptr<Stream> stream;
    std::unique_ptr<char[]> buffer;
    State current = State::Running;
    qint64 limit = -1; // none
    qint64 total = 0;  // output so far
    bool overflow = false;
};

// The unpacked content of the bzip2 stream at the start of `data`, or an empty byte
// string when it is not a complete, intact stream. Bytes after the stream are ignored.
QByteArray decompressBzip2(const QByteArray &data);
