#pragma once
// OV::ConfigureTQThumb: makes a thumb drive of the disk utility from its
// disk image: repartitions the disk with the disk tool (one journaled HFS+
// volume) and has asr restore the image onto the new partition, turning
// asr's machine-readable progress lines into percentages. This system has
// no HFS+ maker, so the disk tool refuses the partitioning and the restore
// is never reached; the progress reading is kept for where it exists.

#include <memory>
#include <string>

#include "engine/service/disk_imager.h"

namespace orvane {

class DiskClaimer;

// Reads asr's output piece by piece: "XSTA\tverify" starts the second pass,
// "PINF\t<done>\t<total>\t<phase>" reports progress within the pass.
class AsrProgressParser {
public:
    explicit AsrProgressParser(ImagerProgressFunction progress) : progress_(std::move(progress)) {}

    // Always true: asr is never stopped from here.
    bool operator()(const char* bytes, size_t count);

    unsigned passIndex() const { return pass_; }
    double lastValue() const { return last_; }

private:
    void handleLine(const std::string& line);

    ImagerProgressFunction progress_;
    unsigned passes_ = 2;
    double scale_ = 100.0;
    unsigned pass_ = 0;
    double last_ = -1.0;
    std::string buffer_;
};

bool ConfigureTQThumb(const ImagerProgressFunction& progress, const u8string& imagePath, const std::string& diskPath,
                      DiskClaimer& claimer, std::shared_ptr<Error>* error);

}  // namespace orvane
