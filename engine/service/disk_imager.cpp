#include "engine/service/disk_imager.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/media/disk_image.h"
#include "engine/service/disk.h"
#include "engine/service/disk_claimer.h"
#include "engine/service/disk_tool.h"
#include "engine/service/erase_image.h"
#include "engine/service/keelstart.h"
#include "engine/service/thumb_restore.h"
#include "os/sysfs_block.h"
#include "package_key.h"
#include "utility/buffer.h"
#include "utility/console_log.h"
#include "utility/digest.h"
#include "utility/fs.h"
#include "utility/path.h"
#include "utility/process.h"
#include "utility/retry.h"
#include "utility/unzip_file.h"

namespace orvane {

namespace {

constexpr size_t kPiece = 2097152;  // 2 MiB

bool fail(std::shared_ptr<Error>* error, const std::string& message)
{
    set_error(error, makeImagerError(message));
    return false;
}

std::string trim(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    size_t a = text.find_first_not_of(blanks);
    if (a == std::string::npos)
        return std::string();
    size_t b = text.find_last_not_of(blanks);
    return text.substr(a, b - a + 1);
}

// "info.xml", the scripts and their signatures are read into memory: none
// of them may be larger than this, whatever the archive says or inflates to.
constexpr uint64_t kPackageEntryLimit = 4 << 20;

bool has_entry(UnzipFile& zip, const std::string& name, uint64_t* size = nullptr)
{
    uint64_t sizes[2] = {0, 0};
    if (!zip.fileSize(u8string(name), sizes, true, nullptr))
        return false;
    if (size)
        *size = sizes[0];
    return true;
}

// What "info.xml" says of the image.
struct ImageInfo {
    uint64_t size = 0;  // 0: not checked
    std::string md5;    // empty: not checked
    bool configure = false;
};

// An element's text is its first child node's value.
std::string element_text(const tinyxml2::XMLElement* element)
{
    if (!element || !element->FirstChild() || !element->FirstChild()->Value())
        return std::string();
    return element->FirstChild()->Value();
}

bool parse_info(const Buffer& xml, ImageInfo& info)
{
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(reinterpret_cast<const char*>(xml.data()), xml.length()) != tinyxml2::XML_SUCCESS)
        return false;
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root)
        return false;
    if (const tinyxml2::XMLElement* img = root->FirstChildElement("img")) {
        if (const tinyxml2::XMLElement* size = img->FirstChildElement("uncompressed_size")) {
            // A size that is not a plain decimal number would otherwise
            // turn the check off (or into a wrong one) without a word.
            const std::string text = element_text(size);
            if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
                return false;
            errno = 0;
            unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
            if (errno == ERANGE)
                return false;
            info.size = v;
        }
        info.md5 = element_text(img->FirstChildElement("uncompressed_md5"));
    }
    info.configure = element_text(root->FirstChildElement("configvhks")) == "true";
    return true;
}

// The package's "info.xml", when it has one; false, with the error, for one
// that is too large or not a description.
bool read_package_info(UnzipFile& zip, ImageInfo& info, std::shared_ptr<Error>* error)
{
    if (!has_entry(zip, "info.xml"))
        return true;
    Buffer xml;
    if (!zip.extractToBuffer(u8string("info.xml"), xml, true, error, kPackageEntryLimit))
        return false;
    if (!parse_info(xml, info))
        return fail(error, "Invalid info.xml.");
    return true;
}

// The image's progress: passes of "bytes done of S", scaled to 0..100.
struct ImagerProgress {
    unsigned passes = 1;
    unsigned pass = 0;
    double scale = 100.0;
    double last = -1.0;
    uint64_t total = 0;  // S

    double value(uint64_t done)
    {
        if (total == 0)
            last = -1.0;
        else
            last = (static_cast<double>(pass) / passes +
                    (static_cast<double>(done) / static_cast<double>(total)) / passes) *
                   scale;
        return last;
    }
};

std::string stream_error(const ByteStream& stream)
{
    std::shared_ptr<Error> e = stream.lastError();
    return e ? e->message().str() : std::string();
}

// The size sysfs gives the whole disk at path, before anything holds it
// (the claim checks the disk itself); the largest size when the path names
// no whole disk, which the claim then refuses in its own words.
uint64_t diskSizeBeforeClaim(const std::string& path)
{
    os::BlockDeviceInfo info;
    const std::string name = os::block_device_name(path);
    if (name.empty() || !os::block_device_info(name, info) || info.isPartition || info.wholeDisk != name)
        return UINT64_MAX;
    return info.sizeSectors * 512;
}

