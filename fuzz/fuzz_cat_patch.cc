// The CAT pattern patch against the plain position-by-position scan, on
// images and patterns built from a few byte values so that occurrences
// overlap, touch, and are made and destroyed by earlier replacements; and
// the census taken while the image is read against a plain count.
#include <algorithm>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "image/patch/census.h"
#include "image/patch/patch.h"
#include "image/patch/read_census.h"
#include "reference.h"

namespace {

const uint8_t ALPHABET[] = {0x00, 0x01, 0x3C, 0xAA, 0xBD, 0xFF, 0x80, 0x23};

class Generator {
 public:
  explicit Generator(FuzzInput* in) : in_(in) {
    uint8_t mode = in->byte();
    letters_ = 1 + (mode & 7);  // 1 to 8 byte values; 8 with raw bytes below
    raw_ = (mode & 0x38) == 0x38;
  }

  uint8_t value() {
    uint8_t b = in_->byte();
    return raw_ ? b : ALPHABET[b % letters_];
  }

  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = value();
  }

 private:
  FuzzInput* in_;
  size_t letters_;
  bool raw_;
};

// From none to a few candidate positions, so that listed and scanned
// patterns meet in one run, or plenty.
size_t pickBudget(FuzzInput* in) {
  uint8_t b = in->byte();
  if (b < 64) return b % 8;
  if (b < 128) return b % 64;
  if (b < 192) return DEFAULT_POSITION_BUDGET;
  return b;
}

// The image read in parts of any size, in pieces, each part on a thread of
// its own, the patterns given before the read, while it goes on, or after:
// the census it gives counts what a plain count finds, stretch by stretch.
void checkReadCensus(FuzzInput* in, const std::vector<uint8_t>& image,
                     const std::vector<PatchJob>& jobs, const PatchOptions& options) {
  std::vector<uint64_t> starts = {0};
  const size_t parts = 1 + in->below(4);
  for (size_t k = 1; k < parts && !image.empty(); ++k) {
    const uint64_t at = starts.back() + in->below(image.size() - starts.back() + 1);
    if (at > starts.back() && at < image.size()) starts.push_back(at);
  }
  const size_t piece = 1 + in->below(512);
  const uint8_t when = in->byte() % 3;
  ReadCensus census(options);
  if (when == 0) census.count(jobs);
  std::vector<uint8_t> buffer(image.size(), 0);
  census.reading(buffer.data(), buffer.size(), starts.data(), starts.size());
  if (when == 1) census.count(jobs);
  std::vector<std::thread> readers;
  for (size_t k = 0; k < starts.size(); ++k) {
    readers.emplace_back([&, k] {
      const uint64_t end = k + 1 < starts.size() ? starts[k + 1] : image.size();
      for (uint64_t at = starts[k]; at < end;) {
        const uint64_t to = std::min<uint64_t>(end, at + piece);
        std::copy(image.begin() + static_cast<std::ptrdiff_t>(at),
                  image.begin() + static_cast<std::ptrdiff_t>(to),
                  buffer.begin() + static_cast<std::ptrdiff_t>(at));
        census.arrived(k, to);
        at = to;
      }
    });
  }
  // A part's last piece waits for the patterns: they come from here.
  if (when == 2) census.count(jobs);
  for (std::thread& t : readers) t.join();
  PatternCensus taken;
  census.finish(buffer.data(), buffer.size(), &taken);
  if (taken.layout.starts.empty()) {
    FUZZ_CHECK(taken.counts.empty());
    return;
  }
  const PlainCensus plain = plainCensus(image, jobs, taken.layout.starts);
  FUZZ_CHECK(taken.patterns.size() == plain.patterns.size() * PATTERN_SIZE);
  std::vector<PatternCensus::Count> counts;
  for (const std::vector<uint64_t>& stretch : plain.counts) {
    for (uint64_t n : stretch) counts.push_back(static_cast<PatternCensus::Count>(n));
  }
  FUZZ_CHECK(taken.counts == counts);
}

}  // namespace

