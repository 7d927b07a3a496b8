#pragma once

#include <QByteArray>
#include <QString>

// Readers that take a file get the fuzzer's bytes through one file in a private
// temporary folder, rewritten for every input.
namespace FuzzScratch {

// The folder, made on first use; the process's working directory from then on, so
// readers of fixed names ("pelmora.cfg") find their input there too. Every harness
// makes it in LLVMFuzzerInitialize, before the fuzzer reads its corpus folders.
QString folder();

// Writes `bytes` to `name` in the folder and returns its path.
QString write(const QString &name, const QByteArray &bytes);

// The input of one run as bytes (no copy).
inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
}

} // namespace FuzzScratch
