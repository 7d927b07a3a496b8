#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>

// Lays out small but well-formed Windows PE images byte by byte, for tests of code
// that reads them: DOS header, NT headers (PE32 or PE32+), a .text section and a
// .rsrc section with a resource tree of type -> name -> language -> data. An
// RT_VERSION (16) resource holds a VS_VERSIONINFO whose VS_FIXEDFILEINFO carries the
// given file version. The offsets of every structure are returned so that tests can
// damage precisely the piece they mean.
struct PeImageOptions {
    bool pe32Plus = false;
    bool resources = true; // false: no .rsrc section, empty resource data directory
    // Resource types in directory order (ids ascending, as linkers write them).
    QList<quint32> types{16};
    // A named type entry ("MUI"-like custom type) before the id entries.
    bool namedTypeFirst = false;
    std::array<quint16, 4> version{{1, 2, 3, 4}};
    quint32 fixedInfoSignature = 0xFEEF04BD;
};

struct PeImage {
    QByteArray bytes;
    int ntHeaders = 0; // "PE\0\0"
    int optionalHeader = 0;
    int resourceDirectoryEntry = 0; // data directory 2: RVA, size
    int sectionTable = 0;
    int resourceSection = 0; // file offset of the resource root directory
    quint32 resourceRva = 0;
    int versionTypeEntry = -1; // root entry of type 16, when there is one
    int versionNameDirectory = -1;
    int versionLanguageDirectory = -1;
    int versionDataEntry = -1;
    int versionInfo = -1; // VS_VERSIONINFO
    int fixedInfo = -1;   // VS_FIXEDFILEINFO
};

PeImage buildPeImage(const PeImageOptions &options = PeImageOptions());

// Writes bytes to a file; false when that fails.
bool writeFile(const QString &path, const QByteArray &bytes);
