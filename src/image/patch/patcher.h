// One patch of an image: each job by the way that fits it, listed, shared,
// or scanned, the counts and lists kept true through all of them.
#ifndef VXMEND_IMAGE_PATCH_PATCHER_H_
#define VXMEND_IMAGE_PATCH_PATCHER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image/patch/lists.h"
#include "image/patch/patch.h"
#include "image/patch/pattern_set.h"
#include "image/patch/share_policy.h"
#include "image/patch/shared_rewrite.h"
#include "image/patch/window_scan.h"

// Candidates lie anywhere in the image: asking for the bytes of the next
// few lets the memory fetch them while this one is rewritten. They are
// asked for to be written: the image was read and counted on other
// processors, whose caches still share its lines, and a line fetched only
// for reading is fetched once more, from them, when the rewrite stores
// into it.
constexpr size_t PREFETCH_AHEAD = 16;
// Rewriting jobs whose first few candidates are asked for ahead of their
// turn (lookAhead).
constexpr size_t LOOK_AHEAD_JOBS = 8;
constexpr size_t LOOK_AHEAD_CANDIDATES = 4;
inline void prefetchToWrite(const uint8_t* p) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  // Processors without the instruction take it for a no-op; the compiler
  // only emits it when told the target has it.
  __asm__ volatile("prefetchw %0" : : "m"(*p));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

inline int lowestBit(uint32_t m) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctz(m);
#else
  int i = 0;
  while (!(m & 1)) m >>= 1, ++i;
  return i;
#endif
}

// The cost of a run is bounded by what it must do: every pattern's current
// number of occurrences is known at all times, so a job whose rewrite
// changes nothing (a vertex that did not move) or whose pattern is absent
// costs nothing; a job that rewrites bytes visits its candidate positions,
// and each rewrite re-examines only the windows over the bytes it changed.
// A pattern too frequent to list, or whose job would rewrite a large part
// of the image, is handled by one plain scan, after which the counts are
// taken anew by one pass when they are next needed.
template <typename Pos>
class Patcher {
 public:
  Patcher(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
          const PatchOptions& options);
  ~Patcher();
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  void run(std::vector<uint64_t>* hits);

  // For the shared rewrites.
  const PatternSet& set() const { return set_; }
  const StretchLayout& layout() const { return layout_; }
  Lists<Pos>& lists() { return lists_; }
  const PatchJob& job(size_t j) const { return jobs_[j]; }
  uint64_t sharedFrom() const { return sharedFrom_; }

  // Job j's rewrites from todo[t] up to todo[end], and those they make
  // ahead, the scan being at `from`; returns their number.
  uint64_t patchFrom(size_t j, const std::vector<Pos>& todo, size_t t, size_t end, uint64_t from,
                     Ahead* ahead, std::vector<Pos>* behind);

  // Rewrites the window at p for job j, and tells gone(id, q) and came(id,
  // q) what it did to every window that holds a pattern: only the windows
  // over the changed bytes can change what they hold.
  template <typename Gone, typename Came>
  void rewrite(size_t j, uint64_t p, Gone&& gone, Came&& came) {
    const Change& change = set_.change(j);
    const uint64_t firstChanged = p + static_cast<uint64_t>(change.first);
    const uint64_t lo = firstChanged >= PATTERN_SIZE - 1 ? firstChanged - (PATTERN_SIZE - 1) : 0;
    const uint64_t hi = std::min(last_, p + static_cast<uint64_t>(change.last));
    // The windows that can hold a pattern, before and after, as bits from
    // lo; the window at p itself holds the pattern before and the
    // replacement after, known without a look.
    const uint64_t shift = lo + (PATTERN_SIZE - 1) - p;
    for (uint32_t m = set_.mayHold(data_, lo, hi, holdsBefore_ >> shift); m != 0; m &= m - 1) {
      const uint64_t q = lo + static_cast<uint64_t>(lowestBit(m));
      int id = set_.find(data_ + q);
      if (id >= 0) gone(static_cast<size_t>(id), q);
    }
    gone(set_.jobId(j), p);
    memcpy(data_ + p, jobs_[j].replacement, PATTERN_SIZE);
    if (set_.replacementId(j) >= 0) came(static_cast<size_t>(set_.replacementId(j)), p);
    for (uint32_t m = set_.mayHold(data_, lo, hi, holdsAfter_ >> shift); m != 0; m &= m - 1) {
      const uint64_t q = lo + static_cast<uint64_t>(lowestBit(m));
      int id = set_.find(data_ + q);
      if (id >= 0) came(static_cast<size_t>(id), q);
    }
  }

