#include "updater/UnpackStream.h"

#include "platform/OwnFile.h"
#include "updater/Bzip2Decoder.h"
#include "updater/CacheFileWriter.h"
#include "updater/Md5Digest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <deque>

namespace {

// Storing waits for the disk, committing for the file's data to reach it: more
// threads than cores, so that those waits never leave a core idle.
constexpr int storeThreadsPerCore = 4;

// Made on first use, on the GUI thread; they go with the application object, whose
// end waits for the workers still running. Workers send their news to the GUI thread
// by way of their own pool's object, which outlives them.
QThreadPool *makePool(QPointer<QThreadPool> &pool, int threads)
{
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(threads);
    }
    return pool;
}

// GUI thread only.
struct AdmissionLine {
    int admitted = 0;
    std::deque<QPointer<UnpackStream>> waiting; // deleted ones are skipped
};

AdmissionLine &admissionLine()
{
    static AdmissionLine line;
    return line;
}

int cores()
{
    return std::max(1, QThread::idealThreadCount());
}

QThreadPool *unpackPool()
{
    static QPointer<QThreadPool> pool;
    return makePool(pool, cores());
}

QThreadPool *storePool()
{
    static QPointer<QThreadPool> pool;
    return makePool(pool, cores() * storeThreadsPerCore);
}

} // namespace

// Shared by the stream object and its workers, so that any of them may go first; the
// last one out discards a temporary file that was never committed.
//
// Each stage runs at most one worker at a time, which returns when its queue is
// empty. The unpacker hands the store unpacked pieces, then its verdict: a drop (the
// unpacking failed, so its result is empty) and the end with the packed digest. Only
// the unpacker ever waits, for room in the store's queue; the store waits for nothing
// but the disk, so it always gets on, and the unpacker with it.
struct UnpackStream::Work : std::enable_shared_from_this<Work> {
    struct Piece {
        enum Kind { Data, Drop, End } kind = Data;
        QByteArray bytes; // the data, or the packed digest with End
    };

    // Set at construction, read-only afterwards.
    QByteArray expectedPacked;
    QByteArray expectedUnpacked;
    QPointer<UnpackStream> owner; // read on the GUI thread only (copies travel)
    QThreadPool *pool = nullptr;
    QThreadPool *store = nullptr;

    // Between the GUI thread and the stages.
    QMutex mutex;
    std::deque<QByteArray> input;
    qint64 inputQueued = 0;
    bool ended = false;
    bool inputValid = true;
    bool cancelled = false;
    bool unpackerScheduled = false; // queued or running
    bool roomWanted = false;        // the request holds back until it hears of room
    // keepPacked(): the input goes to the part file, and is read back from there.
    bool keeping = false;
    qint64 fileBytes = 0; // bytes in the part file, the kept ones included
    std::deque<Piece> output;
    qint64 outputQueued = 0;
    bool storeScheduled = false;
    QWaitCondition outputTaken;

    // Set by keepPacked() before the unpacker uses it.
    QString partPath;
    // The GUI thread's own: appends the input to the part file.
    std::unique_ptr<QFile> partWriter;

    // The unpacker's own.
    Md5Digest packed;
    Bzip2Decoder decoder;
    std::unique_ptr<QFile> partReader;
    qint64 fileRead = 0; // bytes of the part file unpacked so far
    std::atomic<bool> keptUnreadable{false};
    std::atomic<bool> overflowed{false};

    // The store's own (its expected size is set before the first write).
    Md5Digest unpacked;
    CacheFileWriter cacheFile;
    Outcome outcome;

    explicit Work(const QString &cachePath)
        : cacheFile(cachePath, freeSpaceReserve, spaceCheckInterval)
    {
    }

    void startUnpacker();
    void unpack();
    void consume(const QByteArray &chunk);
    void consumeFromFile(qint64 available);
    void endInput();
    void queueOutput(Piece piece);
    void storeOutput();
    void writeOutput(const QByteArray &bytes);
    void dropOutput();
    void complete(const QByteArray &packedDigest);
};

void UnpackStream::Work::startUnpacker()
{
    pool->start(QRunnable::create([work = shared_from_this()] { work->unpack(); }));
}

