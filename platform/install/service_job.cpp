/*
 * Reads a systemd unit back into a program and its arguments, converts between absolute paths and
 * file URLs, and finds the version in a property list embedded in a program file. The functions
 * share no state and need no order of calls. The installer's client combines two of them: the
 * first word of the unit's command is the program whose version it then reads. Input that cannot
 * be used gives an empty optional.
 */
#include "platform/install/service_job.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "utility/property_list.h"

namespace orvane {

namespace {

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string defaultUnitFolder()
{
    return "/etc/systemd/system";
}

std::optional<JobDictionary> readJobDictionary(const std::string& unitFolder, const std::string& label)
{
    // The label becomes a single file name, so a slash, which would lead into another folder, is
    // refused.
    if (unitFolder.empty() || label.empty() || label.find('/') != std::string::npos)
        return std::nullopt;
    std::ifstream in(unitFolder + "/" + label + ".service");
    if (!in)
        return std::nullopt;
    JobDictionary job;
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.rfind("ExecStart=", 0) == 0) {
            std::string value = line.substr(10);
            // systemd's prefixes ("-", "@", "+", "!") are not part of the path.
            size_t p = value.find_first_not_of("-@+!:");
            value = p == std::string::npos ? std::string() : value.substr(p);
            // The last ExecStart= line wins, and an empty one leaves no arguments.
            // "ExecStart=-/opt/a -bless" gives "/opt/a" and "-bless".
            job.programArguments.clear();
            std::stringstream ss(value);
            std::string word;
            while (ss >> word)
                job.programArguments.push_back(word);
        } else if (line.rfind("X-TimeOut=", 0) == 0) {
            // std::stoll throws when no number leads the text or it overflows; timeOut then keeps
            // its former state and the rest of the unit still counts.
            try {
                job.timeOut = std::stoll(line.substr(10));
            } catch (...) {
            }
        }
    }
    return job;
}

std::optional<std::string> pathFromFileURL(const std::string& url)
{
    static const std::string scheme = "file://";
    if (url.rfind(scheme, 0) != 0)
        return std::nullopt;
    std::string rest = url.substr(scheme.size());
    // Cutting 9 characters keeps the slash: "localhost/a" becomes "/a". Another host name fails
    // the check for a leading slash below.
    if (rest.rfind("localhost/", 0) == 0)
        rest = rest.substr(9);
    if (rest.empty() || rest[0] != '/')
        return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Both digits must lie inside the string: in "/%4" the sign is at 1 and the size is 3,
            // so 1 + 2 >= 3 refuses it.
            if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
                return std::nullopt;
            char c = static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            // A zero byte would end the path early in every system call that takes a C string.
            if (c == '\0')
                return std::nullopt;
            path += c;
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            return std::nullopt;
        } else {
            path += rest[i];
        }
    }
    // fileURLForPath ends its URLs with a slash; dropping it here brings "/a/b" back unchanged,
    // while "/" keeps its only one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string fileURLForPath(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.back() != '/')
        out += '/';
    return out;
}

std::optional<std::string> embeddedBundleVersion(const std::string& programPath)
{
    int fd = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    // Reading stops at about 256 MiB; a read error ends it like the end of the file, and what was
    // read so far is searched.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() < (256u << 20);)
        bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    static const std::string head = "<?xml ";
    static const std::string tail = "</plist>";
    // A program can hold several XML lists: one without a string CFBundleVersion is passed over
    // and the search goes on behind its end tag.
    for (size_t at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at)) {
        size_t end = bytes.find(tail, at);
        if (end == std::string::npos)
            break;
        end += tail.size();
        PropertyList list = PropertyList::parse(bytes.data() + at, end - at);
        if (list.isDictionary())
            if (auto version = list["CFBundleVersion"].string())
                return version;
        at = end;
    }
    return std::nullopt;
}

}  // namespace orvane
