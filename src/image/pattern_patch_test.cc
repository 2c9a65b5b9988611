#include "image/pattern_patch.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cat_scan_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

PatchJob job(const Bytes& pattern, const Bytes& replacement) {
  PatchJob j;
  std::copy(pattern.begin(), pattern.end(), j.pattern);
  std::copy(replacement.begin(), replacement.end(), j.replacement);
  return j;
}

// Random images and jobs from a few byte values, so that occurrences are
// dense, overlap, touch, and are made and destroyed by replacements; with
// position budgets from none to plenty, so that scanned and listed patterns
// meet in one run.
TEST(PatternPatchTest, AgreesWithPlainScan) {
  std::mt19937 random(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const uint8_t alphabet[] = {0x00, 0x01, 0x3C, 0xAA};
  uint64_t totalHits = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    size_t letters = 1 + pick(4);
    auto fill = [&](Bytes* b) {
      for (uint8_t& c : *b) c = alphabet[pick(letters)];
    };
    Bytes image(round % 10 == 0 ? pick(13) : pick(round % 3 == 0 ? 4000 : 300));
    fill(&image);
    std::vector<PatchJob> jobs;
    size_t count = 1 + pick(12);
    for (size_t k = 0; k < count; ++k) {
      Bytes pattern(12), replacement(12);
      fill(&replacement);
      switch (pick(4)) {
        case 0:
          if (image.size() >= 12) {
            size_t at = pick(image.size() - 11);
            pattern.assign(image.begin() + static_cast<long>(at),
                           image.begin() + static_cast<long>(at) + 12);
            break;
          }
          [[fallthrough]];
        case 1:
          if (!jobs.empty()) {
            // The new bytes of an earlier job, or the same pattern again.
            const PatchJob& earlier = jobs[pick(jobs.size())];
            const uint8_t* from = pick(2) ? earlier.replacement : earlier.pattern;
            pattern.assign(from, from + 12);
            break;
          }
          [[fallthrough]];
        default: fill(&pattern);
      }
      if (pick(6) == 0) replacement = pattern;  // an unmoved vertex
      jobs.push_back(job(pattern, replacement));
    }
    const size_t budgets[] = {0, 1, 3, 50, DEFAULT_POSITION_BUDGET};
    size_t budget = budgets[pick(5)];
    Bytes fast = image;
    std::vector<uint64_t> hits;
    patchPatterns(fast.data(), fast.size(), jobs, &hits, budget);
    Bytes plain = image;
    EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
    EXPECT_EQ(fast, plain);
    for (uint64_t h : hits) totalHits += h;
  }
  EXPECT_GT(totalHits, 10000u);
}

TEST(PatternPatchTest, ZeroRunBeyondTheBudgetIsScanned) {
  // A vertex at the origin under a long run of zeros: more candidate
  // positions than the budget, and the run is rewritten every 12 bytes.
  Bytes image(100000, 0);
  image[50000] = 7;
  Bytes zero(12, 0), one = {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<PatchJob> jobs = {job(zero, one), job(one, zero), job(zero, zero)};
  Bytes fast = image;
  std::vector<uint64_t> hits;
  patchPatterns(fast.data(), fast.size(), jobs, &hits, 1000);
  Bytes plain = image;
  EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
  EXPECT_EQ(fast, plain);
  EXPECT_GT(hits[0], 8000u);
}

}  // namespace
