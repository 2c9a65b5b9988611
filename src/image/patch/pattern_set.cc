#include "image/patch/pattern_set.h"

#include <algorithm>

#include "platform/large_pages.h"

namespace {

// The word filter has 18 bits at least, the overlaps' 20.
const int WORD_FILTER_BITS = 18;
const int OVERLAP_BITS = 20;
const int MIN_OVERLAP = 4;
const int MAX_SHIFT = PATTERN_SIZE - MIN_OVERLAP;
// A word filter up to this size stays near the processor.
const uint64_t NEAR_FILTER_BYTES = uint64_t(1) << 20;
// Jobs whose table slots and filter blocks are asked for ahead.
const size_t PREFETCH_JOBS = 16;

// The least d from 1 to 12 such that every byte equals the byte d further
// on: a window holding the pattern then goes on holding it, d bytes later,
// as long as the image repeats itself every d bytes.
int smallestPeriod(const uint8_t* pattern) {
  for (int d = 1; d < PATTERN_SIZE; ++d) {
    if (pattern[0] != pattern[d]) continue;  // the usual answer, without a call
    if (memcmp(pattern, pattern + d, static_cast<size_t>(PATTERN_SIZE - d)) == 0) return d;
  }
  return PATTERN_SIZE;
}

}  // namespace

int filterBits(uint64_t entries, int least) {
  int bits = least;
  while (bits < 40 && (uint64_t(1) << bits) < 16 * entries) ++bits;
  return bits;
}

PatternTable::PatternTable(size_t expected) {
  size_t slots = 16;
  while (slots < 4 * expected) slots *= 2;  // short probes: a pass looks up every match
  assignLarge(&slots_, slots, -1);
  mask_ = slots - 1;
  lo_.reserve(expected);
  hi_.reserve(expected);
}

int PatternTable::insert(const uint8_t* p) {
  uint64_t lo = load64(p);
  uint32_t hi = load32(p + 8);
  for (size_t s = slotOf(lo, hi);; s = (s + 1) & mask_) {
    int id = slots_[s];
    if (id >= 0 && lo_[static_cast<size_t>(id)] == lo && hi_[static_cast<size_t>(id)] == hi) {
      return id;
    }
    if (id < 0) {
      slots_[s] = static_cast<int>(lo_.size());
      lo_.push_back(lo);
      hi_.push_back(hi);
      return slots_[s];
    }
  }
}

void WordFilter::reset(uint64_t entries, int leastBits) {
  int bits = std::max(filterBits(entries, leastBits), 10);
  // A filter small enough to stay near the processor gets twice the bits:
  // fewer of them set, fewer looks past a block's first bit.
  if ((uint64_t(1) << bits) / 8 <= NEAR_FILTER_BYTES / 2) ++bits;
  blockShift_ = 64 - (bits - 9);
  assignLarge(&blocks_, size_t(1) << (bits - 9), Block());
}