void UnpackStream::Work::unpack()
{
    QElapsedTimer turn;
    turn.start();
    for (;;) {
        QByteArray chunk;
        bool tellRoom = false;
        qint64 inFile = 0; // bytes of the part file not unpacked yet, which come first
        {
            QMutexLocker lock(&mutex);
            if (cancelled) {
                unpackerScheduled = false;
                return;
            }
            if (!ended || inputValid)
                inFile = fileBytes - fileRead;
            if (inFile <= 0 && input.empty() && !ended) {
                // Nothing to do until more arrives; write() starts a new worker then.
                unpackerScheduled = false;
                return;
            }
            if (turn.elapsed() >= turnMs) {
                // To the back of the line, still scheduled.
                lock.unlock();
                startUnpacker();
                return;
            }
            if (inFile <= 0 && !input.empty()) {
                chunk = std::move(input.front());
                input.pop_front();
                inputQueued -= chunk.size();
                // Half empty before the request reads on, so that it hands over big pieces.
                if (roomWanted && inputQueued <= inputBound / 2) {
                    roomWanted = false;
                    tellRoom = true;
                }
            }
        }
        if (tellRoom) {
            QMetaObject::invokeMethod(
                pool,
                [owner = owner] {
                    if (owner)
                        emit owner->roomMade();
                },
                Qt::QueuedConnection);
        }
        if (inFile > 0) {
            consumeFromFile(inFile);
            continue;
        }
        if (chunk.isNull()) {
            endInput();
            return; // `unpackerScheduled` stays set: there is nothing more to run
        }
        consume(chunk);
    }
}

void UnpackStream::Work::consumeFromFile(qint64 available)
{
    if (!partReader) {
        partReader = std::make_unique<QFile>();
        const int descriptor = OwnFile::openForReading(partPath);
        if (descriptor < 0 || !partReader->open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered,
                                                QFileDevice::AutoCloseHandle))
            partReader.reset();
    }
    const qint64 wanted = std::min(replayChunk, available);
    QByteArray chunk(static_cast<int>(wanted), Qt::Uninitialized);
    const qint64 count =
        partReader && partReader->seek(fileRead) ? partReader->read(chunk.data(), wanted) : qint64(-1);
    if (count != wanted) {
        // Skipped: the digest of the whole shows the loss, and the caller starts over.
        keptUnreadable = true;
        fileRead += wanted;
        return;
    }
    fileRead += count;
    consume(chunk);
}

void UnpackStream::Work::consume(const QByteArray &chunk)
{
    packed.addData(chunk);
    // Bytes after the end of the stream only count for the packed digest.
    if (decoder.state() != Bzip2Decoder::State::Running)
        return;
    decoder.feed(chunk.constData(), chunk.size(), [this](const char *data, qint64 size) {
        queueOutput({Piece::Data, QByteArray(data, static_cast<int>(size))});
    });
    if (decoder.state() == Bzip2Decoder::State::Failed) {
        overflowed = decoder.overflowed();
        queueOutput({Piece::Drop, {}});
    }
}

void UnpackStream::Work::endInput()
{
    partReader.reset();
    if (!inputValid) {
        packed.reset();
        queueOutput({Piece::Drop, {}});
    } else if (decoder.state() == Bzip2Decoder::State::Running) {
        decoder.finish([this](const char *data, qint64 size) {
            queueOutput({Piece::Data, QByteArray(data, static_cast<int>(size))});
        });
        if (decoder.state() != Bzip2Decoder::State::Finished)
            queueOutput({Piece::Drop, {}});
    }
    queueOutput({Piece::End, packed.result()});
}

void UnpackStream::Work::queueOutput(Piece piece)
{
    const qint64 size = piece.bytes.size();
    QMutexLocker lock(&mutex);
    while (outputQueued >= outputBound && !cancelled)
        outputTaken.wait(&mutex);
    if (cancelled)
        return;
    output.push_back(std::move(piece));
    outputQueued += size;
    if (!storeScheduled) {
        storeScheduled = true;
        store->start(QRunnable::create([work = shared_from_this()] { work->storeOutput(); }));
    }
}

