/*
 * Fetches a profile's signature file through a ServedSource, tests it under one public key, and
 * compares what it signs with the profile, the .hash and the list. Reading, parsing and verifying
 * each end the check on failure, because the next step needs their result. The comparisons are
 * collected instead. A check without problems stores the signed time, which describe() shows from
 * then on.
 */
#include "Ed25519Check.h"

#include "ProfileSignature.h"
#include "ServedSource.h"

#include <QCryptographicHash>
#include <QDateTime>

Ed25519Check::Ed25519Check(const QByteArray &publicKey) : key(publicKey) {}

QString Ed25519Check::describe() const
{
    // Eight hex digits are the first 4 bytes of the key: enough to recognize it, while errors
    // print it whole.
    QString text = QStringLiteral("Ed25519, key %1…").arg(QString::fromLatin1(key.toHex().left(8)));
    if (published >= 0)
        text += QStringLiteral(", published %1")
                    .arg(QDateTime::fromSecsSinceEpoch(published, Qt::UTC).toString(Qt::ISODate));
    return text;
}

QStringList Ed25519Check::check(ServedSource &source, const QString &profile, const QByteArray &hash,
                                const QByteArray &list)
{
    const QString name = profile + QLatin1String(ProfileSignature::suffix);
    QByteArray bytes;
    QString problem;
    if (!source.readWhole(name, ProfileSignature::maxFileBytes, bytes, problem))
        return {QStringLiteral("%1: %2 (launchers built with a key refuse the profile)").arg(source.describe(name), problem)};
    ProfileSignature::Parsed parsed;
    if (!ProfileSignature::parse(bytes, parsed, problem))
        return {QStringLiteral("%1: %2").arg(source.describe(name), problem)};
    // Comes before the comparisons, since the parsed fields prove nothing until the signature
    // holds.
    if (!ProfileSignature::holds(parsed, key))
        return {QStringLiteral("%1: the signature does not hold under key %2 (made with another key, or changed)")
                    .arg(source.describe(name), QString::fromLatin1(key.toHex()))};
    QStringList problems;
    if (parsed.profile != profile)
        problems << QStringLiteral("%1: signed for profile %2, not %3").arg(source.describe(name), parsed.profile, profile);
    // Decoding the hex makes letter case irrelevant: "AB" and "ab" are the same byte.
    if (parsed.md5 != QByteArray::fromHex(hash.trimmed()))
        problems << QStringLiteral("%1: signs MD5 %2, the .hash says %3")
                        .arg(source.describe(name), QString::fromLatin1(parsed.md5.toHex()),
                             QString::fromLatin1(hash.trimmed()));
    // Tested apart from the .hash, which may agree with the signature while the list differs from
    // both.
    if (parsed.md5 != QCryptographicHash::hash(list, QCryptographicHash::Md5))
        problems << QStringLiteral("%1: signs MD5 %2, which is not the list's").arg(source.describe(name),
                                                                                     QString::fromLatin1(parsed.md5.toHex()));
    if (problems.isEmpty())
        published = parsed.time;
    return problems;
}
