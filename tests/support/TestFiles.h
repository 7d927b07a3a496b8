#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers shared by the tests that build client folders.
namespace TestFiles {

// The whole content of `path`, or "<missing>" when it cannot be read.
QByteArray read(const QString &path);

// `size` bytes that do not compress, the same for the same `seed`.
QByteArray noise(int size, quint32 seed);

} // namespace TestFiles
