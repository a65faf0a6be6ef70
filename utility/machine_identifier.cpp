/*
 * Turns the machine-id file into a fixed-format text: the first line's hex digits become 16 bytes,
 * these are hashed with a constant appended, and the digest is printed in hex. A step that fails
 * makes the result null, so a partial text is never returned. The default entry point only
 * supplies the usual path.
 */
#include "utility/machine_identifier.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/evp.h>
#include <string>

namespace orvane {

namespace {

// Salts the digest so the identifier cannot be traced back to the machine id.
constexpr char kSalt[] = "Lumiret.machine-ident.01";
static_assert(sizeof kSalt - 1 == 24, "the salt is 24 bytes");

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// /etc/machine-id holds 32 hex digits (a 128-bit id) and a newline.
bool read_machine_id(const char* path, unsigned char out[16])
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    // getline has already dropped the newline, so a carriage return or trailing blank makes 33
    // characters and the id is refused.
    if (line.size() != 32)
        return false;
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_value(line[2 * i]);
        int lo = hex_value(line[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

char* machine_identifier()
{
    return machine_identifier_from("/etc/machine-id");
}

char* machine_identifier_from(const char* machineIdPath)
{
    unsigned char id[16];
    if (!machineIdPath || !read_machine_id(machineIdPath, id))
        return nullptr;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The id is hashed before the salt; swapping the two updates would change the identifier of
    // every machine.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, id, sizeof id) == 1 &&
              EVP_DigestUpdate(ctx, kSalt, sizeof kSalt - 1) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1 && digestLen == 20;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return nullptr;

    // 40 digits, 5 hyphens and the terminator make 46.
    char* text = static_cast<char*>(std::malloc(46));
    if (!text)
        return nullptr;
    char* p = text;
    for (unsigned i = 0; i < 20; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10 || i == 16)
            *p++ = '-';
        std::snprintf(p, 3, "%02X", digest[i]);
        p += 2;
    }
    *p = 0;
    return text;
}

const char* machine_identifier_fallback()
{
    // A string literal, so it must not be passed to free() as the other two results must.
    return "00000000-0000-0000-C000-000000000046";
}

}  // namespace orvane
