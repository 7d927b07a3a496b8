/*
 * Parses a five-line signature file, verifies its Ed25519 signature and compares the signed values
 * with what the caller expects. check tests the form first, then the signature, and only then the
 * profile, hash and time, throwing Error at the first failure. It touches no settings: the caller
 * passes in the newest accepted time, and the replay limit advances only when remember is given a
 * later one.
 */
#include "updater/UpdateSignature.h"

#include "core/ClientEnvironment.h"
#include "handover/Error.h"

#include <QList>
#include <QSettings>

#include <sodium.h>

namespace {

constexpr char formatLine[] = "pelmora-update-signature 1";
constexpr int lineCount = 5;
constexpr int md5HexLength = 32;
constexpr int signatureHexLength = 2 * crypto_sign_BYTES;
// Seconds since 1970 fit in 12 digits for the next thirty thousand years.
constexpr int maxTimeDigits = 12;

Error malformed(const char *why)
{
    return Error(QString::fromUtf8(UpdateSignature::malformedText).arg(QString::fromUtf8(why)), true);
}

bool isLowerHex(const QByteArray &text, int length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isDecimal(const QByteArray &text)
{
    // The length cap keeps the later toLongLong from overflowing: 12 digits stay far below the
    // qint64 maximum of 19.
    if (text.isEmpty() || text.size() > maxTimeDigits)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The value of line `index`, which must read `key`, one space, the value.
QByteArray field(const QList<QByteArray> &lines, int index, const char *key)
{
    // The space belongs to the prefix, so for the key "time" the line "time 170" yields "170" and
    // "timer 170" is refused. The index must be in range, which check ensures by counting the
    // lines first.
    const QByteArray prefix = QByteArray(key) + ' ';
    if (!lines.at(index).startsWith(prefix))
        throw malformed("строки идут не в том порядке");
    return lines.at(index).mid(prefix.size());
}

} // namespace

QByteArray UpdateSignature::trustedKey()
{
    // Whatever the build configured counts: a key that does not decode to 32 bytes
    // fails every check instead of turning the check off.
    static const QByteArray key = QByteArray::fromHex(configuredKey());
    return key;
}

qint64 UpdateSignature::check(const QByteArray &body, const QByteArray &publicKey, const QString &profile,
                              const QByteArray &remoteHash, qint64 newestAccepted)
{
    if (body.size() > maxFileBytes)
        throw malformed("слишком длинный");
    if (!body.endsWith('\n'))
        throw malformed("обрезан");
    // Dropping the final line feed keeps split from adding an empty sixth entry.
    const QList<QByteArray> lines = body.left(body.size() - 1).split('\n');
    if (lines.size() != lineCount)
        throw malformed("не то число строк");
    if (lines.at(0) != formatLine)
        throw malformed("неизвестный формат");
    const QByteArray signedProfile = field(lines, 1, "profile");
    const QByteArray timeText = field(lines, 2, "time");
    const QByteArray md5Text = field(lines, 3, "md5");
    const QByteArray signatureText = field(lines, 4, "ed25519");
    if (!isDecimal(timeText))
        throw malformed("время публикации не число");
    if (!isLowerHex(md5Text, md5HexLength))
        throw malformed("MD5 не из 32 цифр");
    if (!isLowerHex(signatureText, signatureHexLength))
        throw malformed("подпись не из 128 цифр");

    // Everything before the signature line, byte for byte, is what was signed.
    const QByteArray message = body.left(body.size() - 1 - lines.at(4).size());
    const QByteArray signature = QByteArray::fromHex(signatureText);
    // sodium_init returns 1 when already initialised, so only a negative result is a failure. The
    // key length is tested before the verify call, which reads that many bytes through the
    // pointer; an empty key therefore throws here.
    if (sodium_init() < 0 || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                    reinterpret_cast<const unsigned char *>(message.constData()),
                                    quint64(message.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData())) != 0)
        throw Error(QString::fromUtf8(badSignatureText), true);

    if (signedProfile != profile.toUtf8())
        throw Error(QString::fromUtf8(otherProfileText).arg(QString::fromUtf8(signedProfile), profile), true);
    // remoteHash holds raw bytes, so the 32 hex digits are decoded to 16 bytes before comparing.
    if (QByteArray::fromHex(md5Text) != remoteHash)
        throw Error(QString::fromUtf8(otherHashText), true);
    const qint64 time = timeText.toLongLong();
    // An equal time passes, so the release accepted last can be checked again: with 200 as the
    // limit, 200 passes and 199 throws.
    if (time < newestAccepted)
        throw Error(QString::fromUtf8(replayedText).arg(time).arg(newestAccepted), true);
    return time;
}

qint64 UpdateSignature::newestAccepted(const QString &projectId)
{
    QSettings store{QLatin1String(ClientEnvironment::organization),
                    QLatin1String(ClientEnvironment::launcherApplication)};
    store.beginGroup(QLatin1String(acceptedGroup));
    // A project with no entry reads as 0.
    return store.value(projectId).toLongLong();
}

void UpdateSignature::remember(const QString &projectId, qint64 time)
{
    QSettings store{QLatin1String(ClientEnvironment::organization),
                    QLatin1String(ClientEnvironment::launcherApplication)};
    store.beginGroup(QLatin1String(acceptedGroup));
    // The stored time only moves forward: with 200 stored, 150 writes nothing.
    if (time > store.value(projectId).toLongLong())
        store.setValue(projectId, time);
}
