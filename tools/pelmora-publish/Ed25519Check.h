#pragma once

#include "SignatureCheck.h"

// Checks "<profile>.sig" from the same source against a public key the way a launcher
// built with that key does: the file is there, in its form and within its bound, the
// signature holds, it names this profile, and the MD5 it signs is both what the .hash
// says and the MD5 of the served list. The publication time it found is kept for the
// summary.
class Ed25519Check : public SignatureCheck {
public:
    explicit Ed25519Check(const QByteArray &publicKey);

    QString describe() const override;
    QStringList check(ServedSource &source, const QString &profile, const QByteArray &hash,
                      const QByteArray &list) override;

private:
    QByteArray key;
    qint64 published = -1;
};
