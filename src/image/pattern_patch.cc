#include "image/pattern_patch.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

const int FILTER_BITS = 20;
const uint64_t NO_POSITION = ~0ull;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Hash of eight bytes of a window: the cheap test of the first pass.
uint64_t filterHash(uint64_t bytes8) {
  return (bytes8 * 0x9E3779B97F4A7C15ull) >> (64 - FILTER_BITS);
}

// The same eight bytes at offset k of a pattern: the second test, which
// tells the four offsets apart before a pattern is looked up.
uint64_t offsetHash(uint64_t bytes8, uint64_t k) {
  return ((bytes8 ^ (0xD6E8FEB86659FD93ull * (k + 1))) * 0xC2B2AE3D27D4EB4Full) >>
         (64 - FILTER_BITS);
}

bool testBit(const std::vector<uint64_t>& bits, uint64_t h) {
  return (bits[h >> 6] >> (h & 63)) & 1;
}
void setBit(std::vector<uint64_t>* bits, uint64_t h) { (*bits)[h >> 6] |= 1ull << (h & 63); }

// The distinct patterns, by their 12 bytes, in an open-addressing table.
class PatternTable {
 public:
  explicit PatternTable(size_t expected) {
    size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    slots_.assign(slots, -1);
    mask_ = slots - 1;
  }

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
  int insert(const uint8_t* p) {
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

// Where one pattern may occur. A position in these lists is only a
// candidate: a replacement may have destroyed the occurrence since, so it is
// checked against the image before use. Every actual occurrence is in them:
// either its bytes are as they were in the first pass, or the replacement
// that last touched them looked at its window and added it.
struct Occurrences {
  bool scanned = false;           // too many to list: scan the image instead
  std::vector<uint64_t> initial;  // found by the first pass, ascending
  std::set<uint64_t> added;       // windows that replacements made match
};

class Patcher {
 public:
  Patcher(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs, size_t budget)
      : data_(data),
        size_(size),
        budget_(budget),
        table_(jobs.size()),
        filter_(size_t(1) << (FILTER_BITS - 6)),
        offsetFilter_(size_t(1) << (FILTER_BITS - 6)) {
    for (const PatchJob& job : jobs) {
      int id = table_.insert(job.pattern);
      jobIds_.push_back(id);
      for (uint64_t k = 0; k < 4; ++k) {
        uint64_t bytes8 = load64(job.pattern + k);
        setBit(&filter_, filterHash(bytes8));
        setBit(&offsetFilter_, offsetHash(bytes8, k));
      }
    }
    occurrences_.resize(table_.size());
  }

  void run(const std::vector<PatchJob>& jobs, std::vector<uint64_t>* hits) {
    if (size_ < PATTERN_SIZE) {
      hits->insert(hits->end(), jobs.size(), 0);
      return;
    }
    findAll();
    for (size_t j = 0; j < jobs.size(); ++j) hits->push_back(patch(jobs[j], jobIds_[j]));
  }

 private:
  uint64_t lastPosition() const { return size_ - PATTERN_SIZE; }

  // Every window of twelve bytes holds, at its offset k from 0 to 3, the
  // eight bytes that start at a multiple of four: so the first pass looks at
  // a quarter of the positions, and the filter knows each pattern's eight
  // bytes at all four offsets. An occurrence at p is seen from exactly one q.
  void findAll() {
    size_t listed = 0;
    const uint64_t last = lastPosition();
    for (uint64_t q = 0; q + 8 <= size_; q += 4) {
      uint64_t bytes8 = load64(data_ + q);
      if (!testBit(filter_, filterHash(bytes8))) continue;
      // Ascending, so that the lists stay sorted.
      for (uint64_t k = 4; k-- > 0;) {
        if (q < k || q - k > last || !testBit(offsetFilter_, offsetHash(bytes8, k))) continue;
        uint64_t p = q - k;
        int id = table_.find(data_ + p);
        if (id < 0) continue;
        Occurrences& o = occurrences_[static_cast<size_t>(id)];
        if (o.scanned) continue;
        o.initial.push_back(p);
        // Past the budget, the pattern with the longest list (a run of zeros
        // under a vertex at the origin, say) is found by scanning instead, so
        // memory stays bounded whatever the image holds.
        if (++listed > budget_) listed -= dropLongestList();
      }
    }
  }

  // Turns the pattern with the longest list into a scanned one.
  size_t dropLongestList() {
    Occurrences* longest = &occurrences_[0];
    for (Occurrences& o : occurrences_) {
      if (o.initial.size() > longest->initial.size()) longest = &o;
    }
    size_t dropped = longest->initial.size();
    longest->scanned = true;
    std::vector<uint64_t>().swap(longest->initial);
    return dropped;
  }

  bool matches(uint64_t p, const uint8_t* pattern) const {
    return memcmp(data_ + p, pattern, PATTERN_SIZE) == 0;
  }

  // The first position at or after from where the image holds pattern id.
  uint64_t next(int id, const uint8_t* pattern, uint64_t from) const {
    const Occurrences& o = occurrences_[static_cast<size_t>(id)];
    const uint64_t last = lastPosition();
    if (o.scanned) {
      for (uint64_t p = from; p <= last; ++p) {
        const void* at = memchr(data_ + p, pattern[0], static_cast<size_t>(last - p + 1));
        if (!at) break;
        p = static_cast<uint64_t>(static_cast<const uint8_t*>(at) - data_);
        if (matches(p, pattern)) return p;
      }
      return NO_POSITION;
    }
    auto a = std::lower_bound(o.initial.begin(), o.initial.end(), from);
    auto b = o.added.lower_bound(from);
    for (;;) {
      uint64_t pa = a != o.initial.end() ? *a : NO_POSITION;
      uint64_t pb = b != o.added.end() ? *b : NO_POSITION;
      uint64_t p = std::min(pa, pb);
      if (p == NO_POSITION) return NO_POSITION;
      if (matches(p, pattern)) return p;
      if (pa == p) ++a;
      if (pb == p) ++b;
    }
  }

  uint64_t patch(const PatchJob& job, int id) {
    uint64_t count = 0;
    for (uint64_t p = next(id, job.pattern, 0); p != NO_POSITION;
         p = next(id, job.pattern, p + 1)) {
      memcpy(data_ + p, job.replacement, PATTERN_SIZE);
      ++count;
      lookAgainAround(p);
    }
    return count;
  }

  // The replacement at p changed every window that starts within 11 bytes
  // of it; list those that now hold a pattern.
  void lookAgainAround(uint64_t p) {
    uint64_t first = p >= PATTERN_SIZE - 1 ? p - (PATTERN_SIZE - 1) : 0;
    uint64_t last = std::min(lastPosition(), p + (PATTERN_SIZE - 1));
    for (uint64_t q = first; q <= last; ++q) {
      int id = table_.find(data_ + q);
      if (id < 0) continue;
      Occurrences& o = occurrences_[static_cast<size_t>(id)];
      if (!o.scanned) o.added.insert(q);
    }
  }

  uint8_t* data_;
  uint64_t size_;
  size_t budget_;
  PatternTable table_;
  std::vector<uint64_t> filter_;        // a bit per filterHash of a pattern's eight bytes at 0-3
  std::vector<uint64_t> offsetFilter_;  // a bit per offsetHash of the same
  std::vector<int> jobIds_;
  std::vector<Occurrences> occurrences_;
};

}  // namespace

void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   std::vector<uint64_t>* hits, size_t positionBudget) {
  if (jobs.empty()) return;
  Patcher patcher(data, size, jobs, positionBudget);
  patcher.run(jobs, hits);
}
