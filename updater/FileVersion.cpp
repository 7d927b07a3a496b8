#include "updater/FileVersion.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace {

constexpr char noVersion[] = "0.0.0.0";

constexpr quint16 dosSignature = 0x5A4D;    // "MZ"
constexpr qint64 dosNewHeaderOffset = 0x3C; // e_lfanew
constexpr quint32 ntSignature = 0x00004550; // "PE\0\0"
constexpr qint64 coffHeaderSize = 20;
constexpr quint16 pe32Magic = 0x10B;
constexpr quint16 pe32PlusMagic = 0x20B;
constexpr quint32 resourceDirectoryIndex = 2;
constexpr qint64 dataDirectorySize = 8;
constexpr qint64 sectionHeaderSize = 40;

constexpr qint64 resourceDirectorySize = 16;
constexpr qint64 resourceEntrySize = 8;
constexpr quint32 resourceSubdirectoryFlag = 0x80000000u;
constexpr quint32 versionResourceType = 16; // RT_VERSION
constexpr qint64 resourceDataEntrySize = 16;

constexpr quint32 fixedFileInfoSignature = 0xFEEF04BDu;
constexpr qint64 fixedFileInfoSize = 52;
constexpr qint64 versionInfoHeaderSize = 6; // wLength, wValueLength, wType
// wLength is a 16-bit count, so no sensible version block is bigger than this.
constexpr qint64 versionInfoMaxSize = 0xFFFF;
// The root key is "VS_VERSION_INFO"; allow some slack for odd producers, but stop
// looking for its terminator long before the block could run out.
constexpr int versionKeyMaxChars = 64;

// Reads little-endian values at absolute offsets, refusing anything that is not
// wholly inside the file. All offsets are 64-bit so that sums of 32-bit fields from
// the file cannot wrap around.
class ImageReader {
public:
    explicit ImageReader(QFile &file) : file(file), size(file.size()) {}

    bool read(qint64 offset, qint64 length, QByteArray &out)
    {
        if (offset < 0 || length < 0 || offset > size || length > size - offset)
            return false;
        if (!file.seek(offset))
            return false;
        out = file.read(length);
        return out.size() == length;
    }

    bool u16(qint64 offset, quint16 &value)
    {
        QByteArray bytes;
        if (!read(offset, 2, bytes))
            return false;
        value = qFromLittleEndian<quint16>(bytes.constData());
        return true;
    }

    bool u32(qint64 offset, quint32 &value)
    {
        QByteArray bytes;
        if (!read(offset, 4, bytes))
            return false;
        value = qFromLittleEndian<quint32>(bytes.constData());
        return true;
    }

private:
    QFile &file;
    qint64 size;
};

struct Section {
    quint32 virtualAddress = 0;
    quint32 rawSize = 0;
    quint32 rawOffset = 0;
};

class VersionReader {
public:
    explicit VersionReader(QFile &file) : image(file) {}

    bool readVersion(quint32 &versionMs, quint32 &versionLs)
    {
        quint32 resourceRva = 0;
        qint64 resourceRoot = 0;
        qint64 versionOffset = 0;
        quint32 versionSize = 0;
        return readHeaders(resourceRva) && fileOffset(resourceRva, resourceRoot) &&
               findVersionData(resourceRoot, versionOffset, versionSize) &&
               readFixedInfo(versionOffset, versionSize, versionMs, versionLs);
    }

private:
    // DOS stub, NT signature, COFF and optional headers: where the resource directory
    // is and where the section table starts.
    bool readHeaders(quint32 &resourceRva)
    {
        quint16 magic = 0;
        quint32 ntOffset = 0;
        quint32 signature = 0;
        if (!image.u16(0, magic) || magic != dosSignature || !image.u32(dosNewHeaderOffset, ntOffset) ||
            !image.u32(ntOffset, signature) || signature != ntSignature)
            return false;

        const qint64 coff = qint64(ntOffset) + 4;
        quint16 optionalHeaderSize = 0;
        if (!image.u16(coff + 2, sectionCount) || !image.u16(coff + 16, optionalHeaderSize))
            return false;
        const qint64 optional = coff + coffHeaderSize;
        sectionTable = optional + optionalHeaderSize;

        quint16 optionalMagic = 0;
        if (!image.u16(optional, optionalMagic))
            return false;
        qint64 directoryCountField = 0;
        if (optionalMagic == pe32Magic)
            directoryCountField = 92;
        else if (optionalMagic == pe32PlusMagic)
            directoryCountField = 108;
        else
            return false;

        quint32 directoryCount = 0;
        if (!image.u32(optional + directoryCountField, directoryCount) ||
            directoryCount <= resourceDirectoryIndex)
            return false;
        // The directory must lie inside the optional header the COFF header declares,
        // or it would overlap the section table.
        const qint64 resourceEntry = directoryCountField + 4 + resourceDirectoryIndex * dataDirectorySize;
        if (resourceEntry + dataDirectorySize > optionalHeaderSize)
            return false;
        quint32 resourceSize = 0;
        if (!image.u32(optional + resourceEntry, resourceRva) ||
            !image.u32(optional + resourceEntry + 4, resourceSize))
            return false;
        return resourceRva != 0 && resourceSize != 0;
    }