// An archive without entries is only its end record, which the archive
// reader refuses to open; it is still a package (with nothing in it), not
// an image to write onto the disk.
bool is_empty_zip(const u8string& path)
{
    FILE* f = orvane::fopen(path, "rb");
    if (!f)
        return false;
    char magic[4] = {};
    const bool empty = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "PK\x05\x06", 4) == 0;
    std::fclose(f);
    return empty;
}

}  // namespace

// A package's image as its checks found it: its size in the archive, its
// description and the tools its configuration runs.
struct DiskImagerOperation::PackageImage {
    uint64_t size = 0;
    ImageInfo info;
    KeelstartTools tools;
};

std::shared_ptr<Error> makeImagerError(const std::string& message)
{
    return std::make_shared<Error>(kErrorDomainDiskImager, -1, VH::text_from_bytes(message));
}

const std::string& builtInPackageKey()
{
    static const std::string key(kBuiltInPackageKey);
    return key;
}

bool DiskImager::unmountDisk(const std::string& diskPath, std::shared_ptr<Error>* error)
{
    return retryWithDelay(
        [&](unsigned, unsigned, bool) {
            std::string output;
            if (runDiskTool({"unmountDisk", diskPath}, output) == 0)
                return true;
            set_error(error, makeImagerError("Unmount failed: " + trim(output)));
            return false;
        },
        3, 1000);
}

DiskImagerOperation::DiskImagerOperation(const u8string& imagePath, const std::string& diskPath)
    : imagePath_(imagePath), diskPath_(diskPath), packageKey_(builtInPackageKey())
{
}

std::shared_ptr<ByteStreamRawDisk> DiskImagerOperation::makeDiskStream()
{
    return std::make_shared<ByteStreamRawDisk>(diskPath_);
}

KeelstartTools DiskImagerOperation::keelstartTools()
{
    return keelstartDiskTools();
}

bool DiskImagerOperation::execute(const ImagerProgressFunction& progress, std::shared_ptr<Error>* error)
{
    UnzipFile zip;
    const bool package = zip.open(imagePath_) || is_empty_zip(imagePath_);
    const std::string name = path_last_component_std(imagePath_.str());
    const bool thumb = !package && name.rfind("Torquil_", 0) == 0 && path_extension_std(imagePath_.str()) == "dmg";

    // An image that is empty or larger than the disk is refused before the
    // claim, which unmounts the disk's volumes: a refused image leaves the
    // card as it was. (The claimed disk is measured again once it is held.)
    if (!thumb) {
        uint64_t imageSize = 0;
        bool hasImage = true;
        if (package) {
            hasImage = has_entry(zip, "img", &imageSize);
        } else {
            std::shared_ptr<ByteStream> source = openImageSource(error);
            if (!source)
                return false;
            const int64_t length = source->length();
            imageSize = length < 0 ? 0 : static_cast<uint64_t>(length);
        }
        if (hasImage && !checkImageFits(imageSize, diskSizeBeforeClaim(diskPath_), error))
            return false;
    }

    DiskClaimer claimer(diskPath_);
    if (!claimer.isClaimed())
        return fail(error, claimer.failure().empty() ? std::string("Failed to claim disk.")
                                                     : "Failed to claim disk: " + claimer.failure() + ".");
    if (package)
        return processZipFile(zip, progress, claimer, error);
    if (thumb)
        return ConfigureTQThumb(progress, imagePath_, diskPath_, claimer, error);
    return writeImageFile(progress, claimer, error);
}

bool DiskImagerOperation::processZipFile(UnzipFile& zip, const ImagerProgressFunction& progress,
                                         DiskClaimer& claimer, std::shared_ptr<Error>* error)
{
    // Every check first, and only then anything that runs or writes: a
    // script is handed the disk only once the disk and the whole package
    // have passed.
    PackageImage image;
    const bool hasImage = has_entry(zip, "img", &image.size);
    const bool hasPre = has_entry(zip, "pre");
    const bool hasPost = has_entry(zip, "post");
    if (!hasImage && !hasPre && !hasPost)
        return fail(error, "Nothing done from zip file.");

    // Without a key no script can be trusted: say so before anything runs
    // or is written.
    if (packageKey_.empty() && (hasPre || hasPost))
        return fail(error, kNoPackageKeyMessage);
    Buffer pre;
    Buffer post;
    if (hasPre && !checkPackageScript(zip, "pre", pre, error))
        return false;
    if (hasPost && !checkPackageScript(zip, "post", post, error))
        return false;

    if (hasImage) {
        if (!read_package_info(zip, image.info, error))
            return false;
        // What the configuration needs that can be known now: refused
        // later, the stick would have been overwritten for nothing.
        image.tools = keelstartTools();
        if (image.info.configure && !keelstartCanConfigure(image.tools, error))
            return false;
    }

    if (!claimer.isClaimed())
        return fail(error, "Disk not claimed.");
    if (hasImage && !checkImageFits(image.size, claimer.size(), error))
        return false;

    if (hasPre && !runPackageScript("pre", pre, progress, error))
        return false;

    if (hasImage) {
        bool stopped = false;
        if (!writePackageImage(zip, image, progress, claimer, &stopped, error))
            return false;
        if (stopped)
            return true;
    }

    if (hasPost && !runPackageScript("post", post, progress, error))
        return false;
    return true;
}

