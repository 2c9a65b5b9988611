// Rewriting every occurrence of many 12-byte patterns in one image, record
// after record, with the result of scanning the whole image once per record.
#ifndef VXMEND_IMAGE_PATTERN_PATCH_H_
#define VXMEND_IMAGE_PATTERN_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int PATTERN_SIZE = 12;

// Candidate positions listed at most (16 MiB of them), over all patterns.
constexpr size_t DEFAULT_POSITION_BUDGET = size_t(2) << 20;

struct PatchJob {
  uint8_t pattern[PATTERN_SIZE];
  uint8_t replacement[PATTERN_SIZE];
};

// For each job in order: every position p from 0 to size - PATTERN_SIZE, in
// ascending order, where the image as it stands equals the job's pattern
// gets the replacement, and the job's scan goes on at p + 1. Appends to
// *hits the number of replacements of each job.
//
// The image is read once to find where every pattern occurs; a replacement
// at p then only changes the windows that start within 11 bytes of p, and
// only those are looked at again. At most positionBudget candidate positions
// are listed; the patterns beyond it are found by scanning.
void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   std::vector<uint64_t>* hits, size_t positionBudget = DEFAULT_POSITION_BUDGET);

#endif  // VXMEND_IMAGE_PATTERN_PATCH_H_
