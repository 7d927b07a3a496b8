#pragma once

#include "core/ChunkIndex.h"

#include <QMutex>
#include <QWaitCondition>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

class ChunkCodec;
class PackWriter;
class ServedList;

// The chunk folder of one profile as a publication fills it ("<profile>.chunks", see
// core/ChunkIndex.h): which chunks are packed already and where, the packs being
// written, and the indexes that name them.
//
// A chunk is packed once. Those that the served indexes name (in the live chunk
// folder) are reused where they lie, after their frame was read back and found to
// decode to their hash; those that this publication packs are found again when another
// file, or the same one, holds them too. Only the rest is compressed, into new packs.
//
// Each job takes a writer of its own, so the new chunks of one file lie side by side
// in file order and a fresh installation reads packs front to back. Jobs call
// findPacked() and pack() from any thread; the rest runs on one thread once the jobs
// are done.
class ChunkStore {
public:
    // A served index larger than this is not one this tool wrote.
    static constexpr qint64 maxIndexBytes =
        ChunkIndex::maxHeadBytes + qint64(ChunkIndex::maxChunks) * ChunkIndex::chunkEntryBytes;

    // `liveFolder` holds the served chunks; `folder` gets the new ones (the same folder
    // when publishing in place).
    ChunkStore(const QString &liveFolder, const QString &folder);
    ~ChunkStore();

    QString path() const { return folder; }
    bool prepare(QString *error);
    // Learns the chunks the indexes of `list` name, where their index and pack are
    // still served; `notes` say what could not be used.
    void learnServed(const ServedList &list, QStringList &notes);

    // Whether a chunk with this hash and length is packed already; `chunk` then gets its
    // place (its `pack` is a slot of this store). A served one is checked first. False
    // makes the chunk the caller's to pack: it must then call pack() or release(), and
    // meanwhile any other job that meets the chunk waits for it, so that two copies of a
    // file cut at the same time still pack each chunk once.
    bool findPacked(const ChunkDigest &hash, quint32 rawLength, ChunkCodec &codec, ChunkIndex::Chunk *chunk);
    // Appends a new chunk's frame with `writer` and records where it went.
    bool pack(PackWriter &writer, const ChunkDigest &hash, quint32 rawLength, const QByteArray &frame,
              ChunkIndex::Chunk *chunk, QString *error);
    // Gives up a chunk that findPacked() left to the caller and that it did not pack.
    void release(const ChunkDigest &hash);
    PackWriter *takeWriter();
    void giveBack(PackWriter *writer);
    // Closes every pack still open; all writers must have been given back.
    bool finishPacks(QString *error);

    // The index of a file made of `chunks` (pack slots as above), or empty when the file
    // is beyond what an index may hold; `id` gets the index's id.
    QByteArray indexOf(const QVector<ChunkIndex::Chunk> &chunks, ChunkDigest *id);
    // Puts an index into the folder: kept or linked when the live folder has it already.
    bool putIndex(const ChunkDigest &id, const QByteArray &bytes, QString *error);
    // Links the served packs that the new indexes use into a new folder (copies where no
    // link can be made, counted in `copies`). Nothing to do in place.
    bool linkServedPacks(QStringList &problems, int *copies);
    // Removes from the folder every file no new index names (in place, after the list).
    void removeUnnamed(QStringList &problems);

    int newChunks() const { return packedChunks; }
    qint64 newBytes() const { return packedBytes; }
    int newPacks() const { return packCount; }
    int reusedChunks() const { return servedReused; }

private:
    struct Pack {
        ChunkDigest id{};
        bool known = false;  // the id is known: served, or finished
        bool served = false; // lies in the live folder
        bool named = false;  // a new index names it
    };
    struct Entry {
        int pack = 0;
        quint64 offset = 0;
        quint32 packedLength = 0;
        quint32 rawLength = 0;
        bool checked = false; // read back and found right, or packed by this publication
        bool pending = false; // a job is packing or checking it: the others wait
    };
    struct DigestHash {
        std::size_t operator()(const ChunkDigest &digest) const
        {
            std::size_t value;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };

    bool learnIndex(const ChunkDigest &id, QString *why, int *packless);
    static bool checkServed(const QString &packFile, const Entry &entry, const ChunkDigest &hash, ChunkCodec &codec);
    static void place(const Entry &entry, const ChunkDigest &hash, ChunkIndex::Chunk *chunk);
    QString packPath(const QString &in, const ChunkDigest &id) const;
    QString indexPath(const QString &in, const ChunkDigest &id) const;
    bool finishOne(PackWriter &writer, QString *error);

    QString liveFolder;
    QString folder;
    QMutex mutex;
    QWaitCondition settled; // a pending chunk was packed, checked or released
    QVector<Pack> packs;
    std::unordered_map<ChunkDigest, Entry, DigestHash> chunks;
    std::vector<std::unique_ptr<PackWriter>> writers;
    QVector<PackWriter *> idle;
    QSet<QString> namedFiles; // file names in the folder that the new indexes need
    int packedChunks = 0;
    qint64 packedBytes = 0;
    int packCount = 0;
    int servedReused = 0;
};