bool DiskImagerOperation::writePackageImage(UnzipFile& zip, const PackageImage& image,
                                            const ImagerProgressFunction& progress, DiskClaimer& claimer,
                                            bool* stopped, std::shared_ptr<Error>* error)
{
    const ImageInfo& info = image.info;
    const KeelstartTools& tools = image.tools;
    ImagerProgress meter;
    meter.total = image.size;

    log::print(6, "***** Unmounting ****");
    progress(-1.0);
    if (!DiskImager::unmountDisk(diskPath_, error))
        return false;

    const bool verify = info.size != 0 && !info.md5.empty();
    meter.passes = verify ? 2 : 1;
    meter.pass = 0;

    log::print(6, "***** Writing image *****");
    std::shared_ptr<ByteStreamRawDisk> disk = makeDiskStream();
    const bool opened = retryWithDelay(
        [&](unsigned attempt, unsigned attempts, bool) {
            if (disk->open(ByteStream::ReadWrite))
                return true;
            log::print(6, "[%u/%u] disk open failed: %s", attempt + 1, attempts, stream_error(*disk));
            return false;
        },
        3, 1000);
    if (!opened) {
        std::shared_ptr<Error> e = disk->lastError();
        return fail(error, "Failed to open disk: " + (e ? e->message().str() : std::string("[null error]")));
    }
    if (!claimer.holdsDiskOf(disk->rawDisk().descriptor()))
        return fail(error, "Failed to open disk: " + diskPath_ + " is no longer the disk that was checked");

    Md5 md5;
    uint64_t written = 0;
    bool writeFailed = false;
    std::shared_ptr<Error> zipError;
    const bool extracted = zip.extract(
        u8string("img"),
        [&](const void* bytes, size_t count) {
            if (disk->write(bytes, count) != static_cast<int64_t>(count)) {
                writeFailed = true;
                return false;
            }
            md5.update(bytes, count);
            written += count;
            if (!progress(meter.value(written))) {
                *stopped = true;
                return false;
            }
            return true;
        },
        true, &zipError, kPiece);
    if (*stopped)
        return true;
    if (writeFailed)
        return fail(error, "Failed to write to disk.");
    if (!extracted) {
        set_error(error, zipError);
        return false;
    }
    // Written pages may still sit in the cache; a medium that cannot take
    // them fails here, and the read-back below then comes from the medium.
    if (!disk->rawDisk().fullSync())
        return fail(error, "Failed to write to disk.");

    if (info.size != 0 && info.size != written)
        return fail(error, "Bytes written doesn't match required size.");
    if (!info.md5.empty() && info.md5 != md5HexDigest(md5))
        return fail(error, "MD5 for written data does not match.");

    if (verify) {
        meter.pass = 1;
        log::print(6, "***** Verifying disk *****");
        if (!disk->seek(0))
            return fail(error, "Can't seek disk.");
        Md5 check;
        std::vector<uint8_t> buffer(kPiece);
        uint64_t done = 0;
        while (done < written) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, written - done));
            const int64_t got = disk->read(buffer.data(), want);
            if (got <= 0)
                return fail(error, "Can't read disk for verify.");
            check.update(buffer.data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
            if (!progress(meter.value(done))) {
                *stopped = true;
                return true;
            }
        }
        if (md5HexDigest(check) != info.md5)
            return fail(error, "MD5 for verified data does not match.");
    }

    if (info.configure) {
        log::print(6, "***** Configuring *****");
        progress(-1.0);
        if (!ConfigureVHKeelstart(disk, claimer, error, tools))
            return false;
    }
    return true;
}

std::shared_ptr<ByteStream> DiskImagerOperation::openImageSource(std::shared_ptr<Error>* error)
{
    auto file = std::make_shared<ByteStreamFile>(imagePath_);
    if (!file->open(ByteStream::Read)) {
        fail(error, "Failed to open file.");
        return nullptr;
    }
    std::shared_ptr<ByteStream> source = file;
    if (std::shared_ptr<DiskImage> image = DiskImage::fromStream(file))
        if (std::shared_ptr<ByteStreamDiskImage> decoded = makeByteStreamDiskImage(image))
            source = decoded;
    return source;
}

