/*
 * Builds a partitioned and formatted disk as two sparse files in a temporary folder, then copies
 * the parts that matter onto the real disk. prepare runs the partition tool on a disk-sized file,
 * reads back where the partition landed, runs the file-system maker on a file of the partition's
 * size and works out how many leading bytes must be carried over. writeTo relies on the paths and
 * sizes prepare left in the object, so prepare must have succeeded first. clear, also run by the
 * destructor, removes the files.
 */
#include "engine/service/erase_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/block_device.h"
#include "os/dirs.h"
#include "utility/io.h"
#include "utility/process.h"

namespace orvane {

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is made unsigned before the shift, since 0x80 or more would otherwise reach the
// sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The end of the structures the file system's maker laid down at its
// start (boot region, FATs, bitmap, up-case table, root folder), from its
// boot sector; 0 when the sector is not one of ours.
uint64_t structures_end(const uint8_t* boot)
{
    if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        // Clusters are numbered from 2, so the root's first cluster ends root - 1 clusters into
        // the heap. With 512-byte sectors, 8 sectors a cluster, heap 2048 and root 5 that is (2048
        // + 4 * 8) * 512 = 1,064,960 bytes.
        const unsigned sectorShift = boot[108], clusterShift = boot[109];
        const uint64_t heap = le32(boot + 88), root = le32(boot + 96);
        // Bounds the shifts below and keeps root - 1 from wrapping when root is 0.
        if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 || root < 2)
            return 0;
        // The maker puts the bitmap and the up-case table before the root.
        return (heap + ((root - 1) << clusterShift)) << sectorShift;
    }
    const uint64_t bps = le16(boot + 11), spc = boot[13], reserved = le16(boot + 14), fats = boot[16];
    const uint64_t rootEntries = le16(boot + 17);
    // FAT32 leaves the 16-bit FAT size at zero and keeps it in the 32-bit field at offset 36.
    uint64_t fatSectors = le16(boot + 22);
    if (fatSectors == 0)
        fatSectors = le32(boot + 36);
    if (bps < 512 || spc == 0 || fats == 0 || fatSectors == 0)
        return 0;
    // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries in 512-byte
    // sectors give 32. FAT32 has none here, as its root folder lives in a cluster.
    const uint64_t rootSectors = (rootEntries * 32 + bps - 1) / bps;
    uint64_t end = reserved + fats * fatSectors + rootSectors + spc;  // and the first cluster
    if (rootEntries == 0)
        end += (le32(boot + 44) - 2) * spc;  // FAT32: the root folder's cluster
    return end * bps;
}

// Copies [from, to) of src onto dst at dstBase + offset.
bool copy_range(int src, int dst, uint64_t dstBase, uint64_t from, uint64_t to, std::vector<uint8_t>& buffer,
                std::string& error)
{
    // An empty range succeeds without touching either file. A short read only means another round,
    // but reaching the end of src before the range is done is an error.
    for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
        ssize_t got = ov_pread(src, buffer.data(), n, static_cast<off_t>(at));
        if (got <= 0) {
            error = std::string("cannot read the prepared image: ") + (got < 0 ? std::strerror(errno) : "short file");
            return false;
        }
        size_t done = 0;
        // A write may take fewer bytes than asked, so the rest of this piece is offered again
        // before the next read.
        while (done < static_cast<size_t>(got)) {
            ssize_t w = ov_pwrite(dst, buffer.data() + done, static_cast<size_t>(got) - done,
                                  static_cast<off_t>(dstBase + at + done));
            if (w <= 0) {
                error = std::string("cannot write to the disk: ") + (w < 0 ? std::strerror(errno) : "no space");
                return false;
            }
            done += static_cast<size_t>(w);
        }
        at += static_cast<uint64_t>(got);
    }
    return true;
}

