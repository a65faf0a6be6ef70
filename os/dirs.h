#pragma once
// The per-user folders and the running program's path.

#include <string>
#include <sys/types.h>
#include <vector>

namespace os {

// The private per-user temporary folder, ending with "/": $XDG_RUNTIME_DIR
// when it is a private folder of this user, else /tmp/lumiret-<uid>, created
// 0700. When that name is not the user's private folder (a link, another
// owner, a folder others can enter), a folder "lumiret-<uid>.XXXXXX" made
// with mkdtemp beside it, found again by later calls. Empty when none can
// be made.
std::string user_temp_dir();

// The same with the places given: runtimeDir may be empty; the fallback is
// made as tmpRoot + "/lumiret-" + uid.
std::string private_temp_dir(const std::string& runtimeDir, const std::string& tmpRoot, uid_t uid);

// True when path is a real folder (not a link) owned by uid with no access
// for group or others.
bool is_private_dir(const std::string& path, uid_t uid);

// $XDG_DATA_HOME when set and absolute, else <home>/.local/share; empty when
// there is no home folder.
std::string application_support_dir();

// The folders that hold desktop entries, most important first: the
// "applications" folder of application_support_dir(), then that of each
// absolute entry of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::string> application_dirs();
// The same with the two places given (dataDirs as the variable's text).
std::vector<std::string> application_dirs(const std::string& dataHome, const std::string& dataDirs);

// Home folder of the real user from the password database; empty when none.
std::string user_home_dir();

// Path of the running program (/proc/self/exe); empty on failure.
std::string executable_path();

}  // namespace os
