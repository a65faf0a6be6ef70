#pragma once
// Medium signatures: up to 16 CRC-32 samples of 4096 bytes spread over a
// medium, their archive items, the similarity score of two media (with a
// text report of what differs) and the ranked search over the media list,
// so that a saved scan finds its medium again after a restart or on a card
// inserted again, possibly under another device path.
//
// A similarity packs the largest score possible for the details compared
// in the high 16 bits and the score reached, as a signed 16-bit value, in
// the low 16 bits.

#include <cstdint>

struct Archive;
struct DArray;
struct Media;
struct MediaChecksums;

enum { MEDIA_CHECKSUM_SAMPLES = 16, MEDIA_CHECKSUM_BYTES = 4096 };

// Element of media_find_by_similar_signature's array (16 bytes).
struct MediaMatch {
    Media* media;
    int32_t similarity;
};

inline int32_t similarity_max(int32_t packed) { return static_cast<int32_t>(static_cast<uint32_t>(packed) >> 16); }
inline int32_t similarity_score(int32_t packed) { return static_cast<int16_t>(packed & 0xFFFF); }

// Samples the medium. With refresh the medium is retained for the reads
// (the caller holds it open otherwise). 0 however many samples were taken;
// -1 for no medium or no path; the retain's error with refresh.
int media_compute_checksums(Media* md, MediaChecksums* sums, int refresh);
int media_checksum_archive(const MediaChecksums* sums, Archive* a);
int media_checksum_unarchive(MediaChecksums* sums, Archive* a);
// Compares the candidate with the reference detail by detail; appends the
// differences to report when given.
int32_t media_similarity(Media* candidate, Media* reference, DArray* report);
// The attached listed media whose ratio reaches threshold (all of them for
// threshold 0), best first; an array of MediaMatch to free with darray_free,
// or none when no array could be had.
DArray* media_find_by_similar_signature(Media* reference, int report, double threshold);
