#pragma once

#include "core/ChunkHasher.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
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
// file to the list's MD5 and size. Packs are read whole, a few at a time (files are
// checked one after the other, and a file's chunks mostly lie together), so the memory
// it takes is bounded by the pack size, not the client's.
class ChunkCheck {
public:
    // Packs in memory at once: a file that mixes chunks of an earlier release with new
    // ones goes to and fro between a few packs.
    static constexpr int cachedPacks = 4;

    ChunkCheck(ServedSource &source, const QString &profile);

    // Checks the entries that name an index; problems go to `faults`, named by the
    // address of what is wrong.
    void run(const QVector<ServedEntry> &entries, Progress &progress, QStringList &faults);
    // The files of the chunk folder that the indexes named (relative to the folder).
    QStringList named() const { return QStringList(namedFiles.begin(), namedFiles.end()); }
    QString folder() const { return folderName; }

private:
    void checkFile(const ServedEntry &entry, Progress &progress, QStringList &faults);
    // The bytes of a pack, or null when it cannot be had (said once in `faults`).
    const QByteArray *pack(const ChunkDigest &id, QStringList &faults);
    QString nameOf(const ChunkDigest &id, const char *suffix) const;

    ServedSource &source;
    QString folderName;
    QList<QPair<ChunkDigest, QByteArray>> cache; // most recently used first
    QHash<QString, bool> unusablePacks;
    QSet<QString> packFaults;
    QSet<QString> namedFiles;
};