  // Pattern id has come to the window at q by job j's rewrite at p.
  // Counted already.
  void arrived(size_t j, size_t id, uint64_t q, uint64_t p, Ahead* ahead,
               std::vector<Pos>* behind) {
    const size_t own = set_.jobId(j);
    if (id == own) {
      if (q > p) {
        ahead->push(q);
      } else {
        behind->push_back(static_cast<Pos>(q));
      }
      return;
    }
    lists_.added(id, q, own);
  }

  bool matches(uint64_t p, const uint8_t* pattern) const {
    return memcmp(data_ + p, pattern, PATTERN_SIZE) == 0;
  }

  // The bytes a rewrite at p reads, from the first window over it to the
  // end of the last: 34 bytes, so at most two cache lines.
  void prefetchAround(uint64_t p) const {
    prefetchToWrite(data_ + (p >= PATTERN_SIZE - 1 ? p - (PATTERN_SIZE - 1) : 0));
    prefetchToWrite(data_ + std::min(size_ - 1, p + 2 * PATTERN_SIZE - 2));
  }

  // The word filter's blocks that job j's rewrite at p looks at, before and
  // after, where they lie far from the processor: asked for once the bytes
  // around p have come.
  void prefetchWords(size_t j, uint64_t p) const {
    set_.prefetchWords(data_, p >= PATTERN_SIZE - 1 ? p - (PATTERN_SIZE - 1) : 0,
                       std::min(last_, p + PATTERN_SIZE - 1), p, jobs_[j].replacement);
  }

  // The first candidates from todo[t], asked for all at once: a job's
  // first ones have no others before them to hide their fetch behind.
  void prefetchFirst(const std::vector<Pos>& todo, size_t t, size_t end) const {
    for (size_t k = t; k < std::min(end, t + PREFETCH_AHEAD); ++k) prefetchAround(todo[k]);
  }

 private:
  void lookAhead(size_t j);
  uint64_t patch(size_t j, JobPath* path);
  uint64_t patchListed(size_t j, JobPath* path);
  bool shareTurn(size_t j, const std::vector<Pos>& todo, bool* weighed);

  // The crew starts once listed jobs have visited this many times
  // sharedFrom - 1 candidates (at once, with jobs shared from one
  // candidate on): its threads' start is then a small part of the time
  // spent.
  static constexpr uint64_t CREW_AFTER = 64;

  uint8_t* data_;
  uint64_t size_;
  uint64_t last_;  // the last position a window can start at
  const std::vector<PatchJob>& jobs_;
  uint64_t listedForOverlaps_;
  uint64_t sharedFrom_;  // candidates a job needs to be shared with the crew
  PatchStats* stats_;
  const PatternSet set_;
  const StretchLayout layout_;
  WindowScan scan_;
  Lists<Pos> lists_;
  OverlapFilter overlaps_;         // empty until it pays
  uint32_t holdsBefore_ = AROUND;  // canHoldAround() of the current job's pattern
  uint32_t holdsAfter_ = AROUND;   // and of its replacement
  uint64_t visited_ = 0;           // candidates visited by listed jobs so far
  std::vector<size_t> moving_;     // the jobs whose rewrites change bytes, ascending
  size_t nextMoving_ = 0;          // the first of them not come to yet
  SharePolicy policy_;
  bool crewTried_ = false;
  std::unique_ptr<SharedRewrites<Pos>> shared_;  // last: its workers stop before the rest goes
};

#endif  // VXMEND_IMAGE_PATCH_PATCHER_H_