bool DiskImagerOperation::checkImageFits(uint64_t imageSize, uint64_t diskSize, std::shared_ptr<Error>* error)
{
    if (imageSize == 0)
        return fail(error, "The image is empty.");
    if (imageSize > diskSize)
        return fail(error, "The image (" + std::to_string(imageSize) + " bytes) is larger than the disk (" +
                               std::to_string(diskSize) + " bytes).");
    return true;
}

bool DiskImagerOperation::checkPackageScript(UnzipFile& zip, const std::string& name, Buffer& script,
                                             std::shared_ptr<Error>* error)
{
    if (!zip.extractToBuffer(u8string(name), script, true, error, kPackageEntryLimit))
        return false;
    Buffer signature;
    if (!has_entry(zip, name + ".sig") ||
        !zip.extractToBuffer(u8string(name + ".sig"), signature, true, nullptr, kPackageEntryLimit) ||
        !verifyEd25519(packageKey_, script.data(), script.length(), signature.data(), signature.length()))
        return fail(error, "Script signature invalid.");
    return true;
}

bool DiskImagerOperation::runPackageScript(const std::string& name, const Buffer& script,
                                           const ImagerProgressFunction& progress, std::shared_ptr<Error>* error)
{
    // Only the bytes checked are the bytes run: the script goes from memory
    // into a file of our own, never back through the archive.
    const std::string folder = user_temp_directory().str();
    if (folder.empty())
        return fail(error, "mkstemp failed: " + std::string(std::strerror(ENOENT)) + "\n");
    std::string path = folder + name + "-XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd == -1)
        return fail(error, "mkstemp failed: " + std::string(std::strerror(errno)) + "\n");

    size_t at = 0;
    while (at < script.length()) {
        ssize_t n = ::write(fd, script.data() + at, script.length() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            set_error(error, Error::fromErrno(n < 0 ? errno : EIO));
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        at += static_cast<size_t>(n);
    }
    if (::fchmod(fd, 0700) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, "Failed to change script permissions.");
    }
    if (::close(fd) != 0) {
        set_error(error, Error::fromErrno(errno));
        ::unlink(path.c_str());
        return false;
    }

    log::print(6, "***** Running %s *****", path);
    progress(-1.0);
    std::string output;
    Process::Limited limits;
    limits.timeLimit = diskToolPrograms().scriptLimit;
    const Process::Outcome outcome = Process::run(path, {diskPath_}, limits, output);
    ::unlink(path.c_str());
    if (outcome.timedOut)
        return fail(error, "Script failed: " + toolTimeLimitText(name + " script", limits.timeLimit,
                                                                 outcome.leftBehind) + ".");
    if (outcome.status != 0)
        return fail(error, "Script failed (" + std::to_string(outcome.status) + "): " + trim(output));
    return true;
}

bool DiskImagerOperation::writeImageFile(const ImagerProgressFunction& progress, DiskClaimer& claimer,
                                         std::shared_ptr<Error>* error)
{
    std::shared_ptr<ByteStream> source = openImageSource(error);
    if (!source)
        return false;
    if (!claimer.isClaimed())
        return fail(error, "Disk not claimed.");
    const int64_t imageLength = source->length();
    if (!checkImageFits(imageLength < 0 ? 0 : static_cast<uint64_t>(imageLength), claimer.size(), error))
        return false;

    log::print(6, "***** Unmounting ****");
    progress(-1.0);
    if (!DiskImager::unmountDisk(diskPath_, error))
        return false;

    log::print(6, "***** Writing image *****");
    std::shared_ptr<ByteStreamRawDisk> disk = makeDiskStream();
    if (!disk->open(ByteStream::Write))
        return fail(error, "Failed to open disk.");
    if (!claimer.holdsDiskOf(disk->rawDisk().descriptor()))
        return fail(error, "Failed to open disk: " + diskPath_ + " is no longer the disk that was checked");
    if (!source->seek(0))
        return fail(error, "Failed to seek file.");
    const uint64_t length = source->length();

    std::vector<uint8_t> buffer(kPiece);
    uint64_t count = 0;
    for (;;) {
        const int64_t got = source->read(buffer.data(), kPiece);
        if (got == 0)
            break;
        if (got < 0)
            return fail(error, "File read error.");
        if (disk->write(buffer.data(), static_cast<size_t>(got)) != got)
            return fail(error, "Disk write error.");
        count += static_cast<uint64_t>(got);
        const double value =
            length == 0 ? -1.0 : static_cast<double>(count) / static_cast<double>(length) * 100.0;
        if (!progress(value))
            return true;
    }
    // A medium that cannot take the cached writes says so only here.
    if (!disk->rawDisk().fullSync())
        return fail(error, "Disk write error.");
    return true;
}

}  // namespace orvane
