#pragma once
// The installer helper's job as systemd holds it ("<label>.service" in a
// unit folder), and the file URLs the installer protocol carries.

#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct JobDictionary {
    std::vector<std::string> programArguments;  // ExecStart= split at blanks
    std::optional<long long> timeOut;           // X-TimeOut=
};

// Nothing when the unit does not exist.
std::optional<JobDictionary> readJobDictionary(const std::string& unitFolder, const std::string& label);
// Where the blessing writes the job: the system's unit folder, whoever asks
// (the job is one for the whole machine, installed by an administrator).
std::string defaultUnitFolder();

// "file:///a/b/" -> "/a/b"; nothing for anything but an absolute file URL.
std::optional<std::string> pathFromFileURL(const std::string& url);
std::string fileURLForPath(const std::string& path);

// The CFBundleVersion of the Info property list embedded in a program
// ("<?xml " through "</plist>"); nothing when there is none.
std::optional<std::string> embeddedBundleVersion(const std::string& programPath);

}  // namespace orvane

namespace OV = orvane;
