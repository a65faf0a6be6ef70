#pragma once
// OV::ConfigureTQThumb: makes a thumb drive of the disk utility from its
// disk image: gives the disk a GPT (an EFI system partition, then one
// volume over the rest) and restores the image's volume onto the second
// partition block by block, then reads it back; progress goes through the
// reader of asr's machine-readable lines, in the lines asr would print.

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