PatternSet::PatternSet(const std::vector<PatchJob>& jobs) : table_(jobs.size()) {
  const size_t n = jobs.size();
  words_.reset(4 * uint64_t(n), WORD_FILTER_BITS);
  jobIds_.reserve(n);
  changes_.reserve(n);
  selfAhead_.reserve(n);
  // The table's slots and the filter's blocks are asked for a few jobs
  // ahead: with a million patterns each one misses the cache.
  auto prefetchJob = [&](size_t j) {
    const uint8_t* pattern = jobs[j].pattern;
    table_.prefetch(pattern);
    for (uint64_t k = 0; k < 4; ++k) words_.prefetch(load64(pattern + k));
  };
  for (size_t j = 0; j < std::min(n, PREFETCH_JOBS); ++j) prefetchJob(j);
  for (size_t j = 0; j < n; ++j) {
    if (j + PREFETCH_JOBS < n) prefetchJob(j + PREFETCH_JOBS);
    const PatchJob& job = jobs[j];
    jobIds_.push_back(table_.insert(job.pattern));
    for (uint64_t k = 0; k < 4; ++k) words_.add(load64(job.pattern + k), k);
    Change c;
    for (int i = 0; i < PATTERN_SIZE; ++i) {
      if (job.pattern[i] == job.replacement[i]) continue;
      if (c.first < 0) c.first = static_cast<int8_t>(i);
      c.last = static_cast<int8_t>(i);
    }
    changes_.push_back(c);
    // The new bytes' end followed by others may be the pattern again,
    // further on: a rewrite can make the next, in the same job.
    bool selfAhead = false;
    for (int d = 1; d < PATTERN_SIZE && c.first >= 0 && !selfAhead; ++d) {
      selfAhead = memcmp(job.replacement + d, job.pattern, size_t(PATTERN_SIZE - d)) == 0;
    }
    selfAhead_.push_back(selfAhead);
  }
  // A job that leaves the bytes as they are has its own pattern for
  // replacement; the others are looked up, a few ahead.
  replacementIds_.resize(n);
  auto moves = [&](size_t j) { return changes_[j].first >= 0; };
  for (size_t j = 0; j < std::min(n, PREFETCH_JOBS); ++j) {
    if (moves(j)) table_.prefetch(jobs[j].replacement);
  }
  for (size_t j = 0; j < n; ++j) {
    if (j + PREFETCH_JOBS < n && moves(j + PREFETCH_JOBS)) {
      table_.prefetch(jobs[j + PREFETCH_JOBS].replacement);
    }
    replacementIds_[j] = moves(j) ? table_.find(jobs[j].replacement) : jobIds_[j];
  }
  const size_t patterns = table_.size();
  patterns_.resize(patterns);
  for (size_t j = 0; j < n; ++j) patterns_[static_cast<size_t>(jobIds_[j])] = jobs[j].pattern;
  period_.resize(patterns);
  for (size_t id = 0; id < patterns; ++id) {
    period_[id] = static_cast<uint8_t>(smallestPeriod(patterns_[id]));
  }
}

// Hash of the first `length` bytes at p, for one kind of overlap (tag).
uint64_t OverlapFilter::hash(const uint8_t* p, int length, int tag) const {
  uint64_t a = 0, b = 0;
  memcpy(&a, p, static_cast<size_t>(std::min(length, 8)));
  if (length > 8) memcpy(&b, p + 8, static_cast<size_t>(length - 8));
  const uint64_t mixed =
      a ^ (b * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(tag) * 0xD6E8FEB86659FD93ull);
  return (mixed * 0xC2B2AE3D27D4EB4Full) >> shift_;
}

void OverlapFilter::build(const PatternSet& set) {
  const int bits = filterBits(16 * uint64_t(set.size()), OVERLAP_BITS);
  shift_ = 64 - bits;
  bits_.assign(size_t(1) << (bits - 6), 0);
  for (size_t id = 0; id < set.size(); ++id) {
    const uint8_t* pattern = set.pattern(id);
    for (int d = 1; d <= MAX_SHIFT; ++d) {
      const int rest = PATTERN_SIZE - d;
      setBit(&bits_, hash(pattern, rest, d));
      setBit(&bits_, hash(pattern + d, rest, PATTERN_SIZE + d));
    }
  }
}

uint32_t OverlapFilter::canHoldAround(const uint8_t* bytes) const {
  uint32_t m = AROUND;
  for (int d = 1; d <= MAX_SHIFT; ++d) {
    const int rest = PATTERN_SIZE - d;
    if (!testBit(bits_, hash(bytes + d, rest, d))) {
      m &= ~(1u << (PATTERN_SIZE - 1 + d));  // a pattern d bytes further on
    }
    if (!testBit(bits_, hash(bytes, rest, PATTERN_SIZE + d))) {
      m &= ~(1u << (PATTERN_SIZE - 1 - d));  // a pattern d bytes before
    }
  }
  return m;
}
