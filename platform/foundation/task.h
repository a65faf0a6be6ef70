#pragma once
// Running a command-line tool to its end: given an argument vector (no
// shell, no PATH search), optional input fed while the output is read, so
// neither side can stall the other; standard error joins the output unless
// it is to be ignored. The call blocks until the tool has ended.

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// True when the tool ran to its end (whatever its exit status); false, with
// nothing run and *status and *output untouched, when path is empty, does
// not exist or is not an executable file. *status is the exit status, or
// 128 + the signal number when a signal ended the tool.
bool runTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& input, int* status, std::string* output,
                   bool ignoreErrorOutput = false);

// The tool's output; nothing when it could not be run.
std::optional<std::string> outputDataForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
                                                   const std::optional<std::string>& input = std::nullopt,
                                                   bool ignoreErrorOutput = false);

// The output as text: "" when the tool could not be run or printed nothing,
// nothing when the output is not UTF-8.
std::optional<std::string> outputStringForTaskAtPath(const std::string& path,
                                                     const std::vector<std::string>& arguments = {},
                                                     bool ignoreErrorOutput = false);

}  // namespace orvane

namespace OV = orvane;
