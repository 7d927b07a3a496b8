#include "ChunkCheck.h"

#include "ChunkStore.h"
#include "PackWriter.h"
#include "Progress.h"
#include "ServedList.h"
#include "ServedSource.h"

#include "core/ChunkCodec.h"
#include "core/ChunkIndex.h"

#include <QCryptographicHash>

ChunkCheck::ChunkCheck(ServedSource &source, const QString &profile)
    : source(source), folderName(profile + QLatin1String(ChunkIndex::folderSuffix))
{}

QString ChunkCheck::nameOf(const ChunkDigest &id, const char *suffix) const
{
    return folderName + QLatin1Char('/') + QString::fromLatin1(ChunkHasher::toHex(id)) + QLatin1String(suffix);
}

void ChunkCheck::run(const QVector<ServedEntry> &entries, Progress &progress, QStringList &faults)
{
    for (const ServedEntry &entry : entries) {
        if (!entry.indexId.isEmpty())
            checkFile(entry, progress, faults);
        progress.addFile();
        progress.tick();
    }
}

const QByteArray *ChunkCheck::pack(const ChunkDigest &id, QStringList &faults)
{
    for (int i = 0; i < cache.size(); ++i) {
        if (cache.at(i).first == id) {
            cache.move(i, 0);
            return &cache.first().second;
        }
    }
    const QString name = nameOf(id, ChunkIndex::packSuffix);
    if (unusablePacks.contains(name))
        return nullptr;
    QByteArray bytes;
    QString problem;
    // Packs this tool writes are never larger.
    if (!source.readWhole(name, PackWriter::maxBytes, bytes, problem)) {
        faults << QStringLiteral("%1: %2").arg(source.describe(name), problem);
        unusablePacks.insert(name, true);
        return nullptr;
    }
    if (cache.size() == cachedPacks)
        cache.removeLast();
    cache.prepend(qMakePair(id, bytes));
    return &cache.first().second;
}

void ChunkCheck::checkFile(const ServedEntry &entry, Progress &progress, QStringList &faults)
{
    const ChunkDigest id = ChunkHasher::fromBytes(entry.indexId.constData());
    const QString indexName = nameOf(id, ChunkIndex::indexSuffix);
    const QString where = source.describe(indexName);
    namedFiles.insert(indexName.mid(folderName.size() + 1));
    QByteArray bytes;
    QString problem;
    if (!source.readWhole(indexName, ChunkStore::maxIndexBytes, bytes, problem)) {
        faults << QStringLiteral("%1: %2 (the index of %3)").arg(where, problem, entry.path);
        return;
    }
    const qint64 headBytes = ChunkIndex::headSize(bytes.left(ChunkIndex::fixedHeadBytes), &problem);
    ChunkIndex::Head head;
    if (headBytes < 0 || headBytes > bytes.size() ||
        !ChunkIndex::readHead(bytes.left(int(headBytes)), &head, &problem)) {
        faults << QStringLiteral("%1: no usable chunk index: %2")
                      .arg(where, headBytes > bytes.size() ? QStringLiteral("cut short") : problem);
        return;
    }
    const ChunkDigest headHash = ChunkHasher::of(bytes.constData(), std::size_t(headBytes));
    if (headHash != id) {
        faults << QStringLiteral("%1: its head hashes to %2, the list names it by its id (changed or damaged)")
                      .arg(where, QString::fromLatin1(ChunkHasher::toHex(headHash)));
        return;
    }
    QStringList wrong;
    if (head.indexBytes != bytes.size())
        wrong << QStringLiteral("%1 bytes, its head says %2").arg(bytes.size()).arg(head.indexBytes);
    if (entry.unpackedSize >= 0 && head.fileSize != quint64(entry.unpackedSize))
        wrong << QStringLiteral("indexes %1 bytes, the list says %2").arg(head.fileSize).arg(entry.unpackedSize);
    QVector<ChunkIndex::Chunk> chunks;
    for (int i = 0; i < head.segments.size() && wrong.isEmpty(); ++i) {
        const ChunkIndex::Segment &segment = head.segments.at(i);
        QVector<ChunkIndex::Chunk> body;
        if (!ChunkIndex::readBody(bytes.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                  head, i, &body, &problem))
            wrong << QStringLiteral("segment %1 of %2: %3").arg(i + 1).arg(head.segments.size()).arg(problem);
        chunks += body;
    }
    if (!wrong.isEmpty()) {
        faults << QStringLiteral("%1: %2").arg(where, wrong.join(QStringLiteral("; ")));
        return;
    }

    ChunkCodec codec;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray raw(int(ContentChunker::maxSize), Qt::Uninitialized);
    int unusable = 0;
    for (const ChunkIndex::Chunk &chunk : qAsConst(chunks)) {
        const ChunkDigest &packId = head.packs.at(int(chunk.pack));
        namedFiles.insert(nameOf(packId, ChunkIndex::packSuffix).mid(folderName.size() + 1));
        const QByteArray *bytesOfPack = pack(packId, faults);
        if (!bytesOfPack) {
            ++unusable;
            continue;
        }
        const QString packWhere = source.describe(nameOf(packId, ChunkIndex::packSuffix));
        QString fault;
        if (chunk.packOffset + chunk.packedLength > quint64(bytesOfPack->size()))
            fault = QStringLiteral("%1: no chunk of %2 bytes at offset %3: the pack has %4 bytes")
                        .arg(packWhere)
                        .arg(chunk.packedLength)
                        .arg(chunk.packOffset)
                        .arg(bytesOfPack->size());
        else if (!codec.decode(bytesOfPack->constData() + chunk.packOffset, chunk.packedLength, raw.data(),
                               chunk.rawLength))
            fault = QStringLiteral("%1: the chunk at offset %2 does not decode").arg(packWhere).arg(chunk.packOffset);
        else if (ChunkHasher::of(raw.constData(), chunk.rawLength) != chunk.hash)
            fault = QStringLiteral("%1: the chunk at offset %2 does not hash to what the index says")
                        .arg(packWhere)
                        .arg(chunk.packOffset);
        if (!fault.isEmpty()) {
            if (!packFaults.contains(fault))
                faults << fault;
            packFaults.insert(fault);
            ++unusable;
            continue;
        }
        md5.addData(raw.constData(), int(chunk.rawLength));
        progress.addBytes(chunk.rawLength);
    }
    if (unusable > 0)
        faults << QStringLiteral("%1: %2 of its %3 chunks cannot be had: %4 cannot be rebuilt from chunks")
                      .arg(where)
                      .arg(unusable)
                      .arg(chunks.size())
                      .arg(entry.path);
    else if (md5.result() != entry.fileMd5)
        faults << QStringLiteral("%1: the chunks rebuild content with MD5 %2, the list says %3")
                      .arg(where, QString::fromLatin1(md5.result().toHex()), QString::fromLatin1(entry.fileMd5.toHex()));
}
