/*
 * Turns segments into a queue of items and a queue of pack ranges, tied together by shared Group
 * objects. A chunk found locally becomes a copy; any other extends openGroup or replaces it, and
 * closeGroup() queues the finished range for asking. Once a group is marked arrived, takeBatch()
 * can pass the items that read from it, and groupsEndingIn() tells which ranges a batch uses up.
 */
#include "updater/ChunkPlan.h"

#include <algorithm>

void ChunkPlan::addFound(const QVector<LocalChunks::Chunk> &chunks, quint64 rawBytes)
{
    for (int i = 0; i < chunks.size(); ++i) {
        Item item;
        item.serial = ++serials;
        item.rawLength = chunks.at(i).length;
        item.source = chunks.at(i).source;
        item.offset = chunks.at(i).offset;
        items.push_back(item);
    }
    raw += qint64(rawBytes);
}

void ChunkPlan::addListed(const QVector<ChunkIndex::Chunk> &chunks, quint64 rawBytes,
                          const LocalChunks &local)
{
    for (const ChunkIndex::Chunk &chunk : chunks) {
        Item item;
        item.serial = ++serials;
        item.rawLength = chunk.rawLength;
        if (const LocalChunks::Chunk *found = local.find(chunk.hash, chunk.rawLength)) {
            item.source = found->source;
            item.offset = found->offset;
        } else {
            // A chunk within or overlapping the open group's bytes (an index may name the
            // same pack bytes for several chunks) joins it as well as one just after it.
            const quint64 chunkEnd = chunk.packOffset + chunk.packedLength;
            // With a group at [1000, 1500) and maxGapBytes 100, a chunk at 1600 may join, but one
            // at 1601 or 999 starts a new group. The size limit is tested only here, so a single
            // chunk above maxGroupBytes still gets its own group.
            const bool joins =
                openGroup && openGroup->pack == chunk.pack && chunk.packOffset >= openGroup->start &&
                chunk.packOffset <= openGroup->end + quint64(maxGapBytes) &&
                std::max(chunkEnd, openGroup->end) - openGroup->start <= quint64(maxGroupBytes);
            if (!joins) {
                closeGroup();
                openGroup = std::make_shared<Group>();
                openGroup->pack = chunk.pack;
                openGroup->start = chunk.packOffset;
                openGroup->end = chunkEnd;
            }
            openGroup->end = std::max(openGroup->end, chunkEnd);
            openGroup->lastItem = item.serial;
            item.hash = chunk.hash;
            item.group = openGroup;
            item.packOffset = chunk.packOffset;
            item.packedLength = chunk.packedLength;
        }
        items.push_back(item);
    }
    raw += qint64(rawBytes);
}

void ChunkPlan::closeGroup()
{
    if (!openGroup)
        return;
    groups.push_back(openGroup);
    // Gaps count, as they are fetched too; overlapping chunks count once.
    packed += qint64(openGroup->end - openGroup->start);
    openGroup.reset();
}

std::vector<ChunkPlan::Item> ChunkPlan::takeBatch(qint64 maxBytes)
{
    std::vector<Item> batch;
    qint64 bytes = 0;
    // Tested before adding, so the last item may overshoot: with maxBytes 100, items of 60, 60 and
    // 60 give a batch of 120.
    while (!items.empty() && bytes < maxBytes) {
        const Item &item = items.front();
        if (item.group && !item.group->arrived)
            break;
        bytes += item.rawLength;
        batch.push_back(std::move(items.front()));
        items.pop_front();
    }
    return batch;
}

void ChunkPlan::groupsEndingIn(const std::vector<Item> &batch, int *count, qint64 *bytes)
{
    // Items are written in the order they were planned, so a group's last item ends it.
    *count = 0;
    *bytes = 0;
    for (const Item &item : batch) {
        // A group spread over several batches is counted only in the one holding its last item.
        if (item.group && item.group->lastItem == item.serial) {
            ++*count;
            *bytes += qint64(item.group->end - item.group->start);
        }
    }
}

void ChunkPlan::clear()
{
    items.clear();
    groups.clear();
    openGroup.reset();
}