    // The file offset of an address of the loaded image, through the section holding
    // it; addresses that only exist in memory (beyond a section's raw data) have none.
    bool fileOffset(quint32 rva, qint64 &offset)
    {
        for (quint16 i = 0; i < sectionCount; ++i) {
            const qint64 header = sectionTable + i * sectionHeaderSize;
            Section section;
            if (!image.u32(header + 12, section.virtualAddress) || !image.u32(header + 16, section.rawSize) ||
                !image.u32(header + 20, section.rawOffset))
                return false;
            if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
                offset = qint64(section.rawOffset) + (rva - section.virtualAddress);
                return true;
            }
        }
        return false;
    }

    // One level of the resource tree: the entry at `index` of the directory at
    // `directory`, as its name/id and its offset field.
    bool entry(qint64 directory, quint32 index, quint32 &name, quint32 &target)
    {
        const qint64 at = directory + resourceDirectorySize + qint64(index) * resourceEntrySize;
        return image.u32(at, name) && image.u32(at + 4, target);
    }

    // Named entries come first, then the entries with numeric ids.
    bool entryCounts(qint64 directory, quint32 &named, quint32 &ids)
    {
        quint16 namedCount = 0;
        quint16 idCount = 0;
        if (!image.u16(directory + 12, namedCount) || !image.u16(directory + 14, idCount))
            return false;
        named = namedCount;
        ids = idCount;
        return true;
    }

    // Type RT_VERSION, its first name, its first language: a data entry. The walk is
    // exactly three levels deep and each level looks at a bounded number of entries,
    // so offsets that point back into the tree cannot make it loop.
    bool findVersionData(qint64 root, qint64 &dataOffset, quint32 &dataSize)
    {
        quint32 named = 0;
        quint32 ids = 0;
        if (!entryCounts(root, named, ids))
            return false;
        qint64 level = -1;
        for (quint32 i = named; i < named + ids && level < 0; ++i) {
            quint32 name = 0;
            quint32 target = 0;
            if (!entry(root, i, name, target))
                return false;
            if (name == versionResourceType) {
                if (!(target & resourceSubdirectoryFlag))
                    return false;
                level = root + (target & ~resourceSubdirectoryFlag);
            }
        }
        if (level < 0)
            return false;

        // Name level, then language level: the first entry of each.
        for (int depth = 0; depth < 2; ++depth) {
            quint32 name = 0;
            quint32 target = 0;
            if (!entryCounts(level, named, ids) || named + ids == 0 || !entry(level, 0, name, target))
                return false;
            const bool subdirectory = target & resourceSubdirectoryFlag;
            // Below the name level comes a directory, below the language level the data.
            if (subdirectory != (depth == 0))
                return false;
            level = root + (target & ~resourceSubdirectoryFlag);
        }

        QByteArray dataEntry;
        if (!image.read(level, resourceDataEntrySize, dataEntry))
            return false;
        const quint32 dataRva = qFromLittleEndian<quint32>(dataEntry.constData());
        dataSize = qFromLittleEndian<quint32>(dataEntry.constData() + 4);
        return fileOffset(dataRva, dataOffset);
    }

    // VS_VERSIONINFO: header, the key (UTF-16, NUL-terminated), padding to 32 bits,
    // then the VS_FIXEDFILEINFO as its value.
    bool readFixedInfo(qint64 offset, quint32 size, quint32 &versionMs, quint32 &versionLs)
    {
        QByteArray block;
        if (!image.read(offset, qMin<qint64>(size, versionInfoMaxSize), block))
            return false;
        if (block.size() < versionInfoHeaderSize)
            return false;
        const auto *data = reinterpret_cast<const uchar *>(block.constData());
        const qint64 length = qMin<qint64>(qFromLittleEndian<quint16>(data), block.size());
        const quint16 valueLength = qFromLittleEndian<quint16>(data + 2);
        if (valueLength < fixedFileInfoSize)
            return false;

        qint64 at = versionInfoHeaderSize;
        for (int chars = 0;; ++chars) {
            if (chars > versionKeyMaxChars || at + 2 > length)
                return false;
            const quint16 unit = qFromLittleEndian<quint16>(data + at);
            at += 2;
            if (unit == 0)
                break;
        }
        at = (at + 3) & ~qint64(3);
        if (at + fixedFileInfoSize > length)
            return false;
        if (qFromLittleEndian<quint32>(data + at) != fixedFileInfoSignature)
            return false;
        versionMs = qFromLittleEndian<quint32>(data + at + 8);
        versionLs = qFromLittleEndian<quint32>(data + at + 12);
        return true;
    }

    ImageReader image;
    quint16 sectionCount = 0;
    qint64 sectionTable = 0;
};

} // namespace

QString fileVersionString(const QString &path)
{
    // Only regular files: opening a FIFO or a device could block or never end.
    if (!QFileInfo(path).isFile())
        return QLatin1String(noVersion);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QLatin1String(noVersion);
    return fileVersionString(file);
}

QString fileVersionString(QFile &file)
{
    quint32 versionMs = 0;
    quint32 versionLs = 0;
    if (!VersionReader(file).readVersion(versionMs, versionLs))
        return QLatin1String(noVersion);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(versionMs >> 16)
        .arg(versionMs & 0xFFFF)
        .arg(versionLs >> 16)
        .arg(versionLs & 0xFFFF);
}
