#pragma once
// Digests and signatures over OpenSSL: a running MD5 whose result is the
// usual 32 lower-case hexadecimal characters, and the check of a detached
// Ed25519 signature against a PEM public key.

#include <cstddef>
#include <string>

namespace orvane {

// One MD5 computation: update with the bytes, then md5HexDigest once.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* bytes, size_t count);

private:
    friend std::string md5HexDigest(Md5& md5);
    void* ctx_;
};

// Finishes the computation: 32 lower-case hexadecimal characters ("%02x" per
// byte); empty when OpenSSL failed.
std::string md5HexDigest(Md5& md5);

// True only when publicKeyPem holds an Ed25519 public key and signature is
// its valid signature of the data.
bool verifyEd25519(const std::string& publicKeyPem, const void* data, size_t size, const void* signature,
                   size_t signatureSize);

}  // namespace orvane
