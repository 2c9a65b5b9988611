// The jobs' distinct patterns: their table, their periods and turns, and
// the filters that tell most windows apart from every pattern at a glance.
#ifndef VXMEND_IMAGE_PATCH_PATTERN_SET_H_
#define VXMEND_IMAGE_PATCH_PATTERN_SET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/patch/patch.h"
#include "image/patch/word_filter.h"

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline bool testBit(const std::vector<uint64_t>& bits, uint64_t h) {
  return (bits[h >> 6] >> (h & 63)) & 1;
}
inline void setBit(std::vector<uint64_t>* bits, uint64_t h) { (*bits)[h >> 6] |= 1ull << (h & 63); }

// The bits of a filter for `entries` hashes: never fewer than `least`, which
// is 16 or more bits a hash for a few thousand patterns and keeps them near
// the processor, and 16 a hash beyond, so that a filter of a million
// patterns is no fuller and still a few MiB.
int filterBits(uint64_t entries, int least);

// The windows over a rewrite, as bits from the one 11 bytes before it to the
// one 11 bytes after it, the rewritten window itself left out.
constexpr uint32_t AROUND = ((1u << (2 * PATTERN_SIZE - 1)) - 1) & ~(1u << (PATTERN_SIZE - 1));

// The distinct patterns, by their 12 bytes, in an open-addressing table.
class PatternTable {
 public:
  explicit PatternTable(size_t expected);

  // The id of the pattern at p, or -1.
  int find(const uint8_t* p) const {
    uint64_t lo = load64(p);
    uint32_t hi = load32(p + 8);
    for (size_t s = slotOf(lo, hi);; s = (s + 1) & mask_) {
      int id = slots_[s];
      if (id < 0) return -1;
      if (lo_[static_cast<size_t>(id)] == lo && hi_[static_cast<size_t>(id)] == hi) return id;
    }
  }

  // The id of pattern p, new or known.
  int insert(const uint8_t* p);

  // Asks for the slot where the look for pattern p begins: with millions
  // of patterns each look misses the cache, and looks asked for ahead
  // overlap.
  void prefetch(const uint8_t* p) const {
    prefetchToRead(slots_.data() + slotOf(load64(p), load32(p + 8)));
  }

  size_t size() const { return lo_.size(); }

 private:
  size_t slotOf(uint64_t lo, uint32_t hi) const {
    uint64_t h = (lo ^ (static_cast<uint64_t>(hi) * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask_;
  }

  std::vector<int> slots_;
  std::vector<uint64_t> lo_;
  std::vector<uint32_t> hi_;
  size_t mask_;
};

// The job's bytes that its rewrite changes: pattern and replacement differ
// at first to last (both -1 for an unmoved vertex).
struct Change {
  int8_t first = -1;
  int8_t last = -1;
};

// The jobs' patterns by id, and what each job does to the image. Holds
// pointers into the jobs, which outlive it.
class PatternSet {
 public:
  explicit PatternSet(const std::vector<PatchJob>& jobs);

  size_t size() const { return patterns_.size(); }
  int find(const uint8_t* p) const { return table_.find(p); }
  const uint8_t* pattern(size_t id) const { return patterns_[id]; }
  // The least d from 1 to 12 such that the pattern repeats itself every d
  // bytes.
  int period(size_t id) const { return period_[id]; }

  size_t jobId(size_t j) const { return static_cast<size_t>(jobIds_[j]); }
  int replacementId(size_t j) const { return replacementIds_[j]; }
  const Change& change(size_t j) const { return changes_[j]; }
  // Whether a rewrite of job j can make its pattern further on.
  bool selfAhead(size_t j) const { return selfAhead_[j] != 0; }

  // Whether the word filter is too large to stay near the processor: then
  // a rewrite's looks at it are asked for ahead (prefetchWords).
  bool farFilters() const { return words_.bytes() > (size_t(1) << 20); }
  // Asks for the word filter's blocks that mayHold() looks at for the
  // windows from lo to hi, before a rewrite at p puts `replacement` there
  // and after it.
  void prefetchWords(const uint8_t* data, uint64_t lo, uint64_t hi, uint64_t p,
                     const uint8_t* replacement) const {
    for (uint64_t w = (lo + 3) & ~uint64_t(3); w <= hi + 3; w += 4) {
      words_.prefetch(load64(data + w));
      if (w + 8 <= p || w >= p + PATTERN_SIZE) continue;
      // The same eight bytes with the rewrite's bytes in them.
      uint8_t after[8];
      for (uint64_t i = 0; i < 8; ++i) {
        const uint64_t at = w + i;
        after[i] = at >= p && at < p + PATTERN_SIZE ? replacement[at - p] : data[at];
      }
      words_.prefetch(load64(after));
    }
  }

  // Of the windows from lo to hi (at most 23 of them) whose bits in allowed
  // are set (bit i for window lo + i), a bit for each that may hold a
  // pattern, found as a pass finds them: by the eight bytes at the
  // multiples of four, a quarter of the looks of testing every window. A
  // word none of whose four windows is allowed is not read.
  uint32_t mayHold(const uint8_t* data, uint64_t lo, uint64_t hi, uint32_t allowed) const {
    allowed &= (2u << (hi - lo)) - 1;
    uint32_t m = 0;
    for (uint64_t w = (lo + 3) & ~uint64_t(3); w <= hi + 3; w += 4) {
      // Bit i of four: the window w - 3 + i, that is w - k for k = 3 - i.
      const uint64_t top = w - lo;
      const uint32_t four = (top >= 3 ? allowed >> (top - 3) : allowed << (3 - top)) & 0xF;
      if (four == 0) continue;
      const uint64_t bytes8 = load64(data + w);
      const WordFilter::Block& block = words_.block(bytes8);
      for (uint64_t k = 0; k < 4; ++k) {
        if (!((four >> (3 - k)) & 1)) continue;
        m |= static_cast<uint32_t>(WordFilter::has(block, bytes8, k)) << (top - k);
      }
    }
    return m;
  }

 private:
  PatternTable table_;
  WordFilter words_;  // every pattern's eight bytes at 0-3
  std::vector<int> jobIds_;
  std::vector<int> replacementIds_;  // by job: the pattern its replacement is, or -1
  std::vector<Change> changes_;
  std::vector<char> selfAhead_;           // by job
  std::vector<const uint8_t*> patterns_;  // by id
  std::vector<uint8_t> period_;           // by id
};

// A window that overlaps a pattern's occurrence by MIN_OVERLAP bytes or
// more can only hold a pattern that has those bytes where they overlap: few
// patterns do, so a rewrite need not look at most such windows. Empty until
// built, when enough positions are listed for it to pay.
class OverlapFilter {
 public:
  bool empty() const { return bits_.empty(); }
  // Each pattern's first and last bytes, as far as a window d bytes after
  // or before an occurrence overlaps it.
  void build(const PatternSet& set);
  // The windows around an occurrence of these twelve bytes that can hold a
  // pattern, as AROUND's bits: every pattern that overlaps them by
  // MIN_OVERLAP bytes or more must agree with them there.
  uint32_t canHoldAround(const uint8_t* bytes) const;

 private:
  uint64_t hash(const uint8_t* p, int length, int tag) const;

  int shift_ = 0;
  std::vector<uint64_t> bits_;
};

#endif  // VXMEND_IMAGE_PATCH_PATTERN_SET_H_