void UnpackStream::Work::storeOutput()
{
    for (;;) {
        Piece piece;
        {
            QMutexLocker lock(&mutex);
            if (output.empty() || cancelled) {
                output.clear();
                outputQueued = 0;
                storeScheduled = false;
                outputTaken.wakeAll();
                return;
            }
            piece = std::move(output.front());
            output.pop_front();
            outputQueued -= piece.bytes.size();
            outputTaken.wakeAll();
        }
        switch (piece.kind) {
        case Piece::Data:
            writeOutput(piece.bytes);
            break;
        case Piece::Drop:
            dropOutput();
            break;
        case Piece::End:
            complete(piece.bytes);
            break;
        }
    }
}

void UnpackStream::Work::writeOutput(const QByteArray &bytes)
{
    unpacked.addData(bytes);
    cacheFile.write(bytes);
}

void UnpackStream::Work::dropOutput()
{
    // A failed unpacking has an empty result, which is then checked like any other.
    cacheFile.drop();
    unpacked.reset();
}

void UnpackStream::Work::complete(const QByteArray &packedDigest)
{
    outcome.packedDigest = packedDigest;
    outcome.unpackedDigest = unpacked.result();
    outcome.keptUnreadable = keptUnreadable;
    outcome.tooLarge = overflowed;
    if (outcome.packedDigest == expectedPacked && outcome.unpackedDigest == expectedUnpacked)
        outcome.committed = cacheFile.commit();
    cacheFile.abandon();
    outcome.openFailed = cacheFile.openFailed();
    outcome.writeFailed = cacheFile.writeFailed();
    outcome.diskFull = cacheFile.diskFull();
    // Sent by way of this worker's own pool, which cannot be gone before it is done.
    QMetaObject::invokeMethod(
        store,
        [owner = owner, outcome = outcome] {
            if (owner) {
                owner->leave();
                const bool keptGivenUp = owner->result.keptGivenUp;
                owner->result = outcome;
                owner->result.keptGivenUp = keptGivenUp;
                emit owner->finished();
            }
        },
        Qt::QueuedConnection);
}

UnpackStream::UnpackStream(const QString &cachePath, const QByteArray &expectedPackedDigest,
                           const QByteArray &expectedUnpackedDigest, QObject *parent)
    : BodySink(parent), work(std::make_shared<Work>(cachePath))
{
    work->expectedPacked = expectedPackedDigest;
    work->expectedUnpacked = expectedUnpackedDigest;
    work->owner = this;
    work->pool = unpackPool();
    work->store = storePool();
}

UnpackStream::~UnpackStream()
{
    work->partWriter.reset();
    {
        QMutexLocker lock(&work->mutex);
        work->cancelled = true;
        work->input.clear();
        work->inputQueued = 0;
        work->outputTaken.wakeAll();
    }
    leave();
}

void UnpackStream::requestAdmission(bool ahead)
{
    if (admission != Admission::None)
        return;
    admission = Admission::Waiting;
    AdmissionLine &line = admissionLine();
    if (ahead)
        line.waiting.emplace_front(this);
    else
        line.waiting.emplace_back(this);
    admitNext();
}

void UnpackStream::leave()
{
    const bool wasAdmitted = admission == Admission::Admitted;
    admission = Admission::Left;
    if (wasAdmitted) {
        --admissionLine().admitted;
        admitNext();
    }
}

void UnpackStream::admitNext()
{
    AdmissionLine &line = admissionLine();
    while (line.admitted < maxAdmitted && !line.waiting.empty()) {
        const QPointer<UnpackStream> next = line.waiting.front();
        line.waiting.pop_front();
        if (!next || next->admission != Admission::Waiting)
            continue;
        next->admission = Admission::Admitted;
        ++line.admitted;
        // From the event loop: the caller may be in the middle of another stream's
        // end, or of this one's request for admission.
        QMetaObject::invokeMethod(
            next,
            [next] {
                if (next)
                    emit next->admitted();
            },
            Qt::QueuedConnection);
    }
}

