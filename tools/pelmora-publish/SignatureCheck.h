#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class ServedSource;

// The place where `verify` checks the signature of a profile's manifests, once
// signing is configured. The Verifier calls check() after it has found that the list
// matches its hash and before it looks at any stream, with the profile name and the
// exact served bytes of both manifests; the check reads whatever else it needs (a
// signature file beside them) from the same source. What it returns is reported as
// problems, and any problem makes `verify` fail.
class SignatureCheck {
public:
    virtual ~SignatureCheck() = default;

    // A short name for the summary ("Ed25519, key 1a2b…").
    virtual QString describe() const = 0;
    virtual QStringList check(ServedSource &source, const QString &profile, const QByteArray &hash,
                              const QByteArray &list) = 0;
};
