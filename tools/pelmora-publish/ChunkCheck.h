#pragma once

#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class Progress;
class ServedSource;
struct ServedEntry;

// The chunk side of `verify`: for each list line that names a chunk index, the index is
// served, its head hashes to the id, every segment body reads, every chunk's frame in
// its pack decodes and hashes to its hash, and the chunks in file order rebuild the
// file to the list's MD5 and size. Files are checked one after the other, each in
// windows of its chunks in file order; a window's frames are read in the order of their
// packs and offsets, neighbours in one read, so a file whose chunks go to and fro
// between many packs costs a read per run of neighbouring frames, not a pack per
// chunk. Memory is bounded by a window and a read, not by the packs or the client.
class ChunkCheck {
public:
    // The file's bytes rebuilt at once: the frames of a window are read in pack order.
    static constexpr qint64 windowBytes = 32 * 1024 * 1024;
    // Frames of one pack are read together when no more than this lies between them,
    // up to this much in one read.
    static constexpr qint64 maxGapBytes = 64 * 1024;
    static constexpr qint64 maxReadBytes = 8 * 1024 * 1024;

    ChunkCheck(ServedSource &source, const QString &profile);

    // Checks the entries that name an index; problems go to `faults`, named by the
    // address of what is wrong.
    void run(const QVector<ServedEntry> &entries, Progress &progress, QStringList &faults);
    // The files of the chunk folder that the indexes named (relative to the folder).
    QStringList named() const { return QStringList(namedFiles.begin(), namedFiles.end()); }
    QString folder() const { return folderName; }

private:
    void checkFile(const ServedEntry &entry, Progress &progress, QStringList &faults);
    // Reads, decodes and hashes the chunks [first, end) of `chunks` into `window`;
    // the number of chunks that cannot be had.
    int rebuild(const ChunkIndex::Head &head, const QVector<ChunkIndex::Chunk> &chunks, int first, int end,
                QByteArray &window, QStringList &faults);
    void fault(const QString &text, QStringList &faults);
    QString nameOf(const ChunkDigest &id, const char *suffix) const;

    ServedSource &source;
    QString folderName;
    QHash<QString, bool> unusablePacks;
    QSet<QString> packFaults;
    QSet<QString> namedFiles;
};
