#include "updater/Md5Digest.h"

#include <openssl/evp.h>

#include <new>

void Md5Digest::Free::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Md5Digest::Md5Digest() : context(EVP_MD_CTX_new())
{
    if (!context)
        throw std::bad_alloc();
    reset();
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::reset()
{
    // Only fails without memory or without the MD5 implementation, which every
    // libcrypto build has; a digest that went wrong would fail every file's check
    // instead of passing a wrong one.
    EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
}

void Md5Digest::addData(const char *data, qint64 length)
{
    if (length > 0)
        EVP_DigestUpdate(context.get(), data, static_cast<size_t>(length));
}

QByteArray Md5Digest::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), static_cast<int>(length));
}
