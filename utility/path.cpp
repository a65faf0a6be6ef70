/*
 * Splits, trims and joins path text in POSIX or Windows notation, and makes paths absolute. The
 * std::string functions hold the rules; the u8string ones mostly convert, call them and wrap the
 * result. Style 0 means POSIX and is turned into 1 by path_separator_std, so functions that later
 * test for style 1 must call it first. Only path_absolute_std asks the file system; the rest works
 * on the text alone.
 */
#include "utility/path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "utility/split.h"

namespace orvane {

namespace {

const std::string kSlash = "/";
const std::string kBackslash = "\\";
// The order matters: path_prefix_std returns the first match, and the bare double backslash also
// begins the two longer prefixes. Entries 0 and 1 are also used by index as the prefixes that can
// precede a drive.
const std::string kPrefixes[] = {"\\\\?\\", "\\\\.\\", "\\\\"};

bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool starts_with(const std::string& s, const std::string& p)
{
    return s.compare(0, p.size(), p) == 0;
}

bool ends_with_std(const std::string& s, const std::string& e)
{
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

bool is_drive_component(const std::string& s)
{
    return s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0]);
}

std::vector<std::string> split(const std::string& s, size_t from, char sep)
{
    std::vector<std::string> out;
    detail::split_fields(
        s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), [sep](char c) { return c == sep; },
        [&out](auto b, auto e) { out.emplace_back(b, e); }, 1);
    return out;
}

}  // namespace

// Takes the style by reference to normalise it: a caller's 0 becomes 1, so its own later tests for
// POSIX need only compare with 1.
const std::string& path_separator_std(int& style)
{
    if (style == 0)
        style = 1;
    return style == 2 ? kBackslash : kSlash;
}

std::string path_prefix_std(const std::string& path)
{
    for (const auto& p : kPrefixes)
        if (starts_with(path, p))
            return p;
    return std::string();
}

bool path_has_prefixed_drive_std(const std::string& path)
{
    // Both prefixes are four characters long, which puts the drive letter at index 4 and its colon
    // at 5.
    return (starts_with(path, kPrefixes[0]) || starts_with(path, kPrefixes[1])) && path.size() >= 6 &&
           path[5] == ':' && is_ascii_letter(path[4]);
}

bool path_is_drive_root_at_std(const std::string& path, size_t index)
{
    // The bound comes first because the subtraction is unsigned and would wrap for an index past
    // the end. Exactly three characters must remain, so "C:\" matches at 0 but "C:\dir" does not.
    return index <= path.size() && path.size() - index == 3 && is_ascii_letter(path[index]) &&
           path[index + 1] == ':' && path[index + 2] == '\\';
}

std::vector<std::string> path_components_std(const std::string& path, int style)
{
    std::vector<std::string> out;
    if (path.empty())
        return out;
    const std::string& sep = path_separator_std(style);
    std::string prefix = style == 2 ? path_prefix_std(path) : std::string();
    if (!prefix.empty()) {
        // The prefix is kept out of the split, since its own backslashes would count as
        // separators, and is then put back on the first component.
        out = split(path, prefix.size(), '\\');
        if (!out.empty())
            out.front().insert(0, prefix);
    } else {
        out = split(path, 0, sep[0]);
    }
    // Splitting consumes the separators, so a root has to be restored by hand: "/" becomes a
    // component of its own, while a Windows drive gets its backslash back, "C:\dir" giving "C:\"
    // and "dir".
    if (style == 1 && path[0] == '/')
        out.insert(out.begin(), "/");
    if (style == 2 && !out.empty() && (is_drive_component(out.front()) || path_has_prefixed_drive_std(path)))
        out.front().append("\\");
    return out;
}

std::string path_last_component_std(const std::string& path, int style)
{
    std::vector<std::string> parts = path_components_std(path, style);
    return parts.empty() ? std::string() : parts.back();
}

bool path_is_root_std(const std::string& path, int style)
{
    if (style == 0 || style == 1)
        return path == "/";
    if (style == 2)
        return path_is_drive_root_at_std(path, 0) || (starts_with(path, kPrefixes[0]) && path_is_drive_root_at_std(path, 4));
    return false;
}

// Cuts at the last separator after dropping one trailing separator, so "/usr/lib/" becomes "/usr".
// A root stays as it is, and a single relative name becomes empty.
void path_remove_last_component_std(std::string& path, int style)
{
    const std::string& sep = path_separator_std(style);
    if (path.empty() || path_is_root_std(path, style))
        return;
    if (ends_with_std(path, sep))
        path.pop_back();
    size_t last = path.rfind(sep);
    if (last == std::string::npos) {
        path.clear();
    } else if (last == 0 && style == 1) {
        path.erase(1);
    } else {
        path.erase(last);
    }
    // Cutting "C:\dir" leaves "C:", which is not a root by path_is_root_std; the backslash makes
    // it "C:\" again.
    if (style == 2 && ((path.size() == 2 && is_drive_component(path)) || path_has_prefixed_drive_std(path)))
        path.append("\\");
}

