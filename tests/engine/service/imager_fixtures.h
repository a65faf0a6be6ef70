/*
 * Builds the inputs that the imager tests feed to the engine and reads back what the engine did
 * with them. Packages and MD5 texts come from plain functions, while SigningKey holds one key pair
 * so that the PEM text and the signatures it gives out belong together. ConsoleCapture swaps the
 * process-wide logger and level for its own and puts the old ones back when it dies, so it must be
 * alive before the code under test logs. sparse_loop turns an image file into a block device, and
 * read_device fetches raw bytes from one for comparison.
 */
#pragma once
// Fixtures of the disk-imager tests: ZIP packages written with minizip, an
// Ed25519 key pair to sign package scripts with, MD5 texts, the console
// log captured line by line, and a sparse loop device of a given size.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop_device.h"
#include "test_support.h"
#include "utility/console_log.h"
#include "utility/digest.h"

namespace imagerfx {

struct Entry {
    std::string name;
    std::string content;
};

// Returns void because the ASSERT macros leave the function with a plain return. A failure ends
// only this helper, and the calling test runs on unless it checks for fatal failures itself.
inline void write_zip(const std::string& path, const std::vector<Entry>& entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const Entry& e : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 1),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    // Closing writes the central directory, so the archive cannot be read as a ZIP before this
    // succeeds.
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

inline std::string md5_of(const std::string& bytes)
{
    orvane::Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return orvane::md5HexDigest(md5);
}

// A fresh Ed25519 key pair: publicPem() for the imager, sign() for scripts.
class SigningKey {
public:
    SigningKey()
    {
        // If a step fails, key_ stays null. Both free functions accept null, so neither this
        // cleanup nor the destructor needs a check.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (ctx && EVP_PKEY_keygen_init(ctx) == 1)
            EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    std::string publicPem() const
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key_);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // data points into memory the BIO owns, so the text is copied out before BIO_free.
        std::string out(data, static_cast<size_t>(n));
        BIO_free(bio);
        return out;
    }

    std::string sign(const std::string& bytes) const
    {
        // An Ed25519 signature is 64 bytes. len goes in as the room available and comes back as
        // the length written. The digest argument below is null because Ed25519 does its own
        // hashing and signs the message in one call.
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        return sig;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// Console lines (formatted) at every level up to 6 while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : saved_(orvane::log::global_logger), level_(orvane::log::global_level)
    {
        sink_ = std::make_shared<Sink>();
        orvane::log::global_logger = sink_;
        orvane::log::global_level = 6;
    }
    // Puts back what the constructor saved, so nested captures must end in reverse order of their
    // creation.
    ~ConsoleCapture()
    {
        orvane::log::global_logger = saved_;
        orvane::log::global_level = level_;
    }

    std::vector<std::string> lines() const
    {
        // The copy is made under the sink's lock, so has() and count() walk a snapshot while other
        // threads may still log.
        std::lock_guard<std::mutex> lock(sink_->mutex);
        return sink_->lines;
    }
    bool has(const std::string& line) const
    {
        for (const std::string& l : lines())
            if (l == line)
                return true;
        return false;
    }
    size_t count(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : lines())
            n += l == line;
        return n;
    }

private:
    struct Sink : orvane::log::logger {
        void log(int, const char* fmt, const orvane::log::Args& args) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(orvane::log::format_args(fmt, args));
        }
        void set_level(int) override {}
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<orvane::log::logger> saved_;
    int level_;
};

// A sparse image file of size bytes under dir, attached to a loop device.
inline std::unique_ptr<lutest::LoopDevice> sparse_loop(const std::string& image, long long size,
                                                       bool partitions = false)
{
    EXPECT_EQ(lutest::run({"truncate", "-s", std::to_string(size), image}), 0);
    return std::make_unique<lutest::LoopDevice>(image, partitions);
}

inline std::string read_device(const std::string& device, size_t offset, size_t count)
{
    std::string out(count, '\0');
    FILE* f = std::fopen(device.c_str(), "rb");
    if (!f)
        return std::string();
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    size_t n = std::fread(out.data(), 1, count, f);
    std::fclose(f);
    // A read past the end gives a shorter string, not one padded with zeros.
    out.resize(n);
    return out;
}

}  // namespace imagerfx
