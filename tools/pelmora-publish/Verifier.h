#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class ServedSource;
class SignatureCheck;

// Checks one served profile as a launcher would meet it, and more strictly: the .hash
// holds the MD5 of the .list; every list line is well formed; every stream is there,
// is as long as the list says, hashes to its packed MD5, is one complete bzip2 stream,
// and unpacks to the list's file MD5 (and size, where the line gives it); the
// signature holds when a check for it is set. It goes on after a problem, so one run
// names them all.
class Verifier {
public:
    // Bounds on what a server may hand over as manifests.
    static constexpr qint64 maxHashBytes = 4096;
    static constexpr qint64 maxListBytes = 512LL * 1024 * 1024;

    Verifier(ServedSource &source, const QString &projectId, int jobs, int progressMs);
    ~Verifier();

    void setSignatureCheck(std::unique_ptr<SignatureCheck> check);

    // True when nothing is wrong.
    bool run();

    QStringList problems() const { return faults; }
    QStringList notes() const { return remarks; }
    QString summary() const { return result; }

private:
    ServedSource &source;
    QString profile;
    int jobs;
    int progressMs;
    std::unique_ptr<SignatureCheck> signature;
    QStringList faults;
    QStringList remarks;
    QString result;
};