void path_append_std(std::string& path, const std::string& component, int style)
{
    if (component.empty())
        return;
    const std::string& sep = path_separator_std(style);
    // Adds a separator only when neither side brings one. Existing ones are not merged, so "a/"
    // and "/b" give "a//b", and a component starting with a separator does not replace the path.
    if (!path.empty() && !ends_with_std(path, sep) && !starts_with(component, sep))
        path.append(sep);
    path.append(component);
}

std::string path_join_std(const std::string& a, const std::string& b)
{
    std::string out;
    path_append_std(out, a, 0);
    path_append_std(out, b, 0);
    return out;
}

std::string path_join_std(const std::string& a, const std::string& b, const std::string& c)
{
    std::string out = path_join_std(a, b);
    path_append_std(out, c, 0);
    return out;
}

std::string path_extension_std(const std::string& path)
{
    // Searching only the last component keeps dots in directory names out: "/etc/conf.d/net" has
    // no extension. A leading dot does count, so ".profile" gives "profile".
    std::string name = path_last_component_std(path, 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string path_file_name(const std::string& path, bool keepExtension)
{
    std::string name = path_last_component_std(path, 1);
    if (!keepExtension) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

// Recurses towards the root until realpath succeeds, then appends the missing names on the way
// back. If only "/srv" exists, "/srv/new/x" resolves "/srv" and adds "new" and "x". Links and ".."
// are resolved only in the part that exists; a ".." among the missing names stays in the result.
std::string path_absolute_std(const std::string& path)
{
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out(real);
        // Given a null buffer, realpath allocates the result with malloc, so it is released with
        // free after the copy.
        std::free(real);
        return out;
    }
    // Stopping at "/" ends the recursion, because removing its last component would leave it
    // unchanged.
    if (errno != ENOENT || path == "/")
        return path;
    std::string parent = path;
    path_remove_last_component_std(parent, 1);
    std::string last = path_last_component_std(path, 1);
    if (!parent.empty()) {
        std::string out = path_absolute_std(parent);
        path_append_std(out, last, 1);
        return out;
    }
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    // Reached when no parent is left: a lone missing name goes under the working directory, and an
    // empty path gives that directory itself.
    std::string out(cwd);
    path_append_std(out, path, 1);
    return out;
}

// The u8string forms: every separator and prefix is ASCII and a UTF-8
// sequence never contains an ASCII byte, so the byte rules give the same
// cuts as the code-point rules, and a piece of NFC text cut next to an ASCII
// separator is itself NFC.

std::vector<u8string> path_components(const u8string& path, int style)
{
    std::vector<u8string> out;
    for (std::string& c : path_components_std(path.str(), style))
        out.emplace_back(std::move(c));
    return out;
}

u8string path_last_component(const u8string& path, int style)
{
    std::vector<u8string> parts = path_components(path, style);
    return parts.empty() ? u8string() : parts.back();
}

u8string path_prefix(const u8string& path)
{
    return u8string(path_prefix_std(path.str()));
}

bool path_is_root(const u8string& path, int style)
{
    return path_is_root_std(path.str(), style);
}

bool path_has_prefixed_drive(const u8string& path)
{
    return path_has_prefixed_drive_std(path.str());
}

bool path_is_drive_root_at(const u8string& path, size_t index)
{
    if (index > path.length())
        return false;
    // The index counts code points but the byte form needs an offset, so the iterator walks there:
    // after a leading two-byte character, index 1 becomes offset 2. The length check above keeps
    // the walk within the text.
    auto it = path.begin();
    for (size_t i = 0; i < index; ++i)
        ++it;
    return path_is_drive_root_at_std(path.str(), static_cast<size_t>(it.base() - path.data()));
}

void path_remove_last_component(u8string& path, int style)
{
    std::string s = path.str();
    path_remove_last_component_std(s, style);
    // Assigns only on a change, so a root or an empty path is not rebuilt.
    if (s != path.str())
        path = u8string(std::move(s));
}

void path_append(u8string& path, const u8string& component, int style)
{
    if (component.empty())
        return;
    const std::string& sep = path_separator_std(style);
    const std::string& p = path.str();
    // Follows the same separator rule as path_append_std, but appends through u8string instead of
    // editing its bytes.
    if (!p.empty() && !ends_with_std(p, sep) && !starts_with(component.str(), sep))
        path.append(u8string(sep));
    path.append(component);
}

u8string path_join(const u8string& a, const u8string& b)
{
    u8string out;
    path_append(out, a, 0);
    path_append(out, b, 0);
    return out;
}

u8string path_join3(const u8string& a, const u8string& b, const u8string& c)
{
    u8string out = path_join(a, b);
    path_append(out, c, 0);
    return out;
}

}  // namespace orvane
