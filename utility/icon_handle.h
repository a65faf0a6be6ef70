#pragma once
// OV::IconHandle: an icon as the user interface draws it, named by the
// desktop's icon theme. The media layers make them (one per kind of
// medium) and the disk list carries them to the interface, which loads the
// image; nothing below the interface ever holds pixels.

#include <memory>
#include <string>

namespace orvane {

class IconHandle {
public:
    explicit IconHandle(std::string themeName) : themeName_(std::move(themeName)) {}
    const std::string& themeName() const { return themeName_; }

private:
    std::string themeName_;
};

using Icon = std::shared_ptr<IconHandle>;

}  // namespace orvane
