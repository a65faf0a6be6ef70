/*
 * Samples a medium's contents as CRC-32 values, stores them in a scan archive and reads them back,
 * and uses them with the medium's offsets, slice, name and partition table to score how alike two
 * media are. A score travels as one packed integer, which the ranked search turns into a ratio to
 * filter and sort the attached media of the list. The comparison reads the checksums already kept
 * in both media and takes none itself, so a medium sampled beforehand has more to be matched by.
 */
#include "engine/media/media_signature.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "engine/media/media.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "utility/number_formatter.h"

namespace {

// Decimal byte-count text of a size.
std::string size_text(int64_t size)
{
    orvane::NumberFormatter formatter;
    return formatter.byteCountString(static_cast<uint64_t>(size < 0 ? 0 : size), 1, 2);
}

// The share of the possible score that was reached: 69 of 92 gives 0.75. The score is signed, so
// the share can be negative, and a maximum of 0 answers 0.0 instead of dividing by it.
double ratio(int32_t packed)
{
    const int32_t max = similarity_max(packed);
    return max ? static_cast<double>(similarity_score(packed)) / static_cast<double>(max) : 0.0;
}

}  // namespace

int media_compute_checksums(Media* md, MediaChecksums* sums, int refresh)
{
    if (!md || !sums || !media_path(md))
        return -1;
    // The retain is paired with the release after the loop; the loop is left early only by break,
    // so a failed seek or read still reaches that release.
    if (refresh) {
        int r = media_retain(md);
        if (r != 0) {
            log_error("Failed to retain media: %d", r);
            return r;
        }
    }
    const uint64_t size = static_cast<uint64_t>(media_size(md));
    // Spread so that the last sample ends inside the medium; below 4097
    // bytes the step wraps to a huge value and only the sample at 0 can be
    // read, from 4097 to 11776 bytes it is 0 and every sample reads the start.
    const uint64_t step = (size - (MEDIA_CHECKSUM_BYTES + 1)) / 7680 * 512;
    memset(sums, 0, sizeof *sums);
    uint8_t buffer[MEDIA_CHECKSUM_BYTES];
    for (int i = 0; i < MEDIA_CHECKSUM_SAMPLES; ++i) {
        memset(buffer, 0, sizeof buffer);
        const uint64_t pos = static_cast<uint64_t>(i) * step;
        // Sampling ends at the first position that lies outside the medium or cannot be read, so
        // the samples taken have no gaps and the rest stay 0. An empty medium ends here at once
        // with ncs 0, which is still answered as success.
        if (pos >= size || media_seek(md, static_cast<int64_t>(pos)) != 0)
            break;
        if (media_read(md, buffer, MEDIA_CHECKSUM_BYTES) != MEDIA_CHECKSUM_BYTES)
            break;
        sums->csum[i] = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), buffer, MEDIA_CHECKSUM_BYTES));
        sums->ncs += 1;
    }
    if (refresh)
        media_release(md);
    return 0;
}

int media_checksum_archive(const MediaChecksums* sums, Archive* a)
{
    int r = archive_put_int(a, "ncs", sums->ncs);
    if (r == 0)
        r = archive_put_bytes(a, "csum", sums->csum, sizeof sums->csum);
    if (r != 0)
        log_error("%s: archive error for %d", "media_checksum_archive", r);
    return r;
}

int media_checksum_unarchive(MediaChecksums* sums, Archive* a)
{
    int32_t ncs = 0;
    int r = archive_get_int(a, "ncs", &ncs);
    if (r == 0) {
        // A count from a file never indexes past the samples.
        sums->ncs = std::clamp<int32_t>(ncs, 0, MEDIA_CHECKSUM_SAMPLES);
        r = archive_get_bytes(a, "csum");
    }
    // The length must be that of the array, so a shorter item is not read past its end and a
    // longer one cannot overrun csum.
    if (r == 0 && a->scratch && a->scratch->count == static_cast<int32_t>(sizeof sums->csum))
        memcpy(sums->csum, a->scratch->data, sizeof sums->csum);
    if (r != 0)
        log_error("%s: archive error for %d", "media_checksum_unarchive", r);
    return r;
}

