#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers shared by the tests that build client folders.
namespace TestFiles {

// The whole content of `path`, or "<missing>" when it cannot be read.
QByteArray read(const QString &path);

// `size` bytes that do not compress, the same for the same `seed`.
QByteArray noise(int size, quint32 seed);

// The 16-byte MD5 of `bytes`.
QByteArray md5(const QByteArray &bytes);

// `data` as one bzip2 stream, as pelmora-publish writes it (blocks of 100 to 900 KB).
QByteArray bzip2(const QByteArray &data, int blockSize100k = 9);

} // namespace TestFiles