void UnpackStream::keepPacked(const QString &partPath, qint64 keptBytes)
{
    if (work->partWriter)
        return;
    keptBytes = std::max<qint64>(0, keptBytes);
    packedTaken = keptBytes;
    // A fresh part is made new, so that nothing already under its name (a link, a second
    // name of a file elsewhere) takes the download; kept bytes are only continued in the
    // very file this installation made (OwnFile::reopen()).
    if (keptBytes == 0)
        QFile::remove(partPath);
    const int descriptor = keptBytes > 0 ? OwnFile::reopen(partPath) : OwnFile::create(partPath);
    auto writer = std::make_unique<QFile>();
    // Right after the kept bytes, whatever a kill left beyond them; and only while the
    // disk can spare them.
    const bool ready = descriptor >= 0 &&
                       writer->open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered,
                                    QFileDevice::AutoCloseHandle) &&
                       (writer->size() == keptBytes || writer->resize(keptBytes)) && writer->seek(keptBytes) &&
                       CacheFileWriter::hasRoom(partPath, 0, freeSpaceReserve);
    nextRoomCheck = keptBytes + spaceCheckInterval;
    // A part begun for nothing is dropped at the end.
    result.keptGivenUp = !ready && keptBytes == 0;
    bool startUnpacker = false;
    {
        QMutexLocker lock(&work->mutex);
        if (work->keeping || work->ended || work->cancelled || !work->input.empty())
            return;
        work->partPath = partPath;
        if (!ready) {
            // Without the kept bytes the digest of the whole cannot come out right.
            work->keptUnreadable = keptBytes > 0;
            return;
        }
        work->keeping = true;
        work->fileBytes = keptBytes;
        startUnpacker = keptBytes > 0 && !work->unpackerScheduled;
        if (startUnpacker)
            work->unpackerScheduled = true;
    }
    work->partWriter = std::move(writer);
    if (startUnpacker)
        work->startUnpacker();
}

void UnpackStream::setUnpackedLimit(qint64 bytes)
{
    // The unpacker has not started: nothing was written yet.
    work->cacheFile.setExpectedSize(bytes);
    work->decoder.setOutputLimit(bytes);
}

qint64 UnpackStream::room()
{
    if (work->partWriter)
        return inputBound; // the disk holds it, not memory
    QMutexLocker lock(&work->mutex);
    const qint64 room = inputBound - work->inputQueued;
    if (room > 0)
        return room;
    work->roomWanted = true;
    return 0;
}

void UnpackStream::setPackedLimit(qint64 bytes)
{
    packedLimit = bytes;
}

void UnpackStream::write(const QByteArray &data)
{
    if (data.isEmpty() || refused)
        return;
    packedTaken += data.size();
    if (packedLimit > 0 && packedTaken > packedLimit) {
        refused = true;
        emit surplus();
        return;
    }
    qint64 written = 0;
    if (work->partWriter && packedTaken >= nextRoomCheck) {
        nextRoomCheck = packedTaken + spaceCheckInterval;
        if (!CacheFileWriter::hasRoom(work->partPath, 0, freeSpaceReserve)) {
            // Other downloads have used the room there was when this part began: what is
            // kept stays a prefix, the rest goes through memory, and the part is given up.
            work->partWriter.reset();
            result.keptGivenUp = true;
        }
    }
    if (work->partWriter) {
        // Straight to the system, so that a killed launcher leaves everything that
        // arrived; the unpacker reads it back from there.
        written = std::max<qint64>(0, work->partWriter->write(data));
        if (written < data.size())
            work->partWriter.reset(); // full disk: the rest goes through memory
    }
    bool startUnpacker = false;
    {
        QMutexLocker lock(&work->mutex);
        if (work->ended || work->cancelled)
            return;
        work->fileBytes += written;
        if (!work->partWriter)
            work->keeping = false;
        if (written < data.size()) {
            work->input.push_back(data.mid(static_cast<int>(written)));
            work->inputQueued += data.size() - written;
        }
        startUnpacker = !work->unpackerScheduled;
        work->unpackerScheduled = true;
    }
    if (startUnpacker)
        work->startUnpacker();
}

void UnpackStream::finish(bool inputValid)
{
    work->partWriter.reset();
    bool startUnpacker = false;
    {
        QMutexLocker lock(&work->mutex);
        if (work->ended || work->cancelled)
            return;
        work->ended = true;
        work->inputValid = inputValid;
        if (!inputValid) {
            work->input.clear();
            work->inputQueued = 0;
        }
        startUnpacker = !work->unpackerScheduled;
        work->unpackerScheduled = true;
    }
    if (startUnpacker)
        work->startUnpacker();
}