bool zero_range(int dst, uint64_t from, uint64_t to, std::vector<uint8_t>& buffer, std::string& error)
{
    // The buffer is shared with copy_range, so whatever it held is lost here; copy_range fills it
    // anew before each write.
    std::fill(buffer.begin(), buffer.end(), 0);
    for (uint64_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
        ssize_t w = ov_pwrite(dst, buffer.data(), n, static_cast<off_t>(at));
        if (w <= 0) {
            error = std::string("cannot write to the disk: ") + (w < 0 ? std::strerror(errno) : "no space");
            return false;
        }
        at += static_cast<uint64_t>(w);
    }
    return true;
}

// The end of the last stretch of data the tools wrote into a sparse file.
uint64_t data_end(int fd, uint64_t size)
{
    // Hops from data to hole until no data is left. With data at 0-64 KiB and again at 1 MiB-1
    // MiB+4 KiB, the second hop sets the end to 1 MiB+4 KiB and the next seek fails with ENXIO. A
    // file that is all hole gives 0.
    uint64_t end = 0;
    off_t at = 0;
    for (;;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO ? end : size;  // no hole support: all of it
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return size;
        end = static_cast<uint64_t>(hole);
        at = hole;
        if (end >= size)
            return size;
    }
}

bool make_sparse(const std::string& path, uint64_t size, std::string& error)
{
    // O_EXCL insists on a new file, so everything the tools do not write reads as zeros. The size
    // is set without using disk space, which lets the file be as large as the disk.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = "cannot prepare the new file system: " + std::string(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

// "start=N, size=M" of the one partition in sfdisk's dump.
bool read_partition(const std::string& dump, uint64_t& start, uint64_t& size)
{
    // The size is looked for after the start, so both come from the same line. Both are counted in
    // sectors, and strtoull skips the padding blanks sfdisk puts before the numbers.
    const size_t s = dump.find("start=");
    const size_t z = dump.find("size=", s == std::string::npos ? 0 : s);
    if (s == std::string::npos || z == std::string::npos)
        return false;
    start = std::strtoull(dump.c_str() + s + 6, nullptr, 10);
    size = std::strtoull(dump.c_str() + z + 5, nullptr, 10);
    return size > 0;
}

}  // namespace

namespace {

// Guards g_programs, which is handed out by copy so that a caller keeps one consistent set even if
// it is replaced meanwhile.
std::mutex g_programsMutex;
DiskToolPrograms g_programs;

}  // namespace

DiskToolPrograms diskToolPrograms()
{
    std::lock_guard<std::mutex> lock(g_programsMutex);
    return g_programs;
}

void setDiskToolProgramsForTests(const DiskToolPrograms& programs)
{
    std::lock_guard<std::mutex> lock(g_programsMutex);
    g_programs = programs;
}

std::string toolTimeLimitText(const std::string& tool, std::chrono::milliseconds limit, bool leftBehind)
{
    const long long ms = limit.count();
    // Whole seconds are shown as such: 30000 ms becomes "30 s", 1500 ms stays "1500 ms".
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return base_name(tool) + " did not finish within " + span +
           (leftBehind ? " and could not be stopped" : " and was stopped");
}

bool runToolStep(const std::string& tool, const std::vector<std::string>& args, const std::string* input,
                 std::string& error, std::chrono::milliseconds limit, const std::vector<int>& descriptors,
                 bool* leftBehind)
{
    std::string text;
    Process::Limited limits;
    limits.input = input;
    limits.descriptors = descriptors;
    limits.timeLimit = limit;
    // Output is collected in text but used only when the tool fails; on success it is dropped and
    // error stays untouched.
    const Process::Outcome outcome = Process::run(tool, args, limits, text);
    if (leftBehind)
        *leftBehind = outcome.leftBehind;
    // Tested before the status, so that a tool that ran out of time is reported as such and not by
    // its exit status.
    if (outcome.timedOut) {
        error = toolTimeLimitText(tool, limit, outcome.leftBehind);
        return false;
    }
    const int status = outcome.status;
    if (status == 0)
        return true;
    std::string line, joined;
    // Trims the collected line and joins it to the message, skipping blank ones: "a", "" and " b "
    // become "a; b".
    auto flush = [&] {
        size_t a = line.find_first_not_of(" \t\r");
        size_t b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos)
            joined += (joined.empty() ? "" : "; ") + line.substr(a, b - a + 1);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            flush();
        else
            line += c;
    }
    // The last line may lack a newline and would otherwise be lost.
    flush();
    error = base_name(tool) + " failed (" + std::to_string(status) + "): " + joined;
    return false;
}

