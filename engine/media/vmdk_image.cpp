/*
 * Presents one or more sparse extent files as a single disk of 512-byte sectors. A constructor
 * takes either a stream holding one extent or a path, which openPath tries first as an extent and
 * then as a text descriptor naming extents in its folder. loadExtent checks each header, loads all
 * its grain tables into memory and appends the extent, so the order of loading fixes the disk's
 * sector order. readSector walks extents_ in that order, looks up the grain and keeps the last
 * grain read for each extent.
 */
#include "engine/media/vmdk_image.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include "engine/media/image_bytes.h"
#include "utility/path.h"
#include "utility/string_helpers.h"
#include "utility/text.h"

namespace orvane {

using namespace image_bytes;

namespace {

constexpr uint32_t kMagic = 0x564D444B;  // "KDMV"
constexpr uint32_t kEntriesPerTable = 512;
constexpr uint64_t kTableBytes = kEntriesPerTable * 4;
// A descriptor file is a few lines of text.
constexpr uint64_t kMaxDescriptorFile = 102400;
// An embedded descriptor is a few sectors reserved after the header.
constexpr uint64_t kMaxEmbeddedDescriptorSectors = 2048;
// A grain is read whole into memory.
constexpr uint64_t kMaxGrainSectors = 32768;

// Splits an extent line into its tokens; false when a quote stays open.
bool tokenize(const std::string& line, std::vector<std::string>& tokens)
{
    // The line RW 2048 SPARSE "my disk.vmdk" yields four tokens, the last one without quotes and
    // with its space kept. An empty quoted string adds no token.
    std::string cur;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '"') {
            if (quoted) {
                if (!cur.empty())
                    tokens.push_back(cur);
                cur.clear();
            }
            quoted = !quoted;
        } else if (ch == ' ' && !quoted) {
            if (!cur.empty())
                tokens.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (quoted)
        return false;
    if (!cur.empty())
        tokens.push_back(cur);
    return true;
}

bool parse_decimal(const std::string& text, uint64_t& value)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char ch : text) {
        // The limit is tested before multiplying, so v never wraps: 18446744073709551615 is
        // accepted, and a final 6 in place of the 5 is refused. On failure value keeps what the
        // caller put there.
        if (ch < '0' || ch > '9' || v > (UINT64_MAX - (ch - '0')) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    value = v;
    return true;
}

std::string without_quotes(std::string text)
{
    std::string out;
    for (char ch : text)
        if (ch != '"')
            out += ch;
    return out;
}

// Extent files must lie in the descriptor's own folder: one plain name,
// never a path that leaves it.
bool plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Resets out, then collects extent lines and key=value pairs. It succeeds only with a known
// createType and at least one extent. Lines it cannot split are skipped, but an extent type other
// than FLAT or SPARSE refuses the whole text.
bool DiskImageVMDK::parseDescriptor(const std::string& text, Descriptor& out)
{
    out = Descriptor();
    std::string rest = text;
    std::string line;
    while (take_line(rest, line)) {
        trim_whitespace(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0) {
            std::vector<std::string> tokens;
            if (!tokenize(line, tokens) || tokens.size() < 4)
                continue;
            ExtentLine e{0, false, without_quotes(tokens[3]), UINT64_MAX};
            if (tokens[2] == "FLAT")
                e.flat = true;
            else if (tokens[2] != "SPARSE")
                return false;
            // The results are not checked, because a failed parse leaves the defaults from above:
            // 0 sectors and an offset of UINT64_MAX.
            parse_decimal(tokens[1], e.sectors);
            if (e.flat && tokens.size() > 4)
                parse_decimal(tokens[4], e.offset);
            out.extents.push_back(std::move(e));
            continue;
        }
        if (line.find('=') == std::string::npos)
            continue;
        std::vector<std::string> parts = split(line, "=", 0);
        if (parts.size() != 2)
            continue;
        std::string key = parts[0];
        std::string value = parts[1];
        trim_whitespace(key);
        trim_whitespace(value);
        // A key given twice keeps its last value.
        out.values[key] = without_quotes(value);
    }
    auto it = out.values.find("createType");
    if (it == out.values.end())
        return false;
    if (it->second == "monolithicSparse")
        out.kind = 0;
    else if (it->second == "twoGbMaxExtentSparse" || it->second == "2GbMaxExtentSparse")
        out.kind = 1;
    else
        return false;
    return !out.extents.empty();
}

DiskImageVMDK::DiskImageVMDK(std::shared_ptr<ByteStream> stream)
{
    bool ok = false;
    // Parsing can throw as well, for instance when memory runs out. Callers see the same
    // std::invalid_argument either way.
    try {
        ok = stream && loadExtent(stream);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        throw std::invalid_argument("invalid disk image");
}

DiskImageVMDK::DiskImageVMDK(const u8string& path)
{
    bool ok = false;
    try {
        ok = openPath(path);
    } catch (const std::exception&) {
        // Names that are not UTF-8, exhausted memory: a refusal like any other.
        ok = false;
    }
    if (!ok)
        throw std::invalid_argument("invalid disk image");
}

bool DiskImageVMDK::openPath(const u8string& path)
{
    auto file = std::make_shared<ByteStreamFile>(path);
    if (!file->open(ByteStream::Read))
        return false;
    // A failed attempt is followed by the descriptor route on the same object. That works because
    // loadExtent changes the totals and extents_ only after its checks have passed.
    if (loadExtent(file))
        return true;

    const uint64_t length = file->length();
    if (length >= kMaxDescriptorFile)
        return false;
    std::string text(static_cast<size_t>(length), '\0');
    if (!read_exact(*file, 0, text.data(), text.size()))
        return false;
    file.reset();
    Descriptor d;
    if (!parseDescriptor(text, d))
        return false;

    u8string folder = path;
    path_remove_last_component(folder);
    std::set<std::string> seen;
    for (const ExtentLine& line : d.extents) {
        // Each extent holds its own sectors: a name given twice is damage,
        // and would multiply the grain tables held in memory.
        if (!plain_file_name(line.fileName) || !seen.insert(line.fileName).second)
            return false;
        auto extent = std::make_shared<ByteStreamFile>(path_join(folder, u8string(line.fileName)));
        if (!extent->open(ByteStream::Read) || !loadExtent(extent))
            return false;
    }
    return true;
}

bool DiskImageVMDK::loadExtent(const std::shared_ptr<ByteStream>& stream)
{
    uint8_t h[512];
    if (!read_exact(*stream, 0, h, sizeof h))
        return false;
    const uint64_t capacity = le64(h + 12);
    const uint64_t grain = le64(h + 20);
    const uint64_t descOffset = le64(h + 28);
    const uint64_t descSize = le64(h + 36);
    const uint32_t entries = le32(h + 44);
    const uint64_t gdOffset = le64(h + 56);
    // The order matters: grain is known to be at least 8 before it divides capacity. The four
    // bytes from 73 on are newline, space, carriage return and newline, which a transfer that
    // converts line ends would alter.
    if (le32(h) != kMagic || le32(h + 4) != 1 || grain < 8 || grain % 2 != 0 || grain > kMaxGrainSectors ||
        capacity % grain != 0 || entries != kEntriesPerTable || h[73] != 0x0A || h[74] != 0x20 ||
        h[75] != 0x0D || h[76] != 0x0A || le16(h + 77) != 0)
        return false;

    const uint64_t length = stream->length();
    if (descSize != 0) {
        // The size is capped and the offset compared in sectors first, so neither multiplication
        // by 512 can overflow and the subtraction cannot wrap.
        if (descSize > kMaxEmbeddedDescriptorSectors || descOffset > length / 512 ||
            descSize * 512 > length - descOffset * 512)
            return false;
        std::string text(static_cast<size_t>(descSize * 512), '\0');
        if (!read_exact(*stream, descOffset * 512, text.data(), text.size()))
            return false;
        // The reserved area ends its text with NUL bytes. An extent of a split
        // disk may reserve the area and leave it empty: that is no descriptor,
        // not a bad one.
        text.resize(std::strlen(text.c_str()));
        std::string trimmed = text;
        Descriptor d;
        // The descriptor is parsed only to see that it is valid; d is not kept. Trimming works on
        // a copy because it changes its argument.
        if (!trim_whitespace(trimmed).empty() && !parseDescriptor(text, d))
            return false;
    }

    const uint64_t perTable = grain * kEntriesPerTable;
    // Rounds up so that a partly used last table is counted. With a grain of 128 a table covers
    // 65536 sectors, so a capacity of 65664 needs 1 + 1 = 2 tables.
    const uint64_t tables = capacity / perTable + (capacity % perTable ? 1 : 0);
    // Every grain table is part of the file, which bounds what is allocated.
    if (tables > length / kTableBytes || gdOffset > length / 512)
        return false;
    std::vector<uint8_t> dir(static_cast<size_t>(tables * 4));
    if (!read_exact(*stream, gdOffset * 512, dir.data(), dir.size()))
        return false;

    Extent e;
    e.capacity = capacity;
    e.grainSize = grain;
    e.entriesPerTable = entries;
    e.stream = stream;
    e.grainTables.resize(static_cast<size_t>(tables * kEntriesPerTable));
    std::vector<uint8_t> raw(kTableBytes);
    for (uint64_t i = 0; i < tables; ++i) {
        const uint32_t at = le32(dir.data() + i * 4);
        // Sector 0 is the header: a directory entry there is damage.
        if (at == 0 || !read_exact(*stream, uint64_t(at) * 512, raw.data(), raw.size()))
            return false;
        // All tables lie in one flat array: entry 5 of table 2 is at 2 * 512 + 5 = 1029.
        for (uint32_t j = 0; j < kEntriesPerTable; ++j)
            e.grainTables[i * kEntriesPerTable + j] = le32(raw.data() + j * 4);
    }
    // Keeps the disk's total size in bytes within 64 bits across all extents.
    if (capacity > UINT64_MAX / 512 - sectorCount_)
        return false;
    sectorCount_ += capacity;
    imageSize_ += length;
    extents_.push_back(std::move(e));
    return true;
}

bool DiskImageVMDK::readSector(uint64_t sector, void* buffer, uint64_t length)
{
    if (!buffer || length != 512 || sector >= sectorCount_)
        return false;
    uint64_t start = 0;
    for (Extent& e : extents_) {
        // start never exceeds sector here, so the subtraction cannot wrap.
        if (sector - start >= e.capacity) {
            start += e.capacity;
            continue;
        }
        const uint64_t r = sector - start;
        const uint64_t perTable = e.grainSize * e.entriesPerTable;
        // With a grain of 128, r = 70000 falls in table 1 with 4464 left, which is entry 34, so
        // index is 512 + 34 = 546. The sector within the grain is 70000 % 128 = 112.
        const uint64_t index = (r / perTable) * e.entriesPerTable + (r % perTable) / e.grainSize;
        const uint32_t g = e.grainTables[index];
        // Both entry values read as zeros without touching the file or the cached grain.
        if (g == 0 || g == 1) {
            std::memset(buffer, 0, 512);
            return true;
        }
        if (g != e.cachedGrain) {
            // The buffer is about to be overwritten. UINT64_MAX cannot equal a 32-bit entry, so
            // after a failed read the next call reads the grain again.
            e.cachedGrain = UINT64_MAX;
            e.grainBuffer.resize(static_cast<size_t>(e.grainSize * 512));
            if (!read_exact(*e.stream, uint64_t(g) * 512, e.grainBuffer.data(), e.grainBuffer.size()))
                return false;
            e.cachedGrain = g;
        }
        std::memcpy(buffer, e.grainBuffer.data() + (r % e.grainSize) * 512, 512);
        return true;
    }
    return false;
}

}  // namespace orvane
