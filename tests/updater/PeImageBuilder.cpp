/*
 * Builds a PE file in memory by writing values at computed offsets into a buffer that reads as
 * zero wherever nothing was written. The resource section is laid out first, because the headers
 * and the section table need its size, and is copied into the file near the end. While it is laid
 * out, the positions of the version pieces are noted relative to the section; buildPeImage turns
 * them into file offsets once the section has its place.
 */
#include "PeImageBuilder.h"

#include <QFile>

namespace {

// Little-endian writes at absolute offsets, growing the buffer as needed.
class Bytes {
public:
    // Its size is the highest offset written or reserved so far, so callers use it as the length
    // of the finished structure.
    QByteArray data;

    void put8(int at, quint8 value)
    {
        reserve(at + 1);
        data[at] = char(value);
    }
    void put16(int at, quint16 value)
    {
        // Low byte first, whatever the byte order of the host: 0x1234 is stored as 34 12. The
        // wider writes are built on this one and inherit the order.
        put8(at, value & 0xFF);
        put8(at + 1, value >> 8);
    }
    void put32(int at, quint32 value)
    {
        put16(at, value & 0xFFFF);
        put16(at + 2, value >> 16);
    }
    void put64(int at, quint64 value)
    {
        put32(at, quint32(value));
        put32(at + 4, quint32(value >> 32));
    }
    void putText(int at, const QByteArray &text)
    {
        for (int i = 0; i < text.size(); ++i)
            put8(at + i, quint8(text[i]));
    }
    // Returns the offset just past the terminator. "VS_VERSION_INFO" has 15 units, so written at 6
    // it ends at 6 + 30 + 2 = 38.
    int putUtf16z(int at, const QString &text)
    {
        for (int i = 0; i < text.size(); ++i)
            put16(at + 2 * i, text[i].unicode());
        put16(at + 2 * text.size(), 0);
        return at + 2 * text.size() + 2;
    }
    // Only grows, and fills with zeros: fields that are skipped read as 0, and writing at a lower
    // offset later never cuts the data.
    void reserve(int size)
    {
        if (data.size() < size)
            data.append(size - data.size(), '\0');
    }
};

int align4(int value)
{
    // Rounds up to a multiple of four: 38 gives 40, and 40 stays 40.
    return (value + 3) & ~3;
}

constexpr int ntOffset = 0x80;
constexpr int textFileOffset = 0x200;
constexpr int textRawSize = 0x200;
constexpr quint32 textRva = 0x1000;
// Directly behind the raw data of .text (0x200 + 0x200). A byte at offset 0x58 of the section is
// at 0x458 in the file and at RVA 0x2058 once loaded.
constexpr int resourceFileOffset = 0x400;
constexpr quint32 resourceRva = 0x2000;
constexpr int directorySize = 16;
constexpr int entrySize = 8;
// In the second field of a directory entry this bit says that the offset leads to another
// directory; without it the offset leads to a data entry.
constexpr quint32 subdirectory = 0x80000000u;

// The resource section, laid out from offset 0 of the section; `image` gets the
// offsets of the version pieces (relative to the section for now).
QByteArray resourceSection(const PeImageOptions &options, PeImage &image)
{
    Bytes rsrc;
    // One resource: an entry in the root directory, a name and a language directory with one entry
    // each, and a data entry. All offsets are relative to the section.
    struct Leaf {
        bool named;
        quint32 type;
        int typeEntry;
        int nameDirectory = 0;
        int languageDirectory = 0;
        int dataEntry = 0;
    };
    QList<Leaf> leaves;
    // The format wants named entries before id entries, so this leaf goes in first. The list size
    // before the append is the index of the entry: the first lands at 16, the next at 24.
    if (options.namedTypeFirst)
        leaves.append({true, 0, directorySize + entrySize * leaves.size()});
    for (quint32 type : options.types)
        leaves.append({false, type, directorySize + entrySize * leaves.size()});
    const int typeEntriesEnd = directorySize + entrySize * leaves.size();

    rsrc.put16(12, options.namedTypeFirst ? 1 : 0);
    rsrc.put16(14, quint16(options.types.size()));

    // Directories of every leaf, then the data entries, then the name string, then the data.
    int at = typeEntriesEnd;
    // Places are given out before anything is written, so that entries can point forward. With the
    // single type 16, the root ends at 24, the name directory is at 24, the language directory at
    // 48, the data entry at 72 and the data at 88.
    for (Leaf &leaf : leaves) {
        leaf.nameDirectory = at;
        leaf.languageDirectory = at + directorySize + entrySize;
        at = leaf.languageDirectory + directorySize + entrySize;
    }
    for (Leaf &leaf : leaves) {
        leaf.dataEntry = at;
        at += 16;
    }
    const int nameString = at;
    if (options.namedTypeFirst) {
        // IMAGE_RESOURCE_DIR_STRING_U: a count of UTF-16 units, no terminator.
        const QString name = QStringLiteral("MUI");
        rsrc.put16(nameString, quint16(name.size()));
        for (int i = 0; i < name.size(); ++i)
            rsrc.put16(nameString + 2 + 2 * i, name[i].unicode());
        at = nameString + 2 + 2 * name.size();
    }
    at = align4(at);

    for (const Leaf &leaf : leaves) {
        // In the first field the high bit has another meaning: the rest is the offset of a name
        // string, not a numeric id.
        rsrc.put32(leaf.typeEntry, leaf.named ? (0x80000000u | quint32(nameString)) : leaf.type);
        rsrc.put32(leaf.typeEntry + 4, subdirectory | quint32(leaf.nameDirectory));
        rsrc.put16(leaf.nameDirectory + 14, 1);
        rsrc.put32(leaf.nameDirectory + directorySize, 1);
        rsrc.put32(leaf.nameDirectory + directorySize + 4, subdirectory | quint32(leaf.languageDirectory));
        rsrc.put16(leaf.languageDirectory + 14, 1);
        rsrc.put32(leaf.languageDirectory + directorySize, 0x409);
        rsrc.put32(leaf.languageDirectory + directorySize + 4, quint32(leaf.dataEntry));

        QByteArray payload;
        // If type 16 is listed twice, the offsets kept in the image are those of the last one.
        if (!leaf.named && leaf.type == 16) {
            Bytes info;
            // The key follows three 16-bit fields (total length, value length, value type), which
            // are filled in at the end when the length is known.
            const int key = info.putUtf16z(6, QStringLiteral("VS_VERSION_INFO"));
            const int fixed = align4(key);
            info.put32(fixed, options.fixedInfoSignature);
            info.put32(fixed + 4, 0x00010000); // dwStrucVersion
            info.put32(fixed + 8, quint32(options.version[0]) << 16 | options.version[1]);
            info.put32(fixed + 12, quint32(options.version[2]) << 16 | options.version[3]);
            // Product version differs on purpose: the file version is the one wanted.
            info.put32(fixed + 16, 0x00090008);
            info.put32(fixed + 20, 0x00070006);
            info.put32(fixed + 24, 0x3F);       // dwFileFlagsMask
            info.put32(fixed + 32, 0x00040004); // VOS_NT_WINDOWS32
            info.put32(fixed + 36, 1);          // VFT_APP
            // The fixed part is 52 bytes long and its last fields stay zero. They must exist
            // before the size is taken below, which comes to 40 + 52 = 92.
            info.reserve(fixed + 52);
            info.put16(0, quint16(info.data.size()));
            info.put16(2, 52);
            info.put16(4, 0);
            payload = info.data;
            image.versionTypeEntry = leaf.typeEntry;
            image.versionNameDirectory = leaf.nameDirectory;
            image.versionLanguageDirectory = leaf.languageDirectory;
            image.versionDataEntry = leaf.dataEntry;
            image.versionInfo = at;
            image.fixedInfo = at + fixed;
        } else {
            // The length is given because the bytes contain zeros, at which a plain C string would
            // end.
            payload = QByteArray("\x28\x00\x00\x00 not a version resource ", 28);
        }
        // Unlike the offsets in the directories, this one is an RVA, so the address of the section
        // is added.
        rsrc.put32(leaf.dataEntry, resourceRva + quint32(at));
        rsrc.put32(leaf.dataEntry + 4, quint32(payload.size()));
        rsrc.putText(at, payload);
        at = align4(at + payload.size());
    }
    // The section ends with its last byte of data, so any cut of the file loses some.
    return rsrc.data;
}

} // namespace

