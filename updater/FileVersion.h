#pragma once

#include <QString>

class QFile;

// The fixed file version of a Windows executable (EXE or DLL, 32- or 64-bit), read
// straight from the PE image's version resource, so it works on any system:
// "major.minor.build.revision", from the VS_FIXEDFILEINFO at the root of the
// RT_VERSION resource (the first one, in its first language). Anything else -- a
// missing or unreadable file, a file that is not a PE image, an image without a
// version resource, a damaged or hostile image -- gives "0.0.0.0". Only a few small
// pieces of the file are read, whatever its size; every offset taken from the file is
// checked against the file's size before use.
QString fileVersionString(const QString &path);
// The same for a file already open for reading (its position is moved).
QString fileVersionString(QFile &file);
