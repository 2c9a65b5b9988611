/*
 * Runs small images through CatFile::applyJobs and compares the bytes left and the hits of each
 * job with hand-written expectations. The same jobs then go through plainPatchScan, so the
 * expectations themselves are checked against a second scan. patched() makes a new CatFile for
 * each case, so no case sees another's rewrites.
 */
#include "image/cat_file.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both arguments must be exactly 12 bytes: std::copy checks no bounds, so a longer one would write
// past the job's array.
PatchJob job(const Bytes& pattern, const Bytes& replacement) {
  PatchJob j;
  std::copy(pattern.begin(), pattern.end(), j.pattern);
  std::copy(replacement.begin(), replacement.end(), j.replacement);
  return j;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Runs the jobs on a CAT image holding image; returns the image after.
Bytes patched(const Bytes& image, const std::vector<PatchJob>& jobs, std::vector<uint64_t>* hits) {
  CatFile cat("body");
  cat.assign(image.data(), image.size());
  *hits = cat.applyJobs(jobs);
  return Bytes(cat.data(), cat.data() + cat.size());
}

const Bytes PATTERN_A = {0x3A, 0x83, 0x12, 0x6F, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
const Bytes PATTERN_B = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes NEW_A = {0x0A, 0xD7, 0x23, 0x3C, 0x0A, 0xD7, 0xA3, 0x3C, 0x8F, 0xC2, 0xF5, 0x3C};

TEST(CatFileTest, ScanOrderRules) {
  // 14 bytes hold 14 - 12 + 1 = 3 windows, at 0, 1 and 2, all matching allA before the first
  // rewrite.
  const Bytes run14(14, 0xAA);
  const Bytes allA(12, 0xAA);
  // Three bytes put the occurrences at 3, 18 and 30, none a multiple of four, the step at which a
  // pass reads words.
  const Bytes gap = {9, 9, 9};
  struct Case {
    const char* name;
    std::vector<PatchJob> jobs;
    Bytes image;
    Bytes expected;
    std::vector<uint64_t> hits;
  };
  const Case CASES[] = {
      {"every occurrence, a job without any",
       {job(PATTERN_A, NEW_A), job(PATTERN_B, NEW_A)},
       concat({gap, PATTERN_A, gap, PATTERN_A, PATTERN_A, gap}),
       concat({gap, NEW_A, gap, NEW_A, NEW_A, gap}),
       {3, 0}},
      // The rewrite at 0 destroys the occurrences at 1 and 2.
      {"overlapping occurrences", {job(allA, NEW_A)}, run14, concat({NEW_A, {0xAA, 0xAA}}), {1}},
      {"occurrence in the last 12 bytes",
       {job(allA, NEW_A)},
       concat({{1, 2, 3}, allA}),
       concat({{1, 2, 3}, NEW_A}),
       {1}},
      {"image of 11 bytes has no position",
       {job(allA, NEW_A)},
       Bytes(11, 0xAA),
       Bytes(11, 0xAA),
       {0}},
      {"empty image", {job(allA, NEW_A)}, Bytes(), Bytes(), {0}},
      // Job 1's pattern is job 0's new bytes: it rewrites them again.
      {"chained jobs",
       {job(PATTERN_A, NEW_A), job(NEW_A, PATTERN_B)},
       concat({PATTERN_A, {7}}),
       concat({PATTERN_B, {7}}),
       {1, 1}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> hits;
    EXPECT_EQ(patched(c.image, c.jobs, &hits), c.expected);
    EXPECT_EQ(hits, c.hits);
    // The oracle rewrites its image in place, so it gets a copy and the case stays const.
    Bytes oracleImage = c.image;
    EXPECT_EQ(plainPatchScan(&oracleImage, c.jobs), c.hits);
    EXPECT_EQ(oracleImage, c.expected);
  }
}

}  // namespace