// Any scheme other than "MBRFormat" gives a GPT. Both scripts leave out the size, so sfdisk lets
// the partition fill the space after the first MiB.
std::string eraseTableScript(const std::string& fileSystem, const std::string& scheme)
{
    // Basic data partition: what other systems take for a FAT or exFAT volume.
    if (scheme == "MBRFormat")
        return std::string("label: dos\nstart=1MiB, type=") + (fileSystem == "fat32" ? "c" : "7") + "\n";
    return "label: gpt\nstart=1MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
}

EraseImage::~EraseImage()
{
    clear();
}

void EraseImage::clear()
{
    // The files go before the folder, because rmdir removes only an empty one. The emptied names
    // make a second call harmless.
    if (!tableFile_.empty())
        ::unlink(tableFile_.c_str());
    if (!fsFile_.empty())
        ::unlink(fsFile_.c_str());
    if (!folder_.empty())
        ::rmdir(folder_.c_str());
    folder_.clear();
    tableFile_.clear();
    fsFile_.clear();
}

bool EraseImage::prepare(const std::string& fileSystem, const std::string& label, const std::string& scheme,
                         uint64_t diskBytes, int sectorSize, std::string& error)
{
    // Drops the files of an earlier prepare, so the object can be used again. Files of a failed
    // attempt stay until the next clear.
    clear();
    // sfdisk and the exFAT maker take the sector size from the device they
    // write to; in a file that is always 512 bytes.
    if (sectorSize != 512) {
        error = "a disk with " + std::to_string(sectorSize) + "-byte sectors can only be formatted as root";
        return false;
    }
    // The partition starts at 1 MiB, so a smaller disk would leave it less than 1 MiB.
    if (diskBytes < 2 * kMiB) {
        error = "the disk is too small for a partition and a file system";
        return false;
    }
    const std::string base = os::user_temp_dir();
    if (base.empty()) {
        error = "cannot prepare the new file system: no private temporary folder";
        return false;
    }
    // mkdtemp replaces the X's in place, so after success this string is the folder's real name.
    std::string pattern = base + "erase-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "cannot prepare the new file system: " + std::string(std::strerror(errno));
        return false;
    }
    folder_ = pattern;
    // The name is recorded before the file is made, so clear also removes a file whose sizing
    // failed.
    tableFile_ = folder_ + "/table";
    // The file has the disk's full size so that sfdisk places the partition, and a GPT's backup
    // copy at the end, where they belong on the real disk.
    if (!make_sparse(tableFile_, diskBytes, error))
        return false;
    diskBytes_ = diskBytes;

    const std::string ss = std::to_string(sectorSize);
    const DiskToolPrograms programs = diskToolPrograms();
    const std::string script = eraseTableScript(fileSystem, scheme);
    if (!runToolStep(programs.sfdisk, {tableFile_}, &script, error, programs.tableLimit))
        return false;
    std::string dump;
    uint64_t start = 0, sectors = 0;
    Process::Limited limits;
    limits.timeLimit = programs.tableLimit;
    // Run directly and not through runToolStep, which would throw away the output needed here.
    const Process::Outcome dumped = Process::run(programs.sfdisk, {"--dump", tableFile_}, limits, dump);
    if (dumped.timedOut) {
        error = toolTimeLimitText(programs.sfdisk, programs.tableLimit, dumped.leftBehind);
        return false;
    }
    if (dumped.status != 0 || !read_partition(dump, start, sectors)) {
        error = "sfdisk made no partition";
        return false;
    }
    // From sectors to bytes: a start of 2048 becomes 1,048,576. These values later decide where
    // writeTo puts the volume, hence the check against the disk's size.
    partStart_ = start * static_cast<uint64_t>(sectorSize);
    partBytes_ = sectors * static_cast<uint64_t>(sectorSize);
    if (partStart_ + partBytes_ > diskBytes) {
        error = "sfdisk made a partition past the end of the disk";
        return false;
    }

    fsFile_ = folder_ + "/volume";
    if (!make_sparse(fsFile_, partBytes_, error))
        return false;
    std::vector<std::string> args;
    std::string tool;
    if (fileSystem == "fat32") {
        tool = programs.mkfsVfat;
        // Hidden sectors: where the partition starts; no made-up table of
        // its own inside the volume.
        args = {"-F", "32", "-S", ss, "-h", std::to_string(start), "--mbr=n"};
        if (!label.empty())
            args.insert(args.end(), {"-n", label});
    } else if (fileSystem == "exfat") {
        tool = programs.mkfsExfat;
        if (!label.empty())
            args = {"-L", label};
    } else {
        error = "unsupported file system " + fileSystem;
        return false;
    }
    // The file to format comes last, after the options.
    args.push_back(fsFile_);
    if (!runToolStep(tool, args, nullptr, error, programs.formatLimit))
        return false;

    int fd = ::open(fsFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    uint8_t boot[512];
    if (fd < 0 || ov_pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        error = "cannot read the new file system back";
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Two measures are needed. Zeroed parts of the FATs or bitmap may be holes in the file, which
    // data_end misses at the tail, yet they must overwrite old data on the disk; the tool may also
    // have written past the structures.
    const uint64_t structures = structures_end(boot);
    const uint64_t written = data_end(fd, partBytes_);
    ::close(fd);
    if (structures == 0) {
        error = base_name(tool) + " made no file system";
        return false;
    }
    // The first MiB in full as well: old signatures there must go.
    fsUsedBytes_ = std::min(partBytes_, std::max({structures, written, kMiB}));
    return true;
}

bool EraseImage::writeTo(int fd, std::string& error) const
{
    if (fsFile_.empty()) {
        error = "nothing prepared";
        return false;
    }
    // A plain file has no device size, so its length is taken instead. Moving the file position
    // does no harm, as the reads and writes below give their own offsets.
    const int64_t size = os::device_size_bytes(fd) >= 0 ? os::device_size_bytes(fd) : ::lseek(fd, 0, SEEK_END);
    if (size < 0 || static_cast<uint64_t>(size) != diskBytes_) {
        error = "the disk changed size while it was being formatted";
        return false;
    }
    int table = ::open(tableFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int volume = ::open(fsFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::vector<uint8_t> buffer(kMiB);
    // Start of the disk's last MiB. Of an 8 GiB disk this is 8 GiB - 1 MiB.
    const uint64_t tail = diskBytes_ > kMiB ? diskBytes_ - kMiB : 0;
    const uint64_t partEnd = partStart_ + partBytes_;
    // Each step below runs only if those before it succeeded, so error keeps the first failure's
    // text and both files are still closed at the end.
    bool ok = table >= 0 && volume >= 0;
    if (!ok)
        error = "cannot read the prepared image: " + std::string(std::strerror(errno));
    // Old signatures at the disk's end (a backup GPT, say) go first; the
    // new table and file system are written over that.
    ok = ok && zero_range(fd, std::max(tail, partStart_), diskBytes_, buffer, error);
    ok = ok && copy_range(table, fd, 0, 0, partStart_, buffer, error);
    // Must follow the zeroing, which covers this area too and would wipe a new backup GPT. The
    // range is empty when the partition reaches the disk's end.
    ok = ok && copy_range(table, fd, 0, partEnd, diskBytes_, buffer, error);
    // Only the leading fsUsedBytes_ are carried over; the rest of the partition, apart from the
    // zeroed end, keeps its old contents.
    ok = ok && copy_range(volume, fd, partStart_, 0, fsUsedBytes_, buffer, error);
    // Success is reported only after the sync, since a write error may first show up here.
    if (ok && os::full_sync(fd) != 0) {
        error = std::string("cannot write to the disk: ") + std::strerror(errno);
        ok = false;
    }
    if (table >= 0)
        ::close(table);
    if (volume >= 0)
        ::close(volume);
    return ok;
}

}  // namespace orvane
