#pragma once

#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"
#include "updater/LocalChunks.h"

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

#include <deque>
#include <memory>
#include <vector>

// What a file rebuilt from chunks is made of, chunk by chunk in file order, and which
// byte ranges of the packs must be asked for to make it. Segments are added in file
// order as the index is read. A chunk this computer has is copied from the file it was
// found in; any other is read from a group: one range of one pack that brings it along
// with the chunks of that pack near it (at most maxGapBytes between two of them, at
// most maxGroupBytes in all), so that one request serves them all.
//
// The last group stays open to the chunks of the next segments until closeGroup();
// only closed groups are offered for asking. Items are taken for writing in file
// order, and only once the group they read from has arrived.
//
// Used on one thread; the items taken may go to another with their groups, which no
// longer change once closed, but for their answer, set before any of their items is
// taken.
class ChunkPlan {
public:
    // One range of one pack, asked for at once.
    struct Group {
        quint32 pack = 0;
        quint64 start = 0;
        quint64 end = 0;
        QByteArray data; // the answer: exactly [start, end)
        bool arrived = false;
        quint64 lastItem = 0; // serial of the last item that reads from it
    };

    // One chunk of the file.
    struct Item {
        quint64 serial = 0;
        quint32 rawLength = 0;
        // From a file here (not hashed again: it was when the file was cut, and should the
        // file have changed since, the rebuilt file's MD5 shows it)...
        quint32 source = 0; // index into LocalChunks::sources()
        quint64 offset = 0;
        // ... or from a pack, checked against its hash.
        ChunkDigest hash{};
        std::shared_ptr<Group> group;
        quint64 packOffset = 0;
        quint32 packedLength = 0;
    };

    ChunkPlan(qint64 maxGroupBytes, qint64 maxGapBytes)
        : maxGroupBytes(maxGroupBytes), maxGapBytes(maxGapBytes)
    {}

    // A segment found whole here (`rawBytes` long): its chunks are copied.
    void addFound(const QVector<LocalChunks::Chunk> &chunks, quint64 rawBytes);
    // A segment as the index lists it (`rawBytes` long): each chunk `local` has is
    // copied, the others are read from groups.
    void addListed(const QVector<ChunkIndex::Chunk> &chunks, quint64 rawBytes, const LocalChunks &local);
    // The open group, if any, takes no more chunks and may be asked for.
    void closeGroup();

    // The first closed group not yet asked for, or null; takeGroup() removes it.
    std::shared_ptr<Group> nextGroup() const { return groups.empty() ? nullptr : groups.front(); }
    void takeGroup() { groups.pop_front(); }

    // Items from the front, in file order, until they make `maxBytes` or more, or one
    // reads from a group that has not arrived.
    std::vector<Item> takeBatch(qint64 maxBytes);
    // The groups whose last item is in `batch`, and their bytes: once it is written,
    // their answers are used up.
    static void groupsEndingIn(const std::vector<Item> &batch, int *count, qint64 *bytes);

    // Items added and not taken.
    int pending() const { return int(items.size()); }
    // Nothing is left to take, to ask for or to close.
    bool empty() const { return items.empty() && groups.empty() && !openGroup; }
    // Drops what was not taken; the totals stay.
    void clear();

    // Packed bytes of the groups closed.
    qint64 packedBytes() const { return packed; }
    // File bytes of the segments added, copied or not.
    qint64 rawBytes() const { return raw; }

private:
    const qint64 maxGroupBytes;
    const qint64 maxGapBytes;
    std::deque<Item> items;                    // in file order, not yet taken
    std::deque<std::shared_ptr<Group>> groups; // closed, not yet asked for
    std::shared_ptr<Group> openGroup;
    quint64 serials = 0;
    qint64 packed = 0;
    qint64 raw = 0;
};
