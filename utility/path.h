#pragma once
// Path text in two notations: POSIX ("/", styles 0 and 1) and Windows ("\",
// drive letters and the \\?\, \\.\ and \\ prefixes, style 2); any other style
// only changes the separator to "/". The *_std forms take std::string, the
// others orvane::u8string and count in code points. Nothing here touches the
// file system.

#include <string>
#include <vector>

#include "utility/u8string.h"

namespace orvane {

const std::string& path_separator_std(int& style);

std::vector<std::string> path_components_std(const std::string& path, int style = 0);
std::string path_last_component_std(const std::string& path, int style = 0);
std::string path_prefix_std(const std::string& path);
bool path_is_root_std(const std::string& path, int style = 0);
bool path_has_prefixed_drive_std(const std::string& path);
bool path_is_drive_root_at_std(const std::string& path, size_t index);
void path_remove_last_component_std(std::string& path, int style = 0);
void path_append_std(std::string& path, const std::string& component, int style = 0);
std::string path_join_std(const std::string& a, const std::string& b);
std::string path_join_std(const std::string& a, const std::string& b, const std::string& c);

// Plain "/" paths. The extension is the text after the last "." of the last
// component (empty when it has none); the file name is the last component,
// without its last "." and extension unless keepExtension is set.
std::string path_extension_std(const std::string& path);
std::string path_file_name(const std::string& path, bool keepExtension);
// An absolute form of a path that may not exist yet: realpath when the path
// exists; otherwise the absolute form of its parent with the last component
// appended (a lone relative name goes under the working directory). Other
// failures of realpath give the path unchanged.
std::string path_absolute_std(const std::string& path);

std::vector<u8string> path_components(const u8string& path, int style = 0);
u8string path_last_component(const u8string& path, int style = 0);
u8string path_prefix(const u8string& path);
bool path_is_root(const u8string& path, int style = 0);
bool path_has_prefixed_drive(const u8string& path);
bool path_is_drive_root_at(const u8string& path, size_t index);
void path_remove_last_component(u8string& path, int style = 0);
void path_append(u8string& path, const u8string& component, int style = 0);
u8string path_join(const u8string& a, const u8string& b);
u8string path_join3(const u8string& a, const u8string& b, const u8string& c);

}  // namespace orvane
