#pragma once

#include <QByteArray>

#include <memory>

struct evp_md_ctx_st;

// MD5 of a stream of bytes, computed by OpenSSL's libcrypto, whose assembly MD5 takes
// 5-10 % less time than QCryptographicHash's portable one. Every installed byte is
// digested (twice when it is downloaded), and a full check is little else.
// Not thread-safe; one object per stream.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest &) = delete;
    Md5Digest &operator=(const Md5Digest &) = delete;

    void addData(const char *data, qint64 length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // Forgets what was added.
    void reset();
    // The 16-byte digest of what was added since the start or the last reset(); ends
    // the computation (reset() before adding more).
    QByteArray result();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context;
};
