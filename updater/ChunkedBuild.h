#pragma once

#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"
#include "updater/ChunkPlan.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <atomic>
#include <deque>
#include <memory>

class ChunkWriter;
class RangeFetch;

// Rebuilds one client file from chunks into its verified copy in update_cache, the
// place a bzip2 download would put it: the chunks this computer already has (the
// installed copy, cut locally on the check pool) are copied, the others are fetched
// with byte ranges from the profile's packs, decoded and checked against their
// hashes (on a pool of writers of its own), and the result must have the list's size
// and MD5 before it takes its name. A big file is rebuilt on two cores: its cut hashes
// chunks side by side, and its writer feeds the MD5 and the file at once.
// The installation goes on from there exactly as after a download.
//
// The build itself reads the index, walks its segments, asks for the ranges and keeps
// the builds and their answers within the bounds below; what comes from where is its
// ChunkPlan, and a ChunkWriter, one batch at a time on ChunkWriter::pool(), writes it.
//
// The index arrives in parts: its head (named by the list, so fixed by the list's
// signature), then only the bodies of the segments not already found whole on this
// computer; a small file's index comes with the first request.
//
// Everything it takes from the network is bounded: the index's first read
// (firstIndexRead), its head (ChunkIndex::maxHeadBytes), the bodies read at once
// (maxBodyRead), each range answer (maxGroupBytes, exactly the bytes asked for), the
// answers held or under way (maxGroupsAhead per build, maxBytesAhead for all builds,
// twice that with the one answer of a build that had none), and the builds running
// at once (maxBuilds; maxHeavyBuilds of them with files here to cut, whose map of
// chunks, LocalChunks, takes up to 7 MiB). So the builds hold at most 16 MiB for the
// answers, a few MiB for the small files' index parts, at most 28 MiB for the maps,
// and half a MiB for each batch being written (one per writer thread), whatever the
// files' sizes. Many small files need many builds at once: each waits two round trips
// for its index and its chunks, so on a far link it takes some sixty of them to keep
// every bulk connection (UrlReq::bulkLanes × 6) busy.
//
// Every range (of the index or of a pack) is a RangeFetch: a connection cut or stalled
// part way costs only the bytes that did not arrive, the rest is asked for again, and
// a server's passing trouble is tried again after a pause; only an answer that is not
// the range, or a server that stays away, fails the build.
//
// finished() comes once. A failure says why; the caller then fetches the file's bzip2
// stream, so the build is not tried again. What a build that failed or was abandoned had
// written (every byte of it checked) is kept beside the copy's name (keptSuffix) and
// offered as chunks to the next build of the same file, so that a run cut short does
// not fetch it all again; it goes when the file is ready.
class ChunkedBuild : public QObject {
    Q_OBJECT
public:
    static constexpr char keptSuffix[] = ".chunks";
    // Less is not worth keeping.
    static constexpr qint64 minKeptBytes = 1024 * 1024;
    static constexpr qint64 firstIndexRead = 64 * 1024;
    static constexpr qint64 maxBodyRead = 1024 * 1024;
    static constexpr qint64 maxGroupBytes = 1024 * 1024;
    // Bytes between two wanted chunks of a pack fetched along with them, rather than
    // asking twice: a request costs about what this much data does.
    static constexpr qint64 maxGapBytes = 32 * 1024;
    // A big file with scattered changes needs many small answers under way at once.
    static constexpr int maxGroupsAhead = 8;
    static constexpr qint64 maxBytesAhead = 8 * 1024 * 1024;
    static constexpr int maxBuilds = 64;
    static constexpr int maxHeavyBuilds = 4;
    // Chunks planned ahead of the writer.
    static constexpr int maxPlannedChunks = 2 * ChunkIndex::maxSegmentChunks;

    struct Target {
        QString fileName;     // as the list writes it (messages)
        QString installedPath; // the installed copy, maybe absent
        QString cachePath;    // where the verified copy goes
        QString keptPath;     // what an earlier build kept, and where this one keeps its work
        QByteArray fileHash;  // the list's MD5 (16 bytes)
        qint64 size = 0;      // the list's size of the file
        qint64 packedSize = 0; // the list's size of its stream: the estimate before the plan is known
        ChunkDigest indexId{};
        QString indexUrl;     // of the index file
        QString packUrlBase;  // a pack's address is this + hex id + ".pack"
        int timeoutMs = 30000;
    };

    ChunkedBuild(const Target &target, QObject *parent);
    ~ChunkedBuild() override;

    // Waits for a place among the running builds, then starts. Called once.
    void queue();

    // What the build fetches (an estimate until every segment is planned) and has fetched.
    qint64 bytesToFetch() const;
    qint64 bytesFetched() const { return fetched; }
    // Bytes taken from files this computer already had.
    qint64 bytesReused() const { return reused; }

signals:
    void finished(bool ok, const QString &why);

private:
    // Admitted: asks for the index and cuts the files here.
    void beginWork();
    void requestIndex(qint64 from, qint64 length);
    void indexArrived(RangeFetch *fetch, bool ok);
    void bodiesArrived(RangeFetch *fetch, bool ok, int first, int count);
    void localDone(std::shared_ptr<LocalChunks> chunks);
    void plan();
    void requestGroups();
    void groupArrived(RangeFetch *fetch, bool ok, const std::shared_ptr<ChunkPlan::Group> &group);
    void pump();
    void fail(const QString &why);
    void succeed();
    RangeFetch *rangeFetch(const QString &url, qint64 from, qint64 length, bool upToEnd);
    void leave();
    bool fits() const;
    void releaseBytesAhead(qint64 bytes);
    static void admitNext();

    const Target target;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<LocalChunks> local; // set once the installed copy is cut
    std::shared_ptr<ChunkWriter> writer;
    ChunkIndex::Head head;
    bool headRead = false;
    bool localRead = false;
    QByteArray indexStart;   // the index's first bytes as read: the head, maybe bodies
    qint64 indexSize = -1;   // as the first answer said
    int nextSegment = 0;     // the next segment to plan
    int bodiesWanted = -1;   // the first segment whose body is being fetched, or -1
    std::deque<QVector<ChunkIndex::Chunk>> bodies; // fetched bodies of segments after nextSegment
    ChunkPlan chunkPlan;     // of the segments before nextSegment
    int groupsAhead = 0;
    bool writing = false;
    bool done = false;
    bool admitted = false;
    bool waiting = false;
    bool heavy = false;
    bool installedThere = false; // as queue() found them
    bool keptThere = false;
    qint64 bytesAhead = 0; // of the answers asked for and not yet written
    qint64 fetched = 0;
    qint64 indexFetched = 0; // of `fetched`
    qint64 reused = 0;
    QVector<QPointer<RangeFetch>> fetches;
};