int fuzzCatPatch(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Generator gen(&in);
  const size_t budget = pickBudget(&in);
  // 1 to 4 threads, and a stretch for as little as a few bytes of image:
  // so small images are split, and runs cross from one stretch to the next.
  const unsigned threads = 1 + static_cast<unsigned>(in.below(4));
  const uint64_t bytesPerThread = 1 + in.below(256);
  // The windows around a rewrite ruled out by overlaps from the first
  // listed position, from a few, or as a run does.
  const uint8_t overlapsPick = in.byte();
  const uint64_t overlaps = overlapsPick < 96    ? 0
                            : overlapsPick < 192 ? overlapsPick % 32
                                                 : LISTED_FOR_OVERLAPS;
  // Jobs shared with workers from a candidate on (the crew started at
  // once), from a few on, or as a run does.
  const uint8_t sharedPick = in.byte();
  const uint64_t sharedFrom = sharedPick < 128   ? 1
                              : sharedPick < 192 ? 1 + sharedPick % 32
                                                 : SHARED_FROM;
  const size_t jobCount = 1 + in.below(24);
  std::vector<uint8_t> image(in.below(2048));
  gen.fill(image.data(), image.size());

  std::vector<PatchJob> jobs(jobCount);
  for (size_t k = 0; k < jobCount; ++k) {
    PatchJob& job = jobs[k];
    uint8_t how = in.byte();
    switch (how & 3) {
      case 0:  // twelve bytes of the image: a hit for sure
        if (image.size() >= PATTERN_SIZE) {
          size_t at = in.below(image.size() - PATTERN_SIZE + 1);
          memcpy(job.pattern, &image[at], PATTERN_SIZE);
          break;
        }
        gen.fill(job.pattern, PATTERN_SIZE);
        break;
      case 1:  // what an earlier job wrote, or its pattern again
        if (k > 0) {
          const PatchJob& earlier = jobs[in.below(k)];
          memcpy(job.pattern, (how & 4) ? earlier.replacement : earlier.pattern, PATTERN_SIZE);
          break;
        }
        gen.fill(job.pattern, PATTERN_SIZE);
        break;
      default: gen.fill(job.pattern, PATTERN_SIZE);
    }
    if ((how & 0x38) == 0) {
      memcpy(job.replacement, job.pattern, PATTERN_SIZE);  // a vertex that did not move
    } else if ((how & 0x38) == 0x08) {
      // The pattern shifted by a byte: each rewrite makes the next window match.
      job.replacement[0] = gen.value();
      memcpy(job.replacement + 1, job.pattern, PATTERN_SIZE - 1);
    } else {
      gen.fill(job.replacement, PATTERN_SIZE);
    }
  }

  std::vector<uint8_t> plain = image;
  const std::vector<uint64_t> expected = plainPatchScan(&plain, jobs);
  // The second run counts the image beforehand, as a check run does: the
  // jobs' patterns, or those in reverse and the first replacement with them,
  // as where a record matched no vertex.
  std::vector<PatchJob> censusJobs = jobs;
  if (in.byte() & 1) {
    std::reverse(censusJobs.begin(), censusJobs.end());
    PatchJob extra = jobs[0];
    memcpy(extra.pattern, extra.replacement, PATTERN_SIZE);
    censusJobs.push_back(extra);
  }
  const PatchOptions options = PatchOptions()
                                   .threads(threads)
                                   .bytesPerThread(bytesPerThread)
                                   .listedForOverlaps(overlaps)
                                   .sharedFrom(sharedFrom);
  for (size_t b : {budget, DEFAULT_POSITION_BUDGET}) {
    std::vector<uint8_t> fast = image;
    std::vector<uint64_t> hits;
    PatternCensus census;
    PatchStats stats;
    const bool counted = b == DEFAULT_POSITION_BUDGET;
    if (counted) takeCensus(fast.data(), fast.size(), censusJobs, options, &census);
    const bool taken = !census.counts.empty();
    patchPatterns(fast.data(), fast.size(), jobs,
                  PatchOptions(options).positionBudget(b).census(&census).stats(&stats), &hits);
    FUZZ_CHECK(hits == expected);
    FUZZ_CHECK(fast == plain);
    FUZZ_CHECK(stats.censusAdopted == taken);
  }
  checkReadCensus(&in, image, censusJobs, options);
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzCatPatch(data, size);
}
#endif
