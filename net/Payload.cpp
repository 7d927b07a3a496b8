#include "net/Payload.h"

#include "core/AppInfo.h"
#include "core/BoundedInflate.h"
#include "core/Log.h"

#include <QCryptographicHash>

namespace {

constexpr char tag[] = "VLX";
constexpr int keySize = 32;
constexpr int checkSize = 4;
constexpr int compressionLevel = 6;
constexpr char checkMismatchMessage[] = "crypt: не удалось раскодировать данные!";
// The Base64 text an envelope may inflate to. Real ones carry a few kilobytes (a
// captcha picture is the largest); a small hostile body could otherwise inflate to
// gigabytes.
constexpr qint64 maxTextSize = 16 * 1024 * 1024;

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// XOR with the key repeated; its own inverse, so it both scrambles and unscrambles.
void scramble(QByteArray &stream, const QByteArray &key)
{
    const int keyLength = key.size();
    if (keyLength == 0)
        return;
    char *bytes = stream.data();
    const char *keyBytes = key.constData();
    for (int i = 0, size = stream.size(); i < size; ++i)
        bytes[i] = char(bytes[i] ^ keyBytes[i % keyLength]);
}

char kindByte(const QByteArray &kind)
{
    bool ok = false;
    const uint value = kind.toUInt(&ok, 16);
    return ok && value <= 0xFF ? char(value) : '\0';
}

} // namespace

QByteArray encodePayload(const QByteArray &data, const QByteArray &kind)
{
    AppInfo::seedRandomOnce();
    // Two statements: the order of the draws is part of what peers see in the key.
    const int r1 = AppInfo::randomDraw();
    const int r2 = AppInfo::randomDraw();
    return encodePayloadWithDraws(data, kind, r1, r2);
}

QByteArray encodePayloadWithDraws(const QByteArray &data, const QByteArray &kind, int r1, int r2)
{
    const QByteArray key = md5(QByteArray::number(r2)) + md5(QByteArray::number(r1));

    const QByteArray text = data.toBase64();
    // qCompress puts the input length in front of the zlib stream (and gives only
    // that prefix for empty input); the envelope carries the bare stream, and none at
    // all for empty data.
    QByteArray stream;
    if (!text.isEmpty())
        stream = qCompress(text, compressionLevel).mid(4);
    scramble(stream, key);

    QByteArray record = key + stream;
    record += md5(record).left(checkSize);

    QByteArray envelope;
    envelope.reserve(4 + 2 * record.size());
    envelope += tag;
    envelope += kindByte(kind);
    envelope += record.toHex();
    return envelope;
}

QByteArray decodePayload(const QByteArray &body)
{
    // fromHex reads exactly as peers write: digits of either case, everything else
    // skipped, pairs counted from the end (a lone first digit makes the first byte).
    // That is also why the tag and kind byte vanish here and are never checked.
    QByteArray record = QByteArray::fromHex(body);

    const int remainderSize = qMax(record.size() - checkSize, 0);
    const QByteArray check = record.mid(remainderSize);
    record.truncate(remainderSize);
    if (md5(record).left(checkSize) != check) {
        Log() << checkMismatchMessage;
        return QByteArray();
    }

    const QByteArray key = record.left(keySize);
    QByteArray stream = record.mid(keySize);
    if (stream.isEmpty())
        return QByteArray();
    scramble(stream, key);

    QByteArray text;
    if (!inflateBounded(stream, maxTextSize, &text))
        return QByteArray();

    // The default (non-strict) decoding skips characters outside the alphabet and "=".
    return QByteArray::fromBase64(text);
}