PeImage buildPeImage(const PeImageOptions &options)
{
    PeImage image;
    Bytes file;

    // DOS header: only e_magic and e_lfanew matter to loaders nowadays.
    file.putText(0, "MZ");
    file.put16(0x02, 0x90);
    file.put16(0x04, 3);
    file.put16(0x08, 4);
    file.put16(0x18, 0x40);
    file.put32(0x3C, ntOffset);
    file.putText(0x40, "This program cannot be run in DOS mode.\r\r\n$");

    QByteArray rsrc;
    // Without resources the section stays empty and the version offsets keep their -1.
    if (options.resources)
        rsrc = resourceSection(options, image);
    const quint16 sectionCount = options.resources ? 2 : 1;

    image.ntHeaders = ntOffset;
    file.putText(ntOffset, QByteArray("PE\0\0", 4));
    const int coff = ntOffset + 4;
    file.put16(coff, options.pe32Plus ? 0x8664 : 0x14C);
    file.put16(coff + 2, sectionCount);
    file.put32(coff + 4, 0x5F5E1000); // time stamp
    // The fields before the data directories take 112 or 96 bytes, and sixteen directories of 8
    // bytes add 128.
    const quint16 optionalSize = options.pe32Plus ? 240 : 224;
    file.put16(coff + 16, optionalSize);
    file.put16(coff + 18, options.pe32Plus ? 0x0022 : 0x0102); // executable, large-address / 32-bit

    const int opt = coff + 20;
    image.optionalHeader = opt;
    const quint32 imageSize = 0x3000;
    file.put16(opt, options.pe32Plus ? 0x20B : 0x10B);
    file.put8(opt + 2, 14);
    file.put32(opt + 4, textRawSize);
    file.put32(opt + 8, quint32(rsrc.size()));
    file.put32(opt + 16, textRva);
    file.put32(opt + 20, textRva);
    int directories = 0;
    // PE32+ has an 8-byte image base here; PE32 has the base of data and then a 4-byte image base.
    // Both forms agree again from offset 32 up to 72.
    if (options.pe32Plus) {
        file.put64(opt + 24, 0x140000000ull);
    } else {
        file.put32(opt + 24, resourceRva);
        file.put32(opt + 28, 0x400000);
    }
    file.put32(opt + 32, 0x1000);
    file.put32(opt + 36, 0x200);
    file.put16(opt + 40, 6);
    file.put16(opt + 48, 6);
    file.put32(opt + 56, imageSize);
    file.put32(opt + 60, textFileOffset);
    file.put16(opt + 68, 2); // GUI subsystem
    // The four stack and heap sizes are 8 bytes wide in PE32+ and 4 in PE32, which moves the
    // directory count and the directories behind them.
    if (options.pe32Plus) {
        file.put64(opt + 72, 0x100000);
        file.put64(opt + 80, 0x1000);
        file.put64(opt + 88, 0x100000);
        file.put64(opt + 96, 0x1000);
        file.put32(opt + 108, 16);
        directories = opt + 112;
    } else {
        file.put32(opt + 72, 0x100000);
        file.put32(opt + 76, 0x1000);
        file.put32(opt + 80, 0x100000);
        file.put32(opt + 84, 0x1000);
        file.put32(opt + 92, 16);
        directories = opt + 96;
    }
    image.resourceDirectoryEntry = directories + 2 * 8;
    if (options.resources) {
        file.put32(image.resourceDirectoryEntry, resourceRva);
        file.put32(image.resourceDirectoryEntry + 4, quint32(rsrc.size()));
    }
    file.reserve(directories + 16 * 8);

    image.sectionTable = opt + optionalSize;
    const int text = image.sectionTable;
    file.putText(text, ".text");
    file.put32(text + 8, 0x10);
    file.put32(text + 12, textRva);
    file.put32(text + 16, textRawSize);
    file.put32(text + 20, textFileOffset);
    file.put32(text + 36, 0x60000020); // code, execute, read
    if (options.resources) {
        const int section = text + 40;
        file.putText(section, ".rsrc");
        file.put32(section + 8, quint32(rsrc.size()));
        file.put32(section + 12, resourceRva);
        // The exact length, not rounded up to the file alignment, because the file ends with the
        // last byte of this section.
        file.put32(section + 16, quint32(rsrc.size()));
        file.put32(section + 20, resourceFileOffset);
        file.put32(section + 36, 0x40000040); // initialised data, read
    }

    file.put8(textFileOffset, 0xC3); // ret
    // Fills .text up to the raw size its header declares, which matters most when no resource
    // section follows.
    file.reserve(textFileOffset + textRawSize);
    if (options.resources) {
        file.putText(resourceFileOffset, rsrc);
        image.resourceSection = resourceFileOffset;
        image.resourceRva = resourceRva;
        for (int *offset :
             {&image.versionTypeEntry, &image.versionNameDirectory, &image.versionLanguageDirectory,
              &image.versionDataEntry, &image.versionInfo, &image.fixedInfo}) {
            // Pieces that were not made stay at -1 instead of turning into a plausible offset.
            if (*offset >= 0)
                *offset += resourceFileOffset;
        }
    }
    image.bytes = file.data;
    return image;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // An existing file is truncated, and a short write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
