#pragma once
// OV::DiskImagerOperation: writes a prepared image onto a whole disk (a USB
// stick or card) to make a boot medium. Three kinds of image file, told
// apart in this order: a boot-medium package (a ZIP archive with optional
// "pre" and "post" scripts, a raw "img" with its "info.xml"), a disk-utility
// image named "Torquil_*.dmg" (restored with asr), and any other file (a
// disk image the media layer reads, else raw bytes). The disk is claimed for
// the whole operation so nothing mounts its half-written volumes.
//
// A package's scripts run only when the package also holds "<name>.sig", a
// detached Ed25519 signature of the script that verifies against the
// package key built into the program; anyone can hand us a ZIP file, and
// these scripts run with our rights.

#include <functional>
#include <memory>
#include <string>

#include "engine/media/raw_disk.h"
#include "engine/service/keelstart.h"
#include "utility/buffer.h"
#include "utility/error.h"
#include "utility/u8string.h"

namespace orvane {

class DiskClaimer;
class UnzipFile;

// Domain of every error of the imager and its configurators (code -1).
inline const std::string kErrorDomainDiskImager = "OV::DiskImager";

// A percentage from 0 to 100, or -1.0 for a step without measurable
// progress; false asks the operation to stop (which is not a failure).
using ImagerProgressFunction = std::function<bool(double)>;

std::shared_ptr<Error> makeImagerError(const std::string& message);

namespace DiskImager {
// Unmounts every volume of the disk: up to 3 attempts, 1 second apart.
bool unmountDisk(const std::string& diskPath, std::shared_ptr<Error>* error);
}  // namespace DiskImager

// The PEM public key built in (LUMIRET_PACKAGE_KEY); empty when none was.
const std::string& builtInPackageKey();

// Why a package with scripts is refused by a build that has no key.
inline const char* const kNoPackageKeyMessage =
    "Package scripts cannot run: this build carries no package key (LUMIRET_PACKAGE_KEY, given when it is built).";

class DiskImagerOperation {
public:
    DiskImagerOperation(const u8string& imagePath, const std::string& diskPath);
    virtual ~DiskImagerOperation() = default;

    // Claims the disk, writes the image and gives the disk back.
    bool execute(const ImagerProgressFunction& progress, std::shared_ptr<Error>* error);
    bool processZipFile(UnzipFile& zip, const ImagerProgressFunction& progress, DiskClaimer& claimer,
                        std::shared_ptr<Error>* error);
    // The claimer must hold the disk: the image is measured against it.
    bool writeImageFile(const ImagerProgressFunction& progress, DiskClaimer& claimer, std::shared_ptr<Error>* error);

    // The key that package scripts must be signed with (the built-in one
    // unless set).
    void setPackageKey(const std::string& pem) { packageKey_ = pem; }

    const u8string& imagePath() const { return imagePath_; }
    const std::string& diskPath() const { return diskPath_; }

protected:
    // The stream a package's image is written through; tests put doubles here.
    virtual std::shared_ptr<ByteStreamRawDisk> makeDiskStream();
    // The disk tool as the boot-medium configuration uses it.
    virtual KeelstartTools keelstartTools();

private:
    // An image of imageSize bytes must hold something and fit on a disk of
    // diskSize bytes; false with the error otherwise.
    bool checkImageFits(uint64_t imageSize, uint64_t diskSize, std::shared_ptr<Error>* error);
    // The image file as it is written: a disk image's decoded bytes, else
    // the file's own; null with "Failed to open file.".
    std::shared_ptr<ByteStream> openImageSource(std::shared_ptr<Error>* error);
    struct PackageImage;

    // The script's bytes once its signature verified; false refused (error
    // set). Asked only for an entry the package holds.
    bool checkPackageScript(UnzipFile& zip, const std::string& name, Buffer& script, std::shared_ptr<Error>* error);
    // Runs checked bytes: true when they ran and succeeded (error set otherwise).
    bool runPackageScript(const std::string& name, const Buffer& script, const ImagerProgressFunction& progress,
                          std::shared_ptr<Error>* error);
    // Writes the checked image (the claimer holds the disk), reads it back
    // when its description gives size and MD5, and configures it when asked.
    bool writePackageImage(UnzipFile& zip, const PackageImage& image, const ImagerProgressFunction& progress,
                           DiskClaimer& claimer, bool* stopped, std::shared_ptr<Error>* error);

    u8string imagePath_;
    std::string diskPath_;
    std::string packageKey_;
};

}  // namespace orvane
