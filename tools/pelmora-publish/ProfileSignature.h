#pragma once

#include "net/RequestLimits.h"

#include <QByteArray>
#include <QString>

// The signature file that pelmora-publish --sign-key writes beside "<profile>.hash",
// as "<profile>.sig", and that launchers built with the matching public key demand.
// Text, one line each, every line ending with a line feed:
//
//   pelmora-update-signature 1
//   profile 10_bz
//   time 1765843200                  (publication, seconds since 1970-01-01 UTC)
//   md5 <32 lower-case hex digits>   (the list's MD5: what the .hash says)
//   ed25519 <128 lower-case hex digits>
//
// The Ed25519 signature covers the exact bytes of the first four lines.
//
// Keys: the secret key file holds a format line and the 32-byte Ed25519 seed as 64 hex
// digits; the public key is 64 hex digits, the form the launcher's build setting
// PELMORA_UPDATE_PUBLIC_KEY takes.
class ProfileSignature {
public:
    static constexpr char suffix[] = ".sig";
    // What launchers read at most.
    static constexpr qint64 maxFileBytes = RequestLimits::signatureFileBytes;

    struct Parsed {
        QString profile;
        qint64 time = 0;
        QByteArray md5;       // 16 bytes
        QByteArray message;   // the signed bytes
        QByteArray signature; // 64 bytes
    };

    // Makes a new key pair: the secret key into `secretPath` (created new, readable by
    // its owner only), the public key into `publicPath` when it is not empty. False
    // with `problem` set when a file cannot be made (an existing one is never replaced).
    static bool generate(const QString &secretPath, const QString &publicPath, QByteArray &publicKeyHex,
                         QString &problem);
    // The libsodium secret key (64 bytes) from a secret key file.
    static bool readSecretKey(const QString &path, QByteArray &secretKey, QString &problem);
    // The public key (32 bytes) from 64 hex digits, given as they are or as a file that
    // holds them.
    static bool readPublicKey(const QString &textOrPath, QByteArray &publicKey, QString &problem);
    static QByteArray publicKeyOf(const QByteArray &secretKey);

    // The file for `profile` published at `time`, signing `listMd5` (16 bytes).
    static QByteArray sign(const QString &profile, qint64 time, const QByteArray &listMd5,
                           const QByteArray &secretKey);
    // Reads the form only; says nothing about the signature.
    static bool parse(const QByteArray &bytes, Parsed &parsed, QString &problem);
    static bool holds(const Parsed &parsed, const QByteArray &publicKey);
};
