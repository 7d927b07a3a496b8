/*
 * Reads files and makes test data in memory: repeatable noise, MD5 sums and bzip2 streams.
 */
#include "TestFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <bzlib.h>

namespace TestFiles {

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(seed);
    // Fills whole 32-bit words: with size 10, eight bytes are random and the last two stay zero.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray bzip2(const QByteArray &data, int blockSize100k)
{
    // bzip2 asks for room of one percent plus 600 bytes beyond the input, so 1000 bytes get 1610.
    // The call then overwrites size with the real length.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    QByteArray packed(static_cast<int>(size), Qt::Uninitialized);
    if (BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char *>(data.constData()),
                                 static_cast<unsigned>(data.size()), blockSize100k, 0, 0) != BZ_OK)
        qFatal("bzip2 compression failed");
    packed.resize(static_cast<int>(size));
    return packed;
}

} // namespace TestFiles