// A match adds a detail's weight to score, a mismatch takes points off, and max gathers what could
// be won, so a name or sample missing on one side costs nothing. Two whole media alike in offsets
// (16), slice (4), name (8) and 16 non-zero samples (64), with no partitions, reach 92 of 92,
// packed as 0x005C005C.
int32_t media_similarity(Media* cand, Media* ref, DArray* report)
{
    if (!cand || !ref)
        return 0;
    int32_t score = 0;
    int32_t max = 0;
    int32_t details = 0;
    if (report)
        darray_printf(report, "\nComparing %s and %s\n", media_description(cand), media_description(ref));

    if (cand->orig_start_pos == ref->orig_start_pos) {
        score += 8;
    } else {
        score -= 8;
        ++details;
        if (report)
            darray_printf_sep(report, "Start offset: %lld vs %lld.", static_cast<long long>(cand->orig_start_pos),
                              static_cast<long long>(ref->orig_start_pos));
    }
    max += 8;
    if (cand->orig_stop_pos == ref->orig_stop_pos) {
        score += 8;
    } else {
        score -= 8;
        ++details;
        if (report)
            darray_printf_sep(report, "Stop offset: %lld vs %lld.", static_cast<long long>(cand->orig_stop_pos),
                              static_cast<long long>(ref->orig_stop_pos));
    }
    max += 8;

    // A differing end is charged above and again here through the size. With a reference of 0 to
    // 1000 and a candidate of 0 to 1200, the start gives 8 of 8, the end brings that to 0 of 16
    // and the larger size to -1 of 17.
    const int64_t cand_size = cand->orig_stop_pos - cand->orig_start_pos;
    const int64_t ref_size = ref->orig_stop_pos - ref->orig_start_pos;
    if (cand_size != ref_size) {
        ++details;
        if (report)
            darray_printf_sep(report, "Size: %s vs %s", size_text(cand_size).c_str(), size_text(ref_size).c_str());
        // A smaller medium cannot hold what the scan found; a larger one may
        // be the same card read with a different end.
        if (cand_size < ref_size) {
            score -= 8;
            max += 8;
        } else {
            score -= 1;
            max += 1;
        }
    }

    if (cand->slice == ref->slice) {
        score += 4;
        max += 4;
    } else {
        score -= 16;
        if (report)
            darray_printf_sep(report, "Media slice number: %d vs %d.", cand->slice, ref->slice);
    }

    bool names_differ = false;
    if (!cand->name.empty() && !ref->name.empty()) {
        max += 8;
        if (cand->name == ref->name) {
            score += 8;
        } else {
            score -= 8;
            names_differ = true;
            if (report)
                darray_printf_sep(report, "Media name: %s vs %s.", cand->name.c_str(), ref->name.c_str());
        }
    }

    if (!cand->parent && !ref->parent) {
        const PartitionTable& ct = cand->partitions;
        const PartitionTable& rt = ref->partitions;
        if (ct.type == rt.type) {
            const size_t cn = ct.entries.size();
            const size_t rn = rt.entries.size();
            if (cn != rn) {
                score -= 2;
                ++details;
                if (report)
                    darray_printf_sep(report, "Number of partitions: %d vs %d.", static_cast<int>(cn),
                                      static_cast<int>(rn));
            }
            for (size_t i = 0; i < std::min(cn, rn); ++i) {
                const PartitionEntry& c = ct.entries[i];
                const PartitionEntry& r = rt.entries[i];
                if (c.start == r.start) {
                    score += 4;
                } else {
                    score -= 4;
                    ++details;
                    if (report)
                        darray_printf_sep(report, "Partition %d start: %lld vs %lld.", static_cast<int>(i),
                                          static_cast<long long>(c.start), static_cast<long long>(r.start));
                }
                max += 4;
                if (c.size == r.size) {
                    score += 4;
                } else {
                    score -= 4;
                    ++details;
                    if (report)
                        darray_printf_sep(report, "Partition %d size: %lld vs %lld.", static_cast<int>(i),
                                          static_cast<long long>(c.size), static_cast<long long>(r.size));
                }
                max += 4;
            }
        } else {
            score -= 16;
            ++details;
            if (report)
                darray_printf_sep(report, "Partition table type: %d vs %d.", ct.type, rt.type);
        }
    }

    // Only samples that both media have are compared; the clamp keeps the index inside the arrays
    // whatever the counts say, and a medium without samples leaves the score as it is.
    const int32_t n = std::clamp<int32_t>(std::min(cand->checksums.ncs, ref->checksums.ncs), 0, MEDIA_CHECKSUM_SAMPLES);
    int32_t mismatches = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t c = cand->checksums.csum[i];
        if (c == ref->checksums.csum[i]) {
            score += c ? 4 : 1;
            max += c ? 4 : 1;
        } else {
            score -= 1;
            max += 1;
            ++mismatches;
        }
    }
    if (report) {
        if (mismatches)
            darray_printf_sep(report, "%d of %d checksums mismtached.", mismatches, n);
        if (names_differ)
            darray_printf_sep(report, "The names don't match (%s versus %s).", cand->name.c_str(), ref->name.c_str());
        if (details)
            darray_printf_sep(report, "The configurations differ in %d details.", details);
        if (mismatches)
            darray_printf_sep(report, "The contents differ in %d of %d places sampled.", mismatches, n);
    }
    // A negative score keeps its sign through its low 16 bits: -1 of 17 becomes 0x0011FFFF, which
    // similarity_score reads back as -1.
    return static_cast<int32_t>((static_cast<uint32_t>(max) << 16) | (static_cast<uint32_t>(score) & 0xFFFF));
}

DArray* media_find_by_similar_signature(Media* reference, int report, double threshold)
{
    DArray* result = darray_pool_get();
    if (!result)
        return nullptr;
    result->elem_size = sizeof(MediaMatch);
    static_assert(sizeof(MediaMatch) == 16, "match elements are 16 bytes");
    // Without an array for the text the search still runs, only without its report.
    DArray* text = report ? darray_pool_get() : nullptr;
    media_for_each([&](Media* md) {
        if (!md->attached)
            return;
        MediaMatch m{md, media_similarity(md, reference, text)};
        // Threshold 0 is tested on its own because a ratio can be below 0, and such media must be
        // listed too.
        if (threshold == 0 || ratio(m.similarity) >= threshold)
            darray_push(result, &m);
    });
    auto* first = reinterpret_cast<MediaMatch*>(result->data);
    // Equal ratios keep the order in which the media were visited. Both sides are narrowed to
    // float, so ratios that differ only beyond float precision count as equal.
    std::stable_sort(first, first + result->count, [](const MediaMatch& a, const MediaMatch& b) {
        return static_cast<float>(ratio(a.similarity)) > static_cast<float>(ratio(b.similarity));
    });
    if (text) {
        if (text->count > 0) {
            std::string s(reinterpret_cast<const char*>(text->data), static_cast<size_t>(text->count));
            log_info("Media matching info: %s", s.c_str());
            printf("Media matching info: %s\n", s.c_str());
            fflush(stdout);
        }
        darray_free(text);
    }
    return result;
}
