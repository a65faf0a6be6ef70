/*
 * Wraps OpenSSL's digest contexts for a running MD5 and for a one-shot Ed25519 check. An Md5 whose
 * context is null has failed: later updates do nothing and md5HexDigest returns an empty string,
 * so callers need to test only the final result.
 */
#include "utility/digest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace orvane {

Md5::Md5() : ctx_(EVP_MD_CTX_new())
{
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx_ = nullptr;
    }
}

Md5::~Md5()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::update(const void* bytes, size_t count)
{
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // Empty input is skipped, so bytes may be null when count is 0.
    if (ctx && count && EVP_DigestUpdate(ctx, bytes, count) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx_ = nullptr;
    }
}

std::string md5HexDigest(Md5& md5)
{
    auto* ctx = static_cast<EVP_MD_CTX*>(md5.ctx_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalizing ends the computation, so the context cannot take further updates or a second
    // digest.
    if (!ctx || EVP_DigestFinal_ex(ctx, digest, &length) != 1 || length != 16)
        return std::string();
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

bool verifyEd25519(const std::string& publicKeyPem, const void* data, size_t size, const void* signature,
                   size_t signatureSize)
{
    if (publicKeyPem.empty() || !signature || signatureSize == 0)
        return false;
    BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
    if (!bio)
        return false;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // The parsed key does not depend on the BIO, which can go before the result is tested.
    BIO_free(bio);
    if (!key)
        return false;
    bool ok = false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest type must be null and the data goes through in one
    // call. Only a result of 1 means valid; errors can be negative.
    if (ctx && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, static_cast<const unsigned char*>(signature), signatureSize,
                              static_cast<const unsigned char*>(data), size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace orvane
