/*
 * Makes Ed25519 keys, reads them back, and writes and checks the signed text that goes with a
 * published list. A secret key file holds only the seed: generate writes it, and readSecretKey
 * derives the 64-byte key from it again for sign. In the other direction, parse splits a signature
 * file into a Parsed, and holds checks its message against a key from readPublicKey. Nothing is
 * kept between calls.
 */
#include "ProfileSignature.h"

#include "SecretFile.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

#include <sodium.h>

namespace {

constexpr char formatLine[] = "pelmora-update-signature 1";
constexpr char secretFormatLine[] = "pelmora-update-secret-key 1";
constexpr qint64 maxKeyFileBytes = 4096;

// The const overload reads in place; the other goes through data(), which detaches a shared array
// first, so libsodium does not write into bytes another QByteArray still uses. Either pointer is
// good only until its array is changed or destroyed.
const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

unsigned char *bytesOf(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

bool isLowerHex(const QByteArray &text, int length)
{
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool isHex(const QByteArray &text, int length)
{
    return isLowerHex(text.toLower(), length);
}

bool readSmallFile(const QString &path, QByteArray &bytes, QString &problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("%1: cannot read it: %2").arg(path, file.errorString());
        return false;
    }
    bytes = file.read(maxKeyFileBytes + 1);
    if (bytes.size() > maxKeyFileBytes) {
        problem = QStringLiteral("%1: too long for a key file").arg(path);
        return false;
    }
    return true;
}

bool sodiumReady(QString &problem)
{
    if (sodium_init() >= 0)
        return true;
    problem = QStringLiteral("libsodium cannot start");
    return false;
}

} // namespace

bool ProfileSignature::generate(const QString &secretPath, const QString &publicPath, QByteArray &publicKeyHex,
                                QString &problem)
{
    if (!sodiumReady(problem))
        return false;
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(seed.data(), size_t(seed.size()));
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(bytesOf(publicKey), bytesOf(secretKey), bytesOf(seed));
    QByteArray secretText = QByteArray(secretFormatLine) + '\n' + seed.toHex() + '\n';
    publicKeyHex = publicKey.toHex();
    const bool written = writeSecretFile(secretPath, secretText, problem);
    sodium_memzero(seed.data(), size_t(seed.size()));
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    sodium_memzero(secretText.data(), size_t(secretText.size()));
    if (!written)
        return false;
    if (publicPath.isEmpty())
        return true;
    QSaveFile file(publicPath);
    const QByteArray line = publicKeyHex + '\n';
    if (file.open(QIODevice::WriteOnly) && file.write(line) == line.size() && file.commit())
        return true;
    problem = QStringLiteral("%1: cannot write: %2 (the secret key is in %3)")
                  .arg(publicPath, file.errorString(), secretPath);
    return false;
}

bool ProfileSignature::readSecretKey(const QString &path, QByteArray &secretKey, QString &problem)
{
    if (!sodiumReady(problem))
        return false;
    QByteArray text;
    if (!readSmallFile(path, text, problem))
        return false;
    const QList<QByteArray> lines = text.trimmed().split('\n');
    QByteArray seed;
    // seed stays empty unless there are exactly two lines, the right format line and 64 hex
    // digits; that emptiness is what the test below looks for. trimmed() lets a file with CR LF
    // line ends pass.
    if (lines.size() == 2 && lines[0].trimmed() == secretFormatLine && isHex(lines[1].trimmed(), 2 * crypto_sign_SEEDBYTES))
        seed = QByteArray::fromHex(lines[1].trimmed());
    sodium_memzero(text.data(), size_t(text.size()));
    if (seed.isEmpty()) {
        problem = QStringLiteral("%1: not a secret key made by pelmora-publish keygen").arg(path);
        return false;
    }
    // A mode of 0640 fails on ReadGroup and 0600 passes. secretKey is left untouched on this and
    // the earlier failures.
    if (QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther | QFile::WriteGroup)) {
        problem = QStringLiteral("%1: other users can read or change it; make it the owner's alone (chmod 600)")
                      .arg(path);
        sodium_memzero(seed.data(), size_t(seed.size()));
        return false;
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(bytesOf(publicKey), bytesOf(secretKey), bytesOf(seed));
    sodium_memzero(seed.data(), size_t(seed.size()));
    return true;
}

bool ProfileSignature::readPublicKey(const QString &textOrPath, QByteArray &publicKey, QString &problem)
{
    QByteArray text = textOrPath.toLatin1().trimmed();
    // Text that is already 64 hex digits is taken as the key even if a file has that name; only
    // other text is tried as a path.
    if (!isHex(text, 2 * crypto_sign_PUBLICKEYBYTES)) {
        if (!QFileInfo(textOrPath).isFile()) {
            problem = QStringLiteral("--public-key takes 64 hex digits or a file holding them");
            return false;
        }
        if (!readSmallFile(textOrPath, text, problem))
            return false;
        text = text.trimmed();
        if (!isHex(text, 2 * crypto_sign_PUBLICKEYBYTES)) {
            problem = QStringLiteral("%1: not a public key (64 hex digits)").arg(textOrPath);
            return false;
        }
    }
    publicKey = QByteArray::fromHex(text);
    return true;
}

QByteArray ProfileSignature::publicKeyOf(const QByteArray &secretKey)
{
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    // libsodium keeps the public key in the second half of the secret key, so this only copies 32
    // bytes; secretKey must be the full 64.
    crypto_sign_ed25519_sk_to_pk(bytesOf(publicKey), bytesOf(secretKey));
    return publicKey;
}

QByteArray ProfileSignature::sign(const QString &profile, qint64 time, const QByteArray &listMd5,
                                  const QByteArray &secretKey)
{
    // parse cuts the signed message back out of the file byte for byte, so a change to this
    // layout, even of one space, has to be matched there.
    const QByteArray message = QByteArray(formatLine) + "\nprofile " + profile.toUtf8() + "\ntime " +
                               QByteArray::number(time) + "\nmd5 " + listMd5.toHex() + '\n';
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(bytesOf(signature), nullptr, bytesOf(message), quint64(message.size()), bytesOf(secretKey));
    return message + "ed25519 " + signature.toHex() + '\n';
}

bool ProfileSignature::parse(const QByteArray &bytes, Parsed &parsed, QString &problem)
{
    if (bytes.size() > maxFileBytes) {
        problem = QStringLiteral("longer than %1 bytes").arg(maxFileBytes);
        return false;
    }
    if (!bytes.endsWith('\n')) {
        problem = QStringLiteral("cut short (no line feed at the end)");
        return false;
    }
    // The last line feed is dropped first, because split would otherwise give an empty sixth
    // element and the count of five would fail.
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    static const char *const keys[] = {"profile ", "time ", "md5 ", "ed25519 "};
    if (lines.size() != 5 || lines[0] != formatLine) {
        problem = QStringLiteral("not a signature file of this tool (format line and four fields expected)");
        return false;
    }
    QByteArray values[4];
    for (int i = 0; i < 4; ++i) {
        if (!lines[i + 1].startsWith(keys[i])) {
            problem = QStringLiteral("line %1 should start with \"%2\"").arg(i + 2).arg(QLatin1String(keys[i]));
            return false;
        }
        values[i] = lines[i + 1].mid(int(qstrlen(keys[i])));
    }
    // At most 12 digits keeps toLongLong far from overflow, and the digit test refuses the signs
    // and spaces it would accept.
    bool timeOk = values[1].size() <= 12 && !values[1].isEmpty();
    for (const char c : values[1])
        timeOk = timeOk && c >= '0' && c <= '9';
    if (!timeOk || !isLowerHex(values[2], 32) || !isLowerHex(values[3], 2 * crypto_sign_BYTES)) {
        problem = QStringLiteral("the time, the MD5 or the signature is not in its form");
        return false;
    }
    parsed.profile = QString::fromUtf8(values[0]);
    parsed.time = values[1].toLongLong();
    parsed.md5 = QByteArray::fromHex(values[2]);
    parsed.signature = QByteArray::fromHex(values[3]);
    // Takes off the last line and its line feed: "ed25519 " and 128 digits are 136 bytes, so 137
    // go and the message ends with the line feed of the md5 line.
    parsed.message = bytes.left(bytes.size() - 1 - lines[4].size());
    return true;
}

bool ProfileSignature::holds(const Parsed &parsed, const QByteArray &publicKey)
{
    // The sizes are checked first because crypto_sign_verify_detached reads 32 and 64 bytes
    // whatever the arrays hold. True means that the key signed the message; whether the profile,
    // time and MD5 are the expected ones is for the caller to compare.
    return sodium_init() >= 0 && publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
           parsed.signature.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(bytesOf(parsed.signature), bytesOf(parsed.message),
                                       quint64(parsed.message.size()), bytesOf(publicKey)) == 0;
}
