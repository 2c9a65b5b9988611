// Rewriting every occurrence of many 12-byte patterns in one image, record
// after record, with the result of scanning the whole image once per record.
#ifndef VXMEND_IMAGE_PATCH_PATCH_H_
#define VXMEND_IMAGE_PATCH_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int PATTERN_SIZE = 12;

// Candidate positions listed at most, over all patterns: 2 Mi positions of
// 8 bytes, 16 MiB; in an image under 4 GiB a position takes 4 bytes, and
// the same 16 MiB list twice as many.
constexpr size_t DEFAULT_POSITION_BUDGET = size_t(2) << 20;

// A thread of the counting pass is worth starting for this much image.
constexpr uint64_t BYTES_PER_THREAD = uint64_t(4) << 20;

// With this many positions listed, a rewrite first rules out the windows
// around it that no pattern can overlap where they meet: worth a table of
// every pattern's first and last bytes.
constexpr uint64_t LISTED_FOR_OVERLAPS = 65536;

// A job with this many candidate positions or more shares its rewrites
// with worker threads, once jobs have visited 64 times as many.
constexpr uint64_t SHARED_FROM = 256;

struct PatchJob {
  uint8_t pattern[PATTERN_SIZE];
  uint8_t replacement[PATTERN_SIZE];
};

struct PatternCensus;

// The way a job was done.
enum class JobPath : uint8_t {
  ABSENT,     // its pattern was nowhere in the image
  UNCHANGED,  // its replacement is its pattern: only counted
  LISTED,     // its candidate positions, one after the other
  SHARED,     // its candidate positions, shared out with worker threads
  SCANNED,    // one plain scan of the whole image
};

// What a patch did, for tests and measurements: the results never depend
// on it.
struct PatchStats {
  bool censusAdopted = false;  // the census given stood for the first count
  std::vector<JobPath> paths;  // by job
  uint64_t listings = 0;       // passes that listed candidate positions
};

// How a patch goes about its work; the results do not depend on any of
// these settings but the census. Chained: PatchOptions().threads(2).
class PatchOptions {
 public:
  // Candidate positions listed at most, as if of 8 bytes each.
  PatchOptions& positionBudget(size_t n) {
    positionBudget_ = n;
    return *this;
  }
  // Threads of the counting pass, 0 for the processors the process may
  // use (at most 16); one for every bytesPerThread of the image at most.
  // The two set the stretches a census is counted in.
  PatchOptions& threads(unsigned n) {
    threads_ = n;
    return *this;
  }
  PatchOptions& bytesPerThread(uint64_t n) {
    bytesPerThread_ = n;
    return *this;
  }
  PatchOptions& listedForOverlaps(uint64_t n) {
    listedForOverlaps_ = n;
    return *this;
  }
  PatchOptions& sharedFrom(uint64_t n) {
    sharedFrom_ = n;
    return *this;
  }
  // A census of the image as it stands (takeCensus, ReadCensus), adopted
  // as the first count where it was taken in this patch's stretches for
  // all of its patterns; else let be.
  PatchOptions& census(PatternCensus* c) {
    census_ = c;
    return *this;
  }
  // Where to say which way each job went; null for nowhere.
  PatchOptions& stats(PatchStats* s) {
    stats_ = s;
    return *this;
  }

  size_t positionBudget() const { return positionBudget_; }
  unsigned threads() const { return threads_; }
  uint64_t bytesPerThread() const { return bytesPerThread_; }
  uint64_t listedForOverlaps() const { return listedForOverlaps_; }
  uint64_t sharedFrom() const { return sharedFrom_; }
  PatternCensus* census() const { return census_; }
  PatchStats* stats() const { return stats_; }

 private:
  size_t positionBudget_ = DEFAULT_POSITION_BUDGET;
  unsigned threads_ = 0;
  uint64_t bytesPerThread_ = BYTES_PER_THREAD;
  uint64_t listedForOverlaps_ = LISTED_FOR_OVERLAPS;
  uint64_t sharedFrom_ = SHARED_FROM;
  PatternCensus* census_ = nullptr;
  PatchStats* stats_ = nullptr;
};

// For each job in order: every position p from 0 to size - PATTERN_SIZE, in
// ascending order, where the image as it stands equals the job's pattern
// gets the replacement, and the job's scan goes on at p + 1. Appends to
// *hits the number of replacements of each job.
//
// The result is that of scanning the whole image once per job, at a cost
// no content can blow up: one pass counts every pattern, and the counts are
// kept true at every replacement, so a job whose pattern is absent or whose
// replacement equals its pattern costs nothing. The positions of the
// patterns that later jobs rewrite are listed, up to the position budget,
// those needed first before the others; a replacement at p only changes the
// windows that start within 11 bytes of p, and only those are looked at
// again (with listedForOverlaps positions listed or more, only those some
// pattern can overlap where they meet); a job with sharedFrom candidates or
// more shares them out to worker threads, each rewriting those of a part of
// the image. A job that would rewrite a large part of the image is done by
// one plain scan instead, and the counts are then taken anew. The counting
// pass runs on a thread for each stretch of the image, whose counts are kept
// true at every rewrite, so that lists are made anew by one pass.
void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   const PatchOptions& options, std::vector<uint64_t>* hits);

#endif  // VXMEND_IMAGE_PATCH_PATCH_H_
