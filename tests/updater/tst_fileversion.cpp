#include "PeImageBuilder.h"
#include "updater/FileVersion.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {
const QString noVersion = QStringLiteral("0.0.0.0");

// Stores the value low byte first, as PE fields are laid out: 0x80000000 becomes 00 00 00 80. The
// four bytes from `at` must already exist, since nothing here grows the array.
void put32(QByteArray &bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}

void put16(QByteArray &bytes, int at, quint16 value)
{
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}
} // namespace

// The version reader against images laid out byte by byte: good ones of both
// formats, and damaged, truncated and hostile ones, which must all give "0.0.0.0"
// without reading outside the file or running away.
class TestFileVersion : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString versionOf(const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("image.exe"));
        if (!writeFile(path, bytes))
            return QStringLiteral("(fixture not written)");
        return fileVersionString(path);
    }

private slots:
    // Qt Test runs this first and skips the other tests if it fails, so they may rely on the
    // directory.
    void initTestCase() { QVERIFY(dir.isValid()); }

    void wellFormedImages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");

        PeImageOptions pe32;
        QTest::newRow("PE32") << buildPeImage(pe32).bytes << "1.2.3.4";

        PeImageOptions pe32Plus;
        pe32Plus.pe32Plus = true;
        // 65535 is the largest 16-bit part and would show as -1 if read as signed. Four different
        // numbers also reveal swapped halves.
        pe32Plus.version = {65535, 0, 7, 12};
        QTest::newRow("PE32+") << buildPeImage(pe32Plus).bytes << "65535.0.7.12";

        PeImageOptions amongOthers;
        amongOthers.types = {3, 14, 16, 24}; // icon, icon group, version, manifest
        QTest::newRow("version among other types") << buildPeImage(amongOthers).bytes << "1.2.3.4";

        PeImageOptions named;
        // Named entries stand before numbered ones in a resource directory, so the reader has to
        // step over them to reach type 16.
        named.namedTypeFirst = true;
        named.pe32Plus = true;
        QTest::newRow("named type before the ids") << buildPeImage(named).bytes << "1.2.3.4";

        PeImageOptions noResources;
        noResources.resources = false;
        QTest::newRow("no resource directory") << buildPeImage(noResources).bytes << noVersion;

        PeImageOptions noVersionType;
        noVersionType.types = {3, 14, 24};
        noVersionType.namedTypeFirst = true;
        QTest::newRow("resources without RT_VERSION") << buildPeImage(noVersionType).bytes << noVersion;

        PeImageOptions badSignature;
        // One more than the genuine signature 0xFEEF04BD, with the rest of the resource intact.
        badSignature.fixedInfoSignature = 0xFEEF04BE;
        QTest::newRow("wrong fixed-info signature") << buildPeImage(badSignature).bytes << noVersion;
    }

    void wellFormedImages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(versionOf(bytes), expected);
    }

    void damagedImages_data()
    {
        QTest::addColumn<QByteArray>("bytes");

        const PeImage image = buildPeImage();
        const int coff = image.ntHeaders + 4;
        // A section header takes 40 bytes, so this is the second one, the resource section's.
        const int rsrcSection = image.sectionTable + 40;
        const int root = image.resourceSection;
        // Each row damages its own copy, so faults never add up and the offsets in `image` stay
        // true for all rows.
        const auto row = [&](const char *name, const std::function<void(QByteArray &)> &damage) {
            QByteArray bytes = image.bytes;
            damage(bytes);
            QTest::newRow(name) << bytes;
        };

        row("no MZ", [](QByteArray &b) { b[1] = 'X'; });
        row("no PE signature", [&](QByteArray &b) { b[image.ntHeaders + 1] = 'F'; });
        // Near the top of 32 bits, a further offset wraps: 0xFFFFFFF0 + 24 is 8, which would look
        // like a place inside the file.
        row("e_lfanew beyond the file", [](QByteArray &b) { put32(b, 0x3C, 0xFFFFFFF0u); });
        row("e_lfanew with the top bit set", [](QByteArray &b) { put32(b, 0x3C, 0x80000000u); });
        row("e_lfanew into the DOS header", [](QByteArray &b) { put32(b, 0x3C, 0); });
        row("unknown optional header magic", [&](QByteArray &b) { put16(b, image.optionalHeader, 0x107); });
        // The PE32 optional header has 96 bytes before its 8-byte data directories. A size of 96 +
        // 16 = 112 ends just where the third directory, the resource entry, begins.
        row("optional header too short for the resource entry",
            [&](QByteArray &b) { put16(b, coff + 16, 96 + 2 * 8); });
        // The count covers directories 0 and 1, while resources are number 2. The entry's bytes
        // are still there, so only the count rules it out.
        row("two data directories only", [&](QByteArray &b) { put32(b, image.optionalHeader + 92, 2); });
        row("resource address in no section",
            [&](QByteArray &b) { put32(b, image.resourceDirectoryEntry, 0x9000); });
        // With no section matching, a search would go through the whole claimed table: 65535
        // headers of 40 bytes, or 2,621,400 bytes.
        row("65535 sections, resource address in none", [&](QByteArray &b) {
            put16(b, coff + 2, 0xFFFF);
            put32(b, image.resourceDirectoryEntry, 0x9000);
        });
        row("resource section data beyond the file",
            [&](QByteArray &b) { put32(b, rsrcSection + 20, 0x7FFFFFF0u); });
        row("resource section data at 4 GiB - 16",
            [&](QByteArray &b) { put32(b, rsrcSection + 20, 0xFFFFFFF0u); });
        // Offset 14 of a directory counts its numbered entries, offset 12 its named ones. Renaming
        // type 16 to 17 keeps the search from ending early at a match.
        row("65535 type entries, none of them RT_VERSION", [&](QByteArray &b) {
            put16(b, root + 14, 0xFFFF);
            put32(b, image.versionTypeEntry, 17);
        });
        row("65535 named and 65535 id type entries", [&](QByteArray &b) {
            put16(b, root + 12, 0xFFFF);
            put16(b, root + 14, 0xFFFF);
        });
        // The offset still leads to the name directory, but without the top bit, which marks a
        // subdirectory, the entry claims to be data.
        row("type entry is not a directory", [&](QByteArray &b) {
            put32(b, image.versionTypeEntry + 4, quint32(image.versionNameDirectory - root));
        });
        row("type directory beyond the file",
            [&](QByteArray &b) { put32(b, image.versionTypeEntry + 4, 0xFFFFFFF0u); });
        row("name directory without entries",
            [&](QByteArray &b) { put16(b, image.versionNameDirectory + 14, 0); });
        // 20 is the 16-byte directory header plus the 4-byte id of its first entry. The value
        // written there means "directory at offset 0", the root, so a reader descending until it
        // meets data would circle forever.
        row("name level points back to the root",
            [&](QByteArray &b) { put32(b, image.versionNameDirectory + 20, 0x80000000u); });
        row("language level points back to the root",
            [&](QByteArray &b) { put32(b, image.versionLanguageDirectory + 20, 0x80000000u); });
        row("language level points to its own directory", [&](QByteArray &b) {
            put32(b, image.versionLanguageDirectory + 20,
                  0x80000000u | quint32(image.versionLanguageDirectory - root));
        });
        // Zero has no directory bit and offset 0, so the root's own header bytes stand in for the
        // address and size of the data.
        row("root read as the data entry",
            [&](QByteArray &b) { put32(b, image.versionLanguageDirectory + 20, 0); });
        row("language entry beyond the file",
            [&](QByteArray &b) { put32(b, image.versionLanguageDirectory + 20, 0x7FFFFFFFu); });
        row("data address in no section", [&](QByteArray &b) { put32(b, image.versionDataEntry, 0x9000); });
        row("data size 4 GiB - 1", [&](QByteArray &b) { put32(b, image.versionDataEntry + 4, 0xFFFFFFFFu); });
        row("data size shorter than the header",
            [&](QByteArray &b) { put32(b, image.versionDataEntry + 4, 4); });
        // The fixed info starts at 40, after the header, key and padding, and takes 52 bytes, up
        // to 92. The version numbers at 48 to 55 still fit into 80, so this row demands the whole
        // structure, not just the numbers.
        row("data size cuts the fixed info",
            [&](QByteArray &b) { put32(b, image.versionDataEntry + 4, 80); });
        row("wLength cuts the fixed info", [&](QByteArray &b) { put16(b, image.versionInfo, 80); });
        row("wLength zero", [&](QByteArray &b) { put16(b, image.versionInfo, 0); });
        row("no value", [&](QByteArray &b) { put16(b, image.versionInfo + 2, 0); });
        // The key follows three 16-bit fields. Filling up to the fixed info also overwrites the
        // terminator and the padding, so no zero ends the key before the value.
        row("key without terminator", [&](QByteArray &b) {
            for (int at = image.versionInfo + 6; at < image.fixedInfo; at += 2)
                put16(b, at, 'A');
        });
    }

    void damagedImages()
    {
        QFETCH(QByteArray, bytes);
        QCOMPARE(versionOf(bytes), noVersion);
    }

    void truncatedImages_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");

        const PeImage image = buildPeImage();
        QTest::newRow("whole image") << int(image.bytes.size()) << "1.2.3.4";
        QTest::newRow("MZ only") << 2 << noVersion;
        // e_lfanew occupies 0x3C to 0x3F, so only two of its four bytes are left.
        QTest::newRow("inside e_lfanew") << 0x3E << noVersion;
        QTest::newRow("inside the PE signature") << image.ntHeaders + 2 << noVersion;
        QTest::newRow("inside the COFF header") << image.ntHeaders + 12 << noVersion;
        QTest::newRow("inside the optional header") << image.optionalHeader + 40 << noVersion;
        QTest::newRow("inside the resource directory entry") << image.resourceDirectoryEntry + 6 << noVersion;
        // The first 40-byte header is whole and the second stops after 20 bytes, just before the
        // field that locates its data in the file.
        QTest::newRow("inside the section table") << image.sectionTable + 60 << noVersion;
        QTest::newRow("inside .text") << image.resourceSection - 1 << noVersion;
        QTest::newRow("inside the root directory") << image.resourceSection + 10 << noVersion;
        QTest::newRow("inside the type entry") << image.versionTypeEntry + 6 << noVersion;
        QTest::newRow("inside the data entry") << image.versionDataEntry + 6 << noVersion;
        QTest::newRow("inside the key") << image.versionInfo + 20 << noVersion;
        QTest::newRow("inside the fixed info") << image.fixedInfo + 10 << noVersion;
        QTest::newRow("one byte short") << int(image.bytes.size()) - 1 << noVersion;
    }

    void truncatedImages()
    {
        QFETCH(int, length);
        QFETCH(QString, expected);
        // The offsets behind `length` came from another buildPeImage() call, so both calls must
        // yield the same layout.
        QCOMPARE(versionOf(buildPeImage().bytes.left(length)), expected);
    }

    // Every cut of the image loses a piece the version needs, whichever piece it is.
    void everyPrefixOfBothFormats()
    {
        for (bool pe32Plus : {false, true}) {
            PeImageOptions options;
            options.pe32Plus = pe32Plus;
            const QByteArray bytes = buildPeImage(options).bytes;
            QStringList wrong;
            // Starts with an empty file and stops one byte short of the full image, which does
            // have a version. Wrong lengths are collected so that one failure lists them all.
            for (int length = 0; length < bytes.size(); ++length) {
                const QString version = versionOf(bytes.left(length));
                if (version != noVersion)
                    wrong << QStringLiteral("%1: %2").arg(length).arg(version);
            }
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
        }
    }

    void otherFiles_data()
    {
        QTest::addColumn<QString>("path");
        // A failed write gives an empty path, which otherFiles() rejects first; otherwise the
        // unreadable file would pass as one without a version.
        const auto file = [this](const QString &name, const QByteArray &bytes) {
            const QString path = dir.filePath(name);
            return writeFile(path, bytes) ? path : QString();
        };
        // The text is longer than 64 bytes, so it is not turned down merely for being too short
        // for a DOS header.
        QTest::newRow("text file") << file("readme.txt", "Just some text, long enough to have a 0x3C field.\n"
                                                         "More text follows on the second line.\n");
        QTest::newRow("empty file") << file("empty.exe", QByteArray());
        QTest::newRow("missing file") << dir.filePath(QStringLiteral("missing.exe"));
        QTest::newRow("directory") << dir.path();
        QTest::newRow("this test program (not PE)") << QCoreApplication::applicationFilePath();
    }

    void otherFiles()
    {
        QFETCH(QString, path);
        QVERIFY(!path.isEmpty());
        QCOMPARE(fileVersionString(path), noVersion);
    }
};

// Creates a QCoreApplication without a GUI; applicationFilePath() above needs that object.
QTEST_GUILESS_MAIN(TestFileVersion)
#include "tst_fileversion.moc"
