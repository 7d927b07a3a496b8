#pragma once

#include "ClientFolder.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class ChunkStore;
class Progress;
class ServedList;
struct ChunkResult;
struct PackResult;

// Writes the server side of one update profile below a web root:
//
//   <web-root>/ov/pelmora/<project-id>_bz.list   one line per file:
//                                                 md5;packed md5;packed size;path;size
//   <web-root>/ov/pelmora/<project-id>_bz.hash   the MD5 of the .list bytes, 32 hex digits
//   <web-root>/ov/pelmora/<project-id>_bz/<path> one bzip2 stream per file
//
// Launchers read the first four fields of a list line; the fifth is the file's size
// unpacked, in bytes. Hashes are lower-case hex; the .hash holds nothing else (no
// line feed). Every line of the .list ends with a line feed and nothing follows the
// last one; no files give an empty .list, whose .hash is the MD5 of no bytes.
//
// When the web root already serves the profile, a file whose MD5 equals the served
// list's, and whose served stream still hashes to the list's packed MD5, keeps that
// stream; only the other files are compressed.
//
// With chunks (setChunks), each file is also cut into content-defined chunks, packed
// as zstd frames into "<project-id>_bz.chunks/<pack id>.pack" with a chunk index
// "<project-id>_bz.chunks/<index id>.idx" per file (core/ChunkIndex.h), and its list
// line gets a sixth field, the index id. Chunks that the served indexes name are not
// packed again (ChunkStore). The packs and indexes are written before the list, and
// in place those no index of the new list names are removed with the stale streams.
//
// With a signing key, "<profile>.sig" (ProfileSignature) follows the .hash, signing the
// list's MD5 with the profile and the publication time. Without one, a signature left
// by an earlier publication is removed, since it no longer matches.
//
// In place, a launcher may fetch at any moment, so the order matters: first the
// streams, then the .list, then the .hash, then the .sig, each one written whole or not
// at all. Only
// then are the profile folder's files that the new list no longer names removed. A
// failure before the manifests leaves the old .list and .hash in place.
//
// Staged (setStage), nothing of the live web root changes: a complete new web root is
// written into the stage folder, in the same order. The live root's other files (other
// projects' profiles) and the reused streams are hard-linked into it, so it costs the
// space of the changed files only, and the served root can then be switched to it in
// one step.
class Publisher {
public:
    static constexpr char updateDirectory[] = "ov/pelmora";
    static constexpr char profileSuffix[] = "_bz";

    Publisher(const QString &webRoot, const QString &projectId, int level, int jobs);
    ~Publisher();

    // Why `projectId` cannot name a profile, or an empty text when it can.
    static QString projectIdProblem(const QString &projectId);

    // Write a new web root into `folder` (new or empty) instead of changing `webRoot`.
    void setStage(const QString &folder) { stageRoot = folder; }
    // Sign what is published with this libsodium secret key (64 bytes).
    void setSigningKey(const QByteArray &secretKey) { signingKey = secretKey; }
    // Also publish chunks, compressed at this zstd level.
    void setChunks(int zstdLevel) { chunkLevel = zstdLevel; }
    // Milliseconds between plain progress lines when standard error is not a terminal.
    void setProgressInterval(int ms) { progressMs = ms; }

    // False on any failure; errors() then says what went wrong.
    bool publish(const ClientFolder &client);

    // Writes into the stage a copy of the live web root (hard links) in which the
    // profile's list is empty: switched to while a release is replaced, it lets the
    // launchers that are updating finish on the streams they were promised, while
    // those that start meanwhile find nothing to fetch and keep the client they have.
    // Signed, it carries the live signature's publication time (now, when the live
    // profile has none), so that a release staged before the hold is not older than it.
    bool hold();

    QStringList errors() const { return problems; }
    QStringList warnings() const { return notes; }
    QString profilePath() const { return profileDir; }
    int fileCount() const { return files; }
    int reusedCount() const { return reused; }
    int packedCount() const { return files - reused; }
    qint64 bytesIn() const { return totalIn; }
    qint64 bytesOut() const { return totalOut; }
    // Chunk figures: packed by this publication, found packed, and the new packs' bytes.
    QString chunkSummary() const { return chunkLine; }

private:
    void readServed();
    bool prepareStage(bool withServedStreams);
    bool mirrorLiveRoot(const QString &liveRoot, const QString &stage, bool withServedStreams);
    bool prepareProfileFolder(const QString &clientRoot);
    bool clearWay(const QVector<ClientFile> &files);
    bool removeInTheWay(const QString &path);
    bool prepareChunks();
    bool packAll(const QVector<ClientFile> &files, QByteArray &list);
    bool indexAll(const QVector<ClientFile> &files, const QVector<PackResult> &packed,
                  const QVector<ChunkResult> &cut, QVector<QByteArray> &indexIds);
    bool writeWhole(const QString &path, const QByteArray &bytes);
    bool writeSignature(const QByteArray &list, qint64 time);
    bool removeStale(const QString &folder, const QString &prefix);

    int level;
    int jobs;
    int progressMs = 5000;
    int chunkLevel = 0; // 0: no chunks
    QString webRoot;
    QString projectId;
    QString stageRoot;
    QByteArray signingKey;
    QString liveProfileDir; // where the served streams are
    QString manifestDir;    // where the new manifests go
    QString profileDir;     // where the new streams go
    std::unique_ptr<ServedList> served;
    std::unique_ptr<ChunkStore> chunkStore;
    QString chunkLine;
    QSet<QString> publishedFiles;   // relative paths
    QSet<QString> publishedFolders; // relative paths of their folders
    QStringList problems;
    QStringList notes;
    int files = 0;
    int reused = 0;
    qint64 totalIn = 0;
    qint64 totalOut = 0;
};
