/*
 * Builds one content-named pack at a time from frames the caller supplies. The order is `open`,
 * then `append` for the frames, then `finish`; the file, the hasher and `written` advance
 * together, so offsets and digest match the bytes written. `append` does not check the size limit:
 * the caller has to ask `fits` first.
 */
#include "PackWriter.h"

#include "core/ChunkIndex.h"

#include <QFile>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

PackWriter::PackWriter(const QString &folder) : folder(folder) {}

// An open pack that was not finished is dropped with its temporary file.
PackWriter::~PackWriter() = default;

bool PackWriter::open(int slot, QString *error)
{
    // The name is a stand-in until the bytes are known; a crash leaves it for the
    // next publication in place to remove, as no index names it.
    const QString path = folder + QStringLiteral("/.new-%1%2")
                                      .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                                      .arg(QLatin1String(ChunkIndex::packSuffix));
    file = std::make_unique<QSaveFile>(path);
    if (!file->open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: cannot write: %2").arg(path, file->errorString());
        // Makes `isOpen` false again.
        file.reset();
        return false;
    }
    hasher = std::make_unique<ChunkHasher>();
    written = 0;
    packSlot = slot;
    return true;
}

qint64 PackWriter::append(const QByteArray &frame, QString *error)
{
    if (file->write(frame) != frame.size()) {
        *error = QStringLiteral("%1: cannot write: %2").arg(file->fileName(), file->errorString());
        return -1;
    }
    // Hashed and counted only after a full write. Frames of 300 and 200 bytes get the offsets 0
    // and 300, and `written` ends at 500.
    hasher->add(frame);
    const qint64 offset = written;
    written += frame.size();
    return offset;
}

bool PackWriter::finish(ChunkDigest *id, QString *error)
{
    // Kept because `file` is gone before the rename.
    const QString temporary = file->fileName();
    if (!file->commit()) {
        *error = QStringLiteral("%1: cannot write: %2").arg(temporary, file->errorString());
        file.reset();
        return false;
    }
    file.reset();
    *id = hasher->result();
    const QString path = folder + '/' + QString::fromLatin1(ChunkHasher::toHex(*id)) + ChunkIndex::packSuffix;
    // Replaces a file already there, unlike QFile::rename; a pack of that name stands for the same
    // bytes.
    std::error_code failure;
    std::filesystem::rename(std::filesystem::u8path(temporary.toStdString()),
                            std::filesystem::u8path(path.toStdString()), failure);
    if (failure) {
        *error = QStringLiteral("%1: cannot rename it to %2: %3")
                     .arg(temporary, path, QString::fromStdString(failure.message()));
        // Once committed, the file is no longer cleaned up by QSaveFile, so it is removed here.
        QFile::remove(temporary);
        return false;
    }
    return true;
}
