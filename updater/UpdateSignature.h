#pragma once

#include "net/RequestLimits.h"

#include <QByteArray>
#include <QString>

// The signature that a launcher built with an update key demands beside a profile's
// .hash before it trusts it. "<profile>.sig" is served next to "<profile>.hash" and
// reads, one line each, every line ending with a line feed:
//
//   pelmora-update-signature 1
//   profile <profile>
//   time <publication time, seconds since 1970-01-01 UTC, decimal>
//   md5 <the list's MD5, 32 lower-case hex digits: what the .hash says>
//   ed25519 <128 lower-case hex digits>
//
// The Ed25519 signature is made over the exact bytes of the first four lines. Signing
// the list's MD5 covers everything the launcher later installs: the list must hash to
// it, and each file of the list must hash to the MD5s the list names. The profile line
// keeps one project's signature from serving another's; the time lets an
// installation refuse a release older than one it already accepted.
class UpdateSignature {
public:
    static constexpr char fileName[] = ".sig";
    static constexpr int maxFileBytes = int(RequestLimits::signatureFileBytes);
    static constexpr int publicKeyBytes = 32;
    // Group of the launcher's per-user store ("Vorlix"/"Pelmora") that keeps, per
    // project id, the newest publication time accepted.
    static constexpr char acceptedGroup[] = "update signature";

    static constexpr char malformedText[] = "Файл .sig повреждён: %1";
    static constexpr char badSignatureText[] = "Подпись файла .sig не сходится с ключом обновлений";
    static constexpr char otherProfileText[] = "Файл .sig подписан для профиля %1, а не %2";
    static constexpr char otherHashText[] = "Файл .sig подписывает другой файл .hash";
    static constexpr char replayedText[] =
        "Файл .sig опубликован раньше уже принятого обновления (%1 < %2): старый выпуск не устанавливается";

    // The key this build trusts (32 bytes), or empty when the build has none and
    // profiles are trusted unsigned. Fixed when the launcher is built.
    static QByteArray trustedKey();

    // Checks a downloaded signature file against the profile and the decoded .hash it
    // came with. Returns the publication time. Throws Error (reported) when the file
    // is over-long or not in the form above, when the signature does not hold under
    // `publicKey`, names another profile or another hash, or was published before
    // `newestAccepted`.
    static qint64 check(const QByteArray &body, const QByteArray &publicKey, const QString &profile,
                        const QByteArray &remoteHash, qint64 newestAccepted);

    // The newest publication time this installation accepted for the project, 0 if none.
    static qint64 newestAccepted(const QString &projectId);
    // Remembers `time` as accepted, unless a newer one already is.
    static void remember(const QString &projectId, qint64 time);

private:
    // The key as the build configured it: 64 hex digits, or empty.
    static const char *configuredKey();
};
