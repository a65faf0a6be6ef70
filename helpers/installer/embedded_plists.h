#pragma once
// The installer helper's own Info and job property lists (XML text).

namespace orvane::installer {

const char* infoPlistText();
const char* jobPlistText();
// The bundle identifier a client must carry (from the Info's client list).
const char* clientIdentifier();

}  // namespace orvane::installer
