#pragma once
// Shared test helpers: private temporary folders, whole-file reads and
// writes, and running the real tools (mkfs.vfat, mtools, ffmpeg...) the
// tests make their fixtures with.

#include <cstdint>
#include <string>
#include <vector>

namespace lutest {

// A fresh folder under /tmp, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    // Made inside base (created 0755 when missing) instead of /tmp.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A folder for tests that need root-only places (privileged code refuses
// /tmp, a sticky folder anybody may add to): every folder on its way
// belongs to root, nobody else may write it and every user may pass. Inside
// the build folder when its way qualifies, else a folder of the system's
// (/var/lib/lumiret-tests). Empty when not root or neither qualifies.
std::string root_only_base();

// Links that another user (uid 65534) planted to point root at a folder of
// root's, made inside base (root's, 0755; the caller is root): the target
// holds a settings.ini. Each refused link comes with the words that refuse
// it; root's own link in root's own folder is one to follow.
struct PlantedLinks {
    explicit PlantedLinks(const std::string& base);
    struct Link {
        std::string path;
        std::string words;
    };
    std::string target;
    std::string settings;  // the text of target/settings.ini
    std::vector<Link> refused;
    std::string followed;
};

// A copy of a built program in a folder every user may enter, for running
// it as another user: the build folder may lie below a folder only its
// owner may enter. Made once per test program; the copy's path.
std::string reachable_copy(const std::string& program);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// Runs argv without a shell; returns the exit status (-1 when it could not
// run). Output goes to *output when given, else to the test's stderr.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// As run, with input written to the program's standard input (sfdisk
// scripts, for instance).
int run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output = nullptr);

// True when the program is on PATH.
bool have_program(const std::string& name);

// A 16 MiB FAT16 card image on which OLD.BIN (old_bytes) was deleted after
// the folder D was made, and D/NEW.BIN (new_bytes, the longer) then took
// its clusters. false when mkfs.vfat or mtools failed.
bool make_overwritten_card(const std::string& image, const std::string& old_bytes, const std::string& new_bytes);

// The arguments of unshare(1) that run script with sh in a mount namespace
// of its own ("$0" and on are args). The namespace starts as a copy of every
// mount there is, other tests' card disks among them, and a copy keeps its
// disk busy after that test unmounted it: the copies of disks mounted from
// loop devices are let go before script runs. Prefix with "unshare".
std::vector<std::string> private_mount_namespace(const std::string& script, const std::vector<std::string>& args);

}  // namespace lutest
