#include "image/pattern_patch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "image/crew.h"
#include "platform/spread_thread.h"
#include "platform/usable_cores.h"

namespace {

const int FILTER_BITS = 20;
const int WORD_FILTER_BITS = 18;
const uint64_t NO_POSITION = ~0ull;
const size_t NOT_NEEDED = ~size_t(0);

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

// Hash of eight bytes of a window: the cheap test of a pass.
uint64_t filterHash(uint64_t bytes8) {
  return (bytes8 * 0x9E3779B97F4A7C15ull) >> (64 - FILTER_BITS);
}

// The same eight bytes at offset k of a pattern: the second test, which
// tells the four offsets apart before a pattern is looked up.
uint64_t offsetHash(uint64_t bytes8, uint64_t k) {
  return ((bytes8 ^ (0xD6E8FEB86659FD93ull * (k + 1))) * 0xC2B2AE3D27D4EB4Full) >>
         (64 - FILTER_BITS);
}

// The same two tests for the windows around a rewrite, over every pattern,
// in tables small enough to stay near the processor.
uint64_t wordHash(uint64_t bytes8) {
  return (bytes8 * 0xC2B2AE3D27D4EB4Full) >> (64 - WORD_FILTER_BITS);
}
uint64_t wordOffsetHash(uint64_t bytes8, uint64_t k) {
  return ((bytes8 ^ (0x9E3779B97F4A7C15ull * (k + 1))) * 0xD6E8FEB86659FD93ull) >>
         (64 - WORD_FILTER_BITS);
}

// A window that overlaps a pattern's occurrence by this many bytes or more
// can only hold a pattern that has those bytes where they overlap: few
// patterns do, so a rewrite need not look at most such windows.
const int MIN_OVERLAP = 4;
const int OVERLAP_BITS = 20;
const int MAX_SHIFT = PATTERN_SIZE - MIN_OVERLAP;
// The windows over a rewrite, as bits from the one 11 bytes before it to the
// one 11 bytes after it, the rewritten window itself left out.
const uint32_t AROUND = ((1u << (2 * PATTERN_SIZE - 1)) - 1) & ~(1u << (PATTERN_SIZE - 1));

// Hash of the first `length` bytes at p, for one kind of overlap (tag).
uint64_t overlapHash(const uint8_t* p, int length, int tag) {
  uint64_t a = 0, b = 0;
  memcpy(&a, p, static_cast<size_t>(std::min(length, 8)));
  if (length > 8) memcpy(&b, p + 8, static_cast<size_t>(length - 8));
  const uint64_t mixed =
      a ^ (b * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(tag) * 0xD6E8FEB86659FD93ull);
  return (mixed * 0xC2B2AE3D27D4EB4Full) >> (64 - OVERLAP_BITS);
}

// Candidates lie anywhere in the image: asking for the bytes of the next
// few lets the memory fetch them while this one is rewritten. They are
// asked for to be written: the image was read and counted on other
// processors, whose caches still share its lines, and a line fetched only
// for reading is fetched once more, from them, when the rewrite stores
// into it.
const size_t PREFETCH_AHEAD = 16;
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

int lowestBit(uint32_t m) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctz(m);
#else
  int i = 0;
  while (!(m & 1)) m >>= 1, ++i;
  return i;
#endif
}

bool testBit(const std::vector<uint64_t>& bits, uint64_t h) {
  return (bits[h >> 6] >> (h & 63)) & 1;
}
void setBit(std::vector<uint64_t>* bits, uint64_t h) { (*bits)[h >> 6] |= 1ull << (h & 63); }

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

// The distinct patterns, by their 12 bytes, in an open-addressing table.
class PatternTable {
 public:
  explicit PatternTable(size_t expected) {
    size_t slots = 16;
    while (slots < 4 * expected) slots *= 2;  // short probes: a pass looks up every match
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
// candidate: a rewrite may have destroyed the occurrence since, so it is
// checked against the image before use. While a pattern is listed, every
// actual occurrence is in them: either its bytes are as they were when the
// pattern was listed, or the rewrite that last touched them looked at its
// window and added it.
template <typename Pos>
struct Candidates {
  std::vector<Pos> initial;  // found by the pass that listed the pattern, ascending
  std::vector<Pos> added;    // windows that rewrites made match, in no order

  size_t size() const { return initial.size() + added.size(); }
  void clear() {
    std::vector<Pos>().swap(initial);
    std::vector<Pos>().swap(added);
  }
};

// The job's bytes that its rewrite changes: pattern and replacement differ
// at first to last (both -1 for an unmoved vertex).
struct Change {
  int first = -1;
  int last = -1;
};

// What a rewrite by a worker did to a window, kept for the caller to
// account for in the order of the job's scan: q has come to hold pattern
// id or no longer holds it (count: 1 or -1), where the worker does not
// count it itself, and whether it has come to hold it (came). A shared
// job's own pattern only ever comes at or before the rewrite's window.
struct Logged {
  uint64_t q;
  uint32_t id;
  int8_t count;
  uint8_t came;
};

// A rewrite looks at the windows that start from 11 bytes before it to 11
// after, and reads up to 22 bytes after it: two rewrites this far apart
// or more neither read nor count what the other writes.
const uint64_t APART = 2 * PATTERN_SIZE - 1;

// A rewrite logs at most this much: a window before and after for each of
// the 23 it looks at, its own window's twice over.
const size_t LOGGED_PER_REWRITE = 2 * (2 * PATTERN_SIZE - 1) + 2;
// A piece counts the windows of the stretch it begins in and of the next
// itself, since pieces of as many candidates each mostly span two; it logs
// the others.
const size_t PIECE_STRETCHES = 2;

// Logged windows a worker has room for, for each candidate a job needs to
// be shared, reserved when the crew starts (and only taken up as it is
// used); a worker whose room runs out leaves the rest of its piece to the
// caller.
const size_t LOG_ROOM_PER_SHARED = 64;

// The cost of a run is bounded by what it must do: every pattern's current
// number of occurrences is known at all times, so a job whose rewrite
// changes nothing (a vertex that did not move) or whose pattern is absent
// costs nothing; a job that rewrites bytes visits its candidate positions,
// and each rewrite re-examines only the windows over the bytes it changed.
// A pattern too frequent to list, or whose job would rewrite a large part
// of the image, is handled by one plain scan, after which the counts are
// taken anew by one pass when they are next needed. Positions are listed
// as Pos: four bytes where the image is under 4 GiB, so that the same
// memory lists twice as many.
template <typename Pos>
class Patcher {
  struct Piece;

 public:
  Patcher(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs, size_t budget,
          unsigned threads, uint64_t bytesPerThread, PatternCensus* census,
          uint64_t listedForOverlaps, uint64_t sharedFrom)
      : census_(census),
        data_(data),
        size_(size),
        last_(size >= PATTERN_SIZE ? size - PATTERN_SIZE : 0),
        budget_(budget <= SIZE_MAX / 2 ? budget * (sizeof(uint64_t) / sizeof(Pos)) : budget),
        listedForOverlaps_(listedForOverlaps),
        sharedFrom_(std::max<uint64_t>(sharedFrom, 1)),
        jobs_(jobs),
        table_(jobs.size()),
        filter_(size_t(1) << (FILTER_BITS - 6)),
        offsetFilter_(size_t(1) << (FILTER_BITS - 6)),
        wordFilter_(size_t(1) << (WORD_FILTER_BITS - 6)),
        wordOffsetFilter_(size_t(1) << (WORD_FILTER_BITS - 6)) {
    for (const PatchJob& job : jobs) {
      jobIds_.push_back(table_.insert(job.pattern));
      for (uint64_t k = 0; k < 4; ++k) {
        setBit(&wordFilter_, wordHash(load64(job.pattern + k)));
        setBit(&wordOffsetFilter_, wordOffsetHash(load64(job.pattern + k), k));
      }
      Change c;
      for (int i = 0; i < PATTERN_SIZE; ++i) {
        if (job.pattern[i] == job.replacement[i]) continue;
        if (c.first < 0) c.first = i;
        c.last = i;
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
    for (const PatchJob& job : jobs) replacementIds_.push_back(table_.find(job.replacement));
    const size_t patterns = table_.size();
    patterns_.resize(patterns);
    for (size_t j = 0; j < jobs.size(); ++j) {
      patterns_[static_cast<size_t>(jobIds_[j])] = jobs[j].pattern;
    }
    period_.resize(patterns);
    rotations_.assign(patterns * PATTERN_SIZE, -1);
    for (size_t id = 0; id < patterns; ++id) {
      const uint8_t* pattern = patterns_[id];
      int d = smallestPeriod(pattern);
      period_[id] = d;
      // The pattern's period over and over: turn r is the twelve bytes at r.
      uint8_t repeated[2 * PATTERN_SIZE];
      memcpy(repeated, pattern, static_cast<size_t>(d));
      for (int i = d; i < 2 * PATTERN_SIZE; ++i) repeated[i] = repeated[i - d];
      for (int r = 0; r < d; ++r) {
        // A turn that is some pattern has that pattern's first eight bytes,
        // which the word filter knows: most turns are no pattern at all.
        if (r > 0 && !testBit(wordFilter_, wordHash(load64(repeated + r)))) continue;
        rotations_[id * PATTERN_SIZE + static_cast<size_t>(r)] = table_.find(repeated + r);
      }
    }
    count_.assign(patterns, 0);
    candidates_.resize(patterns);
    listed_.assign(patterns, 0);
    rank_.assign(patterns, NOT_NEEDED);
    consider_.assign(patterns, 0);
    lastChangingJob_.assign(patterns, -1);
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (changes_[j].first >= 0) lastChangingJob_[static_cast<size_t>(jobIds_[j])] = int(j);
    }
    // A job that would rewrite more than this share of the image's windows
    // scans instead: re-examining windows around that many rewrites costs
    // more than a scan and a fresh pass.
    denseLimit_ = std::max<uint64_t>(size / 64, 64);
    // The image in stretches, one per thread, each a multiple of four bytes
    // long; a thread is only worth starting for a few MiB.
    if (threads == 0) threads = std::min(usableCores(), 16u);
    if (bytesPerThread == 0) bytesPerThread = 1;
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, size / bytesPerThread));
    const uint64_t windows = size >= PATTERN_SIZE ? last_ + 1 : 0;
    threads =
        static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, windows / 4)));
    const uint64_t step = (windows / threads) & ~uint64_t(3);
    for (unsigned t = 0; t < threads; ++t) stretches_.push_back(t * step);
    stretches_.push_back(windows);
  }

  void run(std::vector<uint64_t>* hits) {
    if (size_ < PATTERN_SIZE) {
      hits->insert(hits->end(), jobs_.size(), 0);
      return;
    }
    for (size_t j = 0; j < jobs_.size(); ++j) hits->push_back(patch(j));
  }

  // The census of every pattern, as the first count of a run would take it.
  void takeCensus(PatternCensus* census) {
    *census = PatternCensus();
    if (!takesCensus()) return;
    std::fill(consider_.begin(), consider_.end(), 1);
    census->counts = countStretches();
    describeCensus(census);
    census->runs.swap(taken_);
    census->runsWhole.swap(takenWhole_);
  }

  // Whether a census of this image pays: one counted by one thread gets
  // none, its count is made with the jobs.
  bool takesCensus() const { return size_ >= PATTERN_SIZE && stretches_.size() > 2; }

  // A census's patterns by id and its stretches: this patcher's.
  void describeCensus(PatternCensus* census) const {
    census->patterns.resize(patterns_.size() * PATTERN_SIZE);
    for (size_t id = 0; id < patterns_.size(); ++id) {
      memcpy(&census->patterns[id * PATTERN_SIZE], patterns_[id], PATTERN_SIZE);
    }
    census->stretches = stretches_;
  }

  const std::vector<uint64_t>& stretches() const { return stretches_; }
  size_t patternCount() const { return patterns_.size(); }

  // Every pattern counted, for countRange() from other threads.
  void considerAll() {
    std::fill(consider_.begin(), consider_.end(), 1);
    buildFilters();
  }

  // A run of windows a counting pass took: scanRange's (id, p, lastStart).
  using Taken = PatternCensus::Run;
  // Room for the runs a count keeps, shared out among the stretches (or a
  // census's segments) that keep them by the windows each holds, each with
  // room for 8192 at least: enough for an image whose records occur a few
  // dozen times each, so that its lists are made from the runs; one made
  // of patterns end to end has more and gets a second pass. Only what is
  // kept is taken up, and the lists' memory comes after the runs are let go.
  static constexpr size_t TAKEN_BYTES = size_t(4) << 20;
  static size_t takenRoom(uint64_t windowsHeld, uint64_t windows) {
    const double share = windows > 0 ? double(windowsHeld) / double(windows) : 1.0;
    return std::max<size_t>(8192, static_cast<size_t>(share * double(TAKEN_BYTES / sizeof(Taken))));
  }

  // Adds the windows from `from` to `to` - 1 that hold a pattern of
  // consider_ to counts (by id), and keeps the runs it took in *taken while
  // they fit its room (*whole false once one did not). Only the filters and
  // the image are read, and nothing is allocated: stretches of the image can
  // be counted side by side.
  void countRange(uint64_t from, uint64_t to, uint64_t* counts, std::vector<Taken>* taken,
                  bool* whole) const {
    scanRange(from, to, [&](size_t id, uint64_t p, uint64_t lastStart) {
      if (taken->size() < taken->capacity()) {
        taken->push_back(Taken{id, p, lastStart});
      } else {
        *whole = false;
      }
      forEachTurn(id, p, lastStart, [&](size_t t, uint64_t, uint64_t n) { counts[t] += n; });
    });
  }

 private:
  uint64_t patch(size_t j) {
    const size_t id = static_cast<size_t>(jobIds_[j]);
    if (stale_) recount(j);
    const uint64_t n = count_[id];
    if (n == 0) return 0;
    if (changes_[j].first < 0) return n;  // the rewrite would leave the bytes as they are
    if (n > denseLimit_) return patchByScanning(j);
    if (!listed_[id] && !listUpcoming(j)) return patchByScanning(j);
    return patchListed(j);
  }

  // Counts every pattern anew and lists those that later jobs will rewrite,
  // as far as the budget allows, those needed first before the others.
  void recount(size_t j) {
    std::fill(count_.begin(), count_.end(), 0);
    listedTotal_ = 0;
    for (size_t id = 0; id < candidates_.size(); ++id) {
      candidates_[id].clear();
      listed_[id] = 0;
    }
    orderByUse(j);
    std::fill(consider_.begin(), consider_.end(), 1);
    if (stretches_.size() > 2) {
      recountSideBySide();
    } else {
      for (size_t id : byUse_) listed_[id] = 1;
      pass(true);
    }
    stale_ = false;
  }

  // The same with a thread for each stretch of the image: one pass counts,
  // each stretch on its own, so that a second can write each stretch's
  // positions straight into their places in the lists; the sums and the
  // lists do not depend on which thread ends first.
  void recountSideBySide() {
    partCounts_ = countStretches();
    const size_t patterns = patterns_.size();
    for (size_t part = 0; part + 1 < stretches_.size(); ++part) {
      for (size_t id = 0; id < patterns; ++id) count_[id] += partCounts_[part * patterns + id];
    }
    // The counts are known, so the lists are chosen before they are made.
    std::fill(consider_.begin(), consider_.end(), 0);
    uint64_t room = budget_;
    for (size_t id : byUse_) {
      const uint64_t n = count_[id];
      if (n == 0 || n > denseLimit_ || n > room) continue;
      consider_[id] = 1;
      listed_[id] = 1;
      room -= n;
    }
    if (room < budget_) listStretches(true);
  }

  // The windows of each pattern of consider_ in each stretch, by stretch
  // and id, counted with a thread for each stretch.
  // Each stretch also keeps the runs of windows it took, while they fit the
  // room made for them before the threads start, so that the lists can be
  // made from them instead of from a second pass over the image.
  std::vector<uint64_t> countStretches() {
    std::vector<uint64_t> partCounts;
    if (PatternCensus* census = std::exchange(census_, nullptr)) {
      if (adopt(census, &partCounts)) return partCounts;
    }
    const size_t patterns = patterns_.size();
    const size_t parts = stretches_.size() - 1;
    partCounts.assign(parts * patterns, 0);
    taken_.resize(parts);
    for (std::vector<Taken>& t : taken_) {
      t.clear();
      t.reserve(takenRoom(1, parts));
    }
    takenWhole_.assign(parts, 1);
    buildFilters();
    sideBySide([&](size_t part) {
      uint64_t* counts = &partCounts[part * patterns];
      // The runs and the flag are kept here and stored once: the stretches'
      // vectors and flags share cache lines, and a write to one at every
      // run would stall every thread.
      std::vector<Taken> taken;
      taken.swap(taken_[part]);
      bool whole = true;
      countRange(stretches_[part], stretches_[part + 1], counts, &taken, &whole);
      taken.swap(taken_[part]);
      takenWhole_[part] = whole;
    });
    // Runs are only of use where every stretch kept them all.
    if (std::find(takenWhole_.begin(), takenWhole_.end(), 0) != takenWhole_.end()) releaseRuns();
    return partCounts;
  }

  // Takes a census of this image, untouched since, as this count's result
  // where it is one: all of this patcher's patterns counted, in the same
  // stretches. A pattern's count does not depend on which others are
  // counted, so a census of more patterns (records that matched no vertex)
  // or in another order still gives every count; its runs, though, are by
  // its own patterns and give the lists only where those are the same, in
  // the same order: else the lists are made by a pass.
  bool adopt(PatternCensus* census, std::vector<uint64_t>* partCounts) {
    const size_t patterns = patterns_.size();
    const size_t counted = census->patterns.size() / PATTERN_SIZE;
    const size_t parts = stretches_.size() - 1;
    if (census->stretches != stretches_ || census->counts.size() != parts * counted ||
        std::find(consider_.begin(), consider_.end(), 0) != consider_.end()) {
      return false;
    }
    bool same = counted == patterns;
    for (size_t id = 0; same && id < patterns; ++id) {
      same = memcmp(&census->patterns[id * PATTERN_SIZE], patterns_[id], PATTERN_SIZE) == 0;
    }
    if (same) {
      partCounts->swap(census->counts);
      taken_.swap(census->runs);
      takenWhole_.swap(census->runsWhole);
      return true;
    }
    partCounts->assign(parts * patterns, 0);
    size_t found = 0;
    for (size_t other = 0; other < counted; ++other) {
      const int id = table_.find(&census->patterns[other * PATTERN_SIZE]);
      if (id < 0) continue;
      ++found;
      for (size_t part = 0; part < parts; ++part) {
        (*partCounts)[part * patterns + static_cast<size_t>(id)] =
            census->counts[part * counted + other];
      }
    }
    if (found != patterns) return false;  // some pattern of this patcher was not counted
    taken_.assign(parts, std::vector<Taken>());
    takenWhole_.assign(parts, 0);
    return true;
  }

  // Lists the patterns of consider_, which are listed and have no
  // candidates yet, from their counts by stretch: each stretch's thread
  // writes its positions straight into their places. Just after a count,
  // the runs it kept may do instead of a pass.
  void listStretches(bool afterCount) {
    const size_t parts = stretches_.size() - 1;
    const size_t patterns = patterns_.size();
    // The runs the count kept hold every window of the patterns listed now,
    // which it counted too: those of a pattern's turns included. Where some
    // did not fit, none are of use, and their memory goes before the lists'.
    bool replay = afterCount;
    for (char whole : takenWhole_) replay = replay && whole;
    if (!replay) releaseRuns();
    // Where each stretch's positions of a pattern begin.
    next_.resize(parts * patterns);
    for (size_t id = 0; id < patterns; ++id) {
      if (!consider_[id]) continue;
      uint64_t at = 0;
      for (size_t part = 0; part < parts; ++part) {
        next_[part * patterns + id] = at;
        at += partCounts_[part * patterns + id];
      }
      candidates_[id].initial.resize(at);
      listedTotal_ += at;
    }
    if (!replay) buildFilters();
    auto list = [&](size_t part) {
      uint64_t* next = &next_[part * patterns];
      auto take = [&](size_t id, uint64_t p, uint64_t lastStart) {
        forEachTurn(id, p, lastStart, [&](size_t t, uint64_t first, uint64_t) {
          Pos* out = candidates_[t].initial.data();
          const uint64_t d = static_cast<uint64_t>(period_[id]);
          for (uint64_t at = first; at <= lastStart; at += d) {
            out[next[t]++] = static_cast<Pos>(at);
          }
        });
      };
      if (replay) {
        for (const Taken& t : taken_[part]) take(t.id, t.first, t.lastStart);
      } else {
        scanRange(stretches_[part], stretches_[part + 1], take);
      }
    };
    // The kept runs are few: listing them costs less than starting threads.
    if (replay) {
      for (size_t part = 0; part < parts; ++part) list(part);
      releaseRuns();
    } else {
      sideBySide(list);
    }
  }

  // The runs are only of use to the listing just after their count.
  void releaseRuns() {
    for (std::vector<Taken>& t : taken_) std::vector<Taken>().swap(t);
    std::fill(takenWhole_.begin(), takenWhole_.end(), 0);
  }

  // Runs work(part) for every stretch, each on a thread of its own.
  template <typename Work>
  void sideBySide(Work&& work) const {
    const size_t parts = stretches_.size() - 1;
    std::vector<SpreadThread> threads;
    std::vector<size_t> here = {0};  // the parts no thread could be started for
    for (size_t part = 1; part < parts; ++part) {
      try {
        threads.emplace_back([&work, part] { work(part); });
      } catch (const std::exception&) {
        here.push_back(part);
      }
    }
    for (size_t part : here) work(part);
    for (SpreadThread& t : threads) t.join();
  }

  // Lists job j's pattern and those of the next jobs that need a list, in
  // the order the jobs come, as far as the budget allows; the lists that
  // are needed last give up their room first. False when job j's pattern
  // alone does not fit.
  bool listUpcoming(size_t j) {
    const size_t id = static_cast<size_t>(jobIds_[j]);
    orderByUse(j);
    // Listed patterns that no later job rewrites give their room up first.
    for (size_t other = 0; other < candidates_.size(); ++other) {
      if (rank_[other] == NOT_NEEDED && listed_[other]) unlist(other);
    }
    if (count_[id] > budget_) return false;
    shrinkTo(budget_ - count_[id], id);
    std::fill(consider_.begin(), consider_.end(), 0);
    consider_[id] = 1;
    uint64_t room = budget_ - listedTotal_ - count_[id];
    for (size_t other : byUse_) {
      const uint64_t n = count_[other];
      if (listed_[other] || n == 0 || n > denseLimit_ || n > room) continue;
      consider_[other] = 1;
      room -= n;
    }
    for (size_t other = 0; other < candidates_.size(); ++other) {
      if (consider_[other]) listed_[other] = 1;
    }
    if (stretches_.size() > 2) {
      // The counts by stretch are kept true at every rewrite: no count is needed.
      listStretches(false);
    } else {
      pass(false);
    }
    return true;
  }

  // byUse_: the patterns that jobs from j on rewrite, by the first such job;
  // rank_: each pattern's place in it.
  void orderByUse(size_t j) {
    byUse_.clear();
    std::fill(rank_.begin(), rank_.end(), NOT_NEEDED);
    for (size_t k = j; k < jobs_.size(); ++k) {
      const size_t id = static_cast<size_t>(jobIds_[k]);
      if (rank_[id] != NOT_NEEDED || changes_[k].first < 0) continue;
      rank_[id] = byUse_.size();
      byUse_.push_back(id);
    }
  }

  void unlist(size_t id) {
    listedTotal_ -= candidates_[id].size();
    candidates_[id].clear();
    listed_[id] = 0;
  }

  // Frees the lists needed last, other than keep's, until the lists fit
  // the limit: those needed soonest are the ones worth a pass.
  void shrinkTo(uint64_t limit, size_t keep) {
    for (size_t k = byUse_.size(); k-- > 0 && listedTotal_ > limit;) {
      const size_t id = byUse_[k];
      if (id != keep && listed_[id]) unlist(id);
    }
    // Lists no later job needs hold what rewrites added; they go last.
    for (size_t id = 0; id < candidates_.size() && listedTotal_ > limit; ++id) {
      if (id != keep && listed_[id] && rank_[id] == NOT_NEEDED) unlist(id);
    }
  }

  // One pass over the image for the patterns in consider_: with counting,
  // adds their occurrences to the counts; lists them where they are listed.
  void pass(bool counting) {
    buildFilters();
    scanRange(0, last_ + 1, [&](size_t id, uint64_t p, uint64_t lastStart) {
      forEachTurn(id, p, lastStart, [&](size_t t, uint64_t first, uint64_t n) {
        if (counting) count_[t] += n;
        if (!listed_[t]) return;
        Candidates<Pos>& c = candidates_[t];
        if (c.size() + n > budget_) {
          unlist(t);
          return;
        }
        const uint64_t d = static_cast<uint64_t>(period_[id]);
        for (uint64_t at = first; at <= lastStart; at += d) {
          c.initial.push_back(static_cast<Pos>(at));
        }
        listedTotal_ += n;
        if (listedTotal_ > budget_) shrinkTo(budget_, candidates_.size());
      });
    });
  }

  void buildFilters() {
    std::fill(filter_.begin(), filter_.end(), 0);
    std::fill(offsetFilter_.begin(), offsetFilter_.end(), 0);
    for (size_t id = 0; id < patterns_.size(); ++id) {
      if (!consider_[id]) continue;
      for (uint64_t k = 0; k < 4; ++k) {
        uint64_t bytes8 = load64(patterns_[id] + k);
        setBit(&filter_, filterHash(bytes8));
        setBit(&offsetFilter_, offsetHash(bytes8, k));
      }
    }
  }

  // Calls take(id, p, lastStart), in ascending order of p, for every stretch
  // of windows from p to lastStart that starts in [from, to) and repeats a
  // pattern of consider_ turned by its period, so that each window from
  // `from` to `to` - 1 holding such a pattern is in exactly one stretch.
  // `from` is a multiple of four; only the filters and the image are read,
  // so that stretches of the image can be scanned side by side.
  //
  // Every window of twelve bytes holds, at its offset k from 0 to 3, the
  // eight bytes that start at a multiple of four: so a pass looks at a
  // quarter of the positions, and the filter knows each pattern's eight
  // bytes at all four offsets. An occurrence at p is seen from exactly one q.
  // Where the image repeats a pattern's period (a run of zeros under a
  // vertex at the origin, a record repeated end to end), the whole run is
  // taken at once.
  template <typename Take>
  void scanRange(uint64_t from, uint64_t to, Take&& take) const {
    // A run is followed no further than the stretch's last window needs.
    const uint64_t limit = std::min(size_, to - 1 + PATTERN_SIZE);
    uint64_t resume = from;  // positions before it were taken with a run
    const uint64_t stop = std::min(size_ >= 8 ? size_ - 7 : 0, to + 3);  // q + 8 <= size_, q < to + 3
    for (uint64_t q = nextPassing(from, stop); q < stop; q = nextPassing(q + 4, stop)) {
      const uint64_t bytes8 = load64(data_ + q);
      // Ascending, so that the lists stay sorted.
      for (uint64_t k = 4; k-- > 0;) {
        if (q < k || q - k >= to || q - k < resume) continue;
        if (!testBit(offsetFilter_, offsetHash(bytes8, k))) continue;
        uint64_t p = q - k;
        int found = table_.find(data_ + p);
        if (found < 0 || !consider_[static_cast<size_t>(found)]) continue;
        size_t id = static_cast<size_t>(found);
        uint64_t end = runEnd(p, period_[id], limit);
        take(id, p, end - PATTERN_SIZE);
        resume = end - (PATTERN_SIZE - 1);
      }
      // Every position from which a later q is skipped lies before resume.
      if (resume > q + 4) q = ((resume + 3) & ~uint64_t(3)) - 4;
    }
  }

  // The first multiple of four from q on, below end, whose eight bytes pass
  // the filter, or end: the look at every word, in a loop of its own that
  // holds all it needs in registers.
  uint64_t nextPassing(uint64_t q, uint64_t end) const {
    const uint8_t* const data = data_;
    const uint64_t* const filter = filter_.data();
    for (; q < end; q += 4) {
      const uint64_t h = filterHash(load64(data + q));
      if ((filter[h >> 6] >> (h & 63)) & 1) return q;
    }
    return end;
  }

  // The first byte after p + 12 at which the image stops repeating every d
  // bytes, or limit.
  uint64_t runEnd(uint64_t p, int d, uint64_t limit) const {
    uint64_t i = p + PATTERN_SIZE;
    while (i + 8 <= limit && load64(data_ + i) == load64(data_ + i - d)) i += 8;
    while (i < limit && data_[i] == data_[i - d]) ++i;
    return i;
  }

  // The window at p + r, for every r up to lastStart, holds the pattern id
  // turned by r modulo its period: calls f(t, first, n) for each turn t in
  // consider_, first being its first window and n their number.
  template <typename F>
  void forEachTurn(size_t id, uint64_t p, uint64_t lastStart, F&& f) const {
    // Mostly a single window, the pattern itself: its turns' table, the
    // largest, is not read.
    if (p == lastStart) {
      if (consider_[id]) f(id, p, 1);
      return;
    }
    const uint64_t d = static_cast<uint64_t>(period_[id]);
    for (uint64_t r = 0; r < d && p + r <= lastStart; ++r) {
      int turned = rotations_[id * PATTERN_SIZE + r];
      if (turned < 0 || !consider_[static_cast<size_t>(turned)]) continue;
      const uint64_t span = lastStart - p - r;
      f(static_cast<size_t>(turned), p + r, span < d ? 1 : span / d + 1);  // mostly no division
    }
  }

  // Of the windows from lo to hi (at most 23 of them) whose bits in allowed
  // are set (bit i for window lo + i), a bit for each that may hold a
  // pattern, found as a pass finds them: by the eight bytes at the
  // multiples of four, a quarter of the looks of testing every window. A
  // word none of whose four windows is allowed is not read.
  uint32_t mayHold(uint64_t lo, uint64_t hi, uint32_t allowed) const {
    allowed &= (2u << (hi - lo)) - 1;
    uint32_t m = 0;
    for (uint64_t w = (lo + 3) & ~uint64_t(3); w <= hi + 3; w += 4) {
      // Bit i of four: the window w - 3 + i, that is w - k for k = 3 - i.
      const uint64_t top = w - lo;
      const uint32_t four = (top >= 3 ? allowed >> (top - 3) : allowed << (3 - top)) & 0xF;
      if (four == 0) continue;
      const uint64_t bytes8 = load64(data_ + w);
      if (!testBit(wordFilter_, wordHash(bytes8))) continue;
      for (uint64_t k = 0; k < 4; ++k) {
        if (!((four >> (3 - k)) & 1)) continue;
        const uint64_t h = wordOffsetHash(bytes8, k);
        m |= static_cast<uint32_t>((wordOffsetFilter_[h >> 6] >> (h & 63)) & 1) << (top - k);
      }
    }
    return m;
  }

  // The windows around an occurrence of these twelve bytes that can hold a
  // pattern, as AROUND's bits: every pattern that overlaps them by
  // MIN_OVERLAP bytes or more must agree with them there.
  uint32_t canHoldAround(const uint8_t* bytes) const {
    uint32_t m = AROUND;
    for (int d = 1; d <= MAX_SHIFT; ++d) {
      const int rest = PATTERN_SIZE - d;
      if (!testBit(overlapFilter_, overlapHash(bytes + d, rest, d))) {
        m &= ~(1u << (PATTERN_SIZE - 1 + d));  // a pattern d bytes further on
      }
      if (!testBit(overlapFilter_, overlapHash(bytes, rest, PATTERN_SIZE + d))) {
        m &= ~(1u << (PATTERN_SIZE - 1 - d));  // a pattern d bytes before
      }
    }
    return m;
  }

  // For canHoldAround: each pattern's first and last bytes, as far as a
  // window d bytes after or before an occurrence overlaps it.
  void buildOverlaps() {
    overlapFilter_.assign(size_t(1) << (OVERLAP_BITS - 6), 0);
    for (const uint8_t* pattern : patterns_) {
      for (int d = 1; d <= MAX_SHIFT; ++d) {
        const int rest = PATTERN_SIZE - d;
        setBit(&overlapFilter_, overlapHash(pattern, rest, d));
        setBit(&overlapFilter_, overlapHash(pattern + d, rest, PATTERN_SIZE + d));
      }
    }
  }

  // The bytes a rewrite at p reads, from the first window over it to the
  // end of the last: 34 bytes, so at most two cache lines.
  void prefetchAround(uint64_t p) const {
    prefetchToWrite(data_ + (p >= PATTERN_SIZE - 1 ? p - (PATTERN_SIZE - 1) : 0));
    prefetchToWrite(data_ + std::min(size_ - 1, p + 2 * PATTERN_SIZE - 2));
  }

  // The first candidates from todo[t], asked for all at once: a job's
  // first ones have no others before them to hide their fetch behind.
  void prefetchFirst(const std::vector<Pos>& todo, size_t t, size_t end) const {
    for (size_t k = t; k < std::min(end, t + PREFETCH_AHEAD); ++k) prefetchAround(todo[k]);
  }

  bool matches(uint64_t p, const uint8_t* pattern) const {
    return memcmp(data_ + p, pattern, PATTERN_SIZE) == 0;
  }

  // Job j by its pattern's candidates, in ascending order; a rewrite's own
  // new occurrences further on join them.
  uint64_t patchListed(size_t j) {
    const PatchJob& job = jobs_[j];
    const size_t id = static_cast<size_t>(jobIds_[j]);
    Candidates<Pos>& c = candidates_[id];
    const size_t held = c.size();
    std::vector<Pos> todo;
    todo.swap(c.initial);
    std::sort(c.added.begin(), c.added.end());
    size_t middle = todo.size();
    todo.insert(todo.end(), c.added.begin(), c.added.end());
    std::inplace_merge(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(middle),
                       todo.end());
    std::vector<Pos>().swap(c.added);
    if (overlapFilter_.empty() && listedTotal_ >= listedForOverlaps_) buildOverlaps();
    if (!overlapFilter_.empty()) {
      holdsBefore_ = canHoldAround(job.pattern);
      holdsAfter_ = canHoldAround(job.replacement);
    } else {
      holdsBefore_ = holdsAfter_ = AROUND;
    }

    Ahead ahead;
    std::vector<Pos> behind;  // occurrences a rewrite made before the scan's position
    bool weighed = false;
    const bool share = shared(j, todo, &weighed);
    std::chrono::steady_clock::time_point start;
    if (weighed) start = std::chrono::steady_clock::now();
    const uint64_t hits = share ? patchShared(j, todo, &ahead, &behind)
                                : patchFrom(j, todo, 0, todo.size(), 0, &ahead, &behind);
    if (weighed) weigh(share, std::chrono::steady_clock::now() - start, todo.size());
    visited_ += todo.size();
    std::sort(behind.begin(), behind.end());
    behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
    listedTotal_ = listedTotal_ - held + behind.size();
    c.initial.swap(behind);
    return hits;
  }

  using Ahead = std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>>;

  // Job j's rewrites from todo[t] up to todo[end], and those they make
  // ahead, the scan being at `from`; returns their number.
  uint64_t patchFrom(size_t j, const std::vector<Pos>& todo, size_t t, size_t end, uint64_t from,
                     Ahead* ahead, std::vector<Pos>* behind) {
    const uint8_t* pattern = jobs_[j].pattern;
    uint64_t hits = 0;
    prefetchFirst(todo, t, end);
    for (;;) {
      while (t < end && todo[t] < from) ++t;
      if (t + PREFETCH_AHEAD < end) prefetchAround(todo[t + PREFETCH_AHEAD]);
      while (!ahead->empty() && ahead->top() < from) ahead->pop();
      uint64_t p = t < end ? todo[t] : NO_POSITION;
      if (!ahead->empty() && ahead->top() < p) p = ahead->top();
      if (p == NO_POSITION) break;
      if (!matches(p, pattern)) {
        from = p + 1;
        continue;
      }
      rewrite(
          j, p, [&](size_t id, uint64_t q) { countAt(id, q, -1); },
          [&](size_t id, uint64_t q) {
            countAt(id, q, 1);
            arrived(j, id, q, p, ahead, behind);
          });
      ++hits;
      from = p + 1;
    }
    return hits;
  }

  // Whether job j's candidates are worth sharing with the crew: enough of
  // them, its rewrites never making its own pattern further on (so that
  // each stays where its candidate is), and, before the crew is started,
  // enough rewriting done already to pay for starting it. Once it is, the
  // jobs that could be shared are weighed (*weighed), and some go the other
  // way, so that the time a candidate takes shared and alone is known as
  // the run goes: see weigh().
  bool shared(size_t j, const std::vector<Pos>& todo, bool* weighed) {
    if (todo.size() < sharedFrom_ || selfAhead_[j] || stretches_.size() <= 2) return false;
    if (!crew_) {
      if (crewTried_ || visited_ < CREW_AFTER * (sharedFrom_ - 1)) return false;
      crewTried_ = true;
      // Only a help: without memory for it the jobs are done alone.
      try {
        startCrew();
      } catch (const std::bad_alloc&) {
        crew_.reset();
        return false;
      }
    }
    if (crew_->size() == 0) return false;
    *weighed = true;
    ++eligible_;
    // Sharing, every probeEvery_-th job is done alone (every FIRST_PROBE-th
    // at first, for a first verdict soon); alone, a few jobs in a row are
    // shared every ALONE_PROBE, the first of them not weighed: it wakes the
    // workers, asleep since the last.
    if (eligible_ <= FIRST_WINDOW) return eligible_ % FIRST_PROBE != 0;
    if (sharing_) return eligible_ % probeEvery_ != 0;
    const uint64_t r = eligible_ % ALONE_PROBE;
    if (r == 0) *weighed = false;
    if (r >= SHARED_IN_A_ROW) crew_->rest();  // not to be weighed against workers that look on
    return r < SHARED_IN_A_ROW;
  }

  void startCrew() {
    pieceCount_ = std::min<size_t>(stretches_.size() - 1, MAX_PIECES);
    pieces_.reset(new Piece[pieceCount_]);
    assigned_.reset(new Offer[pieceCount_]);
    for (size_t k = 0; k < pieceCount_; ++k) {
      Piece& piece = pieces_[k];
      piece.log.reserve(std::max<uint64_t>(LOGGED_PER_REWRITE, LOG_ROOM_PER_SHARED * sharedFrom_));
      piece.counts.assign(PIECE_STRETCHES * patterns_.size(), 0);
      piece.marked.assign(PIECE_STRETCHES * patterns_.size(), 0);
      piece.touched.reserve(PIECE_STRETCHES * patterns_.size());
    }
    crew_.reset(new Crew(static_cast<unsigned>(pieceCount_ - 1), [this](size_t w) { serve(w); }));
  }

  // Job j's candidates in pieces: the first is the caller's, each other is
  // offered to a worker, and taken by the caller where no worker has taken
  // it by the time the caller comes to it, so that a worker that is late or
  // asleep holds nothing up. Pieces have as many candidates each, and begin
  // where a candidate is APART from the last, so that their rewrites are the
  // same in any order. A worker logs what its rewrites do to counts and
  // lists; the caller accounts for the logs piece after piece, which keeps
  // the counts and lists as one scan would.
  uint64_t patchShared(size_t j, const std::vector<Pos>& todo, Ahead* ahead,
                       std::vector<Pos>* behind) {
    size_t n = 1;
    pieces_[0].begin = 0;
    pieces_[0].stretch = 0;
    for (size_t k = 1; k < pieceCount_; ++k) {
      size_t b = std::max(todo.size() * k / pieceCount_, pieces_[n - 1].begin + 1);
      while (b < todo.size() && todo[b] - todo[b - 1] < APART) ++b;
      if (b >= todo.size()) break;
      pieces_[n].begin = b;
      pieces_[n++].stretch = static_cast<size_t>(
          std::upper_bound(stretches_.begin(), stretches_.end(), todo[b]) - stretches_.begin() - 1);
    }
    for (size_t k = 0; k < n; ++k) pieces_[k].end = k + 1 < n ? pieces_[k + 1].begin : todo.size();
    shareJob_ = j;
    shareTodo_ = &todo;
    const uint64_t round = ++round_;
    for (size_t k = 1; k < n; ++k) {
      pieces_[k].claim.store(round << 1, std::memory_order_relaxed);
      pieces_[k].byCaller = false;
    }
    // The workers read todo: none may be left running by a throw here.
    struct Settle {
      Patcher* patcher;
      size_t n;
      ~Settle() {
        for (size_t k = 1; k < n; ++k) patcher->settle(k, false);
      }
    } settled{this, n};
    for (size_t k = 1; k < n; ++k) {
      assigned_[k - 1].offer.store(round * MAX_PIECES + k, std::memory_order_release);
      crew_->wake(k - 1);
    }
    uint64_t hits = patchFrom(j, todo, 0, pieces_[0].end, 0, ahead, behind);
    for (size_t k = 1; k < n; ++k) {
      settle(k, true);
      Piece& piece = pieces_[k];
      const size_t patterns = patterns_.size();
      for (uint32_t slot : piece.touched) {
        piece.marked[slot] = 0;
        const uint64_t change = static_cast<uint64_t>(std::exchange(piece.counts[slot], 0));
        count_[slot % patterns] += change;
        partCounts_[piece.stretch * patterns + slot] += change;
      }
      piece.touched.clear();
      for (const Logged& l : piece.log) {
        if (l.count != 0) countAt(l.id, l.q, l.count);
        if (l.came) arrived(j, l.id, l.q, l.q, ahead, behind);
      }
      hits += piece.hits;
      hits += patchFrom(j, todo, piece.stop, piece.end, piece.from, ahead, behind);
    }
    return hits;
  }

  // Where the processors are busy with other work, a worker that has taken
  // a piece may be off its processor while the caller waits for it, and
  // sharing then costs more than it saves: after each WINDOW of weighed
  // jobs, once both ways have been weighed, the way whose candidates took
  // less time, shared or alone, is the way the next jobs go. Each job done
  // alone to weigh sharing costs what sharing saves on it, so while the
  // verdicts keep to sharing those jobs come further apart.
  template <typename Duration>
  void weigh(bool share, Duration took, size_t candidates) {
    Weight& w = share ? sharedWeight_ : aloneWeight_;
    w.seconds += std::chrono::duration<double>(took).count();
    w.candidates += static_cast<double>(candidates);
    if (++weighed_ < (eligible_ <= FIRST_WINDOW ? FIRST_WINDOW : WINDOW)) return;
    if (sharedWeight_.candidates == 0 || aloneWeight_.candidates == 0) return;
    const bool wasSharing = sharing_;
    sharing_ = sharedWeight_.seconds * aloneWeight_.candidates <=
               aloneWeight_.seconds * sharedWeight_.candidates;
    probeEvery_ = wasSharing && sharing_ ? std::min(2 * probeEvery_, MAX_PROBE) : PROBE;
    weighed_ = 0;
    sharedWeight_ = aloneWeight_ = Weight();
  }

  // Piece k of this round done: by the caller, if no worker has taken it
  // yet (or kept from the workers, without `work`), else by the worker,
  // waited for.
  void settle(size_t k, bool work) {
    Piece& piece = pieces_[k];
    if (piece.byCaller) return;
    uint64_t free = round_ << 1;
    if (piece.claim.compare_exchange_strong(free, free | 1, std::memory_order_acq_rel)) {
      piece.byCaller = true;
      if (work) patchPiece(k);
      return;
    }
    for (int spin = 0; piece.done.load(std::memory_order_acquire) != round_; ++spin) {
      if (spin < 64) {
        spinPause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  // Worker w woken: the piece offered to it last, unless taken already. A
  // worker that wakes late finds its round gone and does nothing.
  void serve(size_t w) {
    const uint64_t offer = assigned_[w].offer.load(std::memory_order_acquire);
    const uint64_t round = offer / MAX_PIECES;
    Piece& piece = pieces_[offer % MAX_PIECES];
    uint64_t free = round << 1;
    if (round == 0 ||
        !piece.claim.compare_exchange_strong(free, free | 1, std::memory_order_acq_rel)) {
      return;
    }
    patchPiece(static_cast<size_t>(offer % MAX_PIECES));
    piece.done.store(round, std::memory_order_release);
  }

  // A window's change by a worker's rewrite: counted by the piece where it
  // lies in the piece's stretches, else logged for the caller to count; an
  // arrival is logged for the lists.
  void countInPiece(Piece* piece, size_t id, uint64_t q, int delta, bool came) {
    const size_t s = piece->stretch;
    const size_t parts = stretches_.size() - 1;
    size_t at = PIECE_STRETCHES;  // of the piece's stretches, the window's
    if (q >= stretches_[s]) {
      for (size_t k = 0; k < PIECE_STRETCHES && s + k < parts; ++k) {
        if (q < stretches_[s + k + 1]) {
          at = k;
          break;
        }
      }
    }
    const bool here = at < PIECE_STRETCHES;
    if (here) {
      const size_t slot = at * patterns_.size() + id;
      if (!piece->marked[slot]) {
        piece->marked[slot] = 1;
        piece->touched.push_back(static_cast<uint32_t>(slot));
      }
      piece->counts[slot] += delta;
    }
    if (!here || came) {
      piece->log.push_back(
          Logged{q, static_cast<uint32_t>(id), static_cast<int8_t>(here ? 0 : delta), came});
    }
  }

  // A worker's piece k of the shared job: its rewrites, logged.
  void patchPiece(size_t k) {
    Piece& piece = pieces_[k];
    const std::vector<Pos>& todo = *shareTodo_;
    const size_t j = shareJob_;
    const uint8_t* pattern = jobs_[j].pattern;
    piece.log.clear();
    uint64_t hits = 0;
    uint64_t from = 0;
    size_t t = piece.begin;
    prefetchFirst(todo, t, piece.end);
    for (; t < piece.end; ++t) {
      const uint64_t p = todo[t];
      if (p < from) continue;
      if (t + PREFETCH_AHEAD < piece.end) prefetchAround(todo[t + PREFETCH_AHEAD]);
      if (!matches(p, pattern)) {
        from = p + 1;
        continue;
      }
      // Never past the room reserved: a worker must not allocate.
      if (piece.log.capacity() - piece.log.size() < LOGGED_PER_REWRITE) break;
      rewrite(
          j, p, [&](size_t id, uint64_t q) { countInPiece(&piece, id, q, -1, false); },
          [&](size_t id, uint64_t q) { countInPiece(&piece, id, q, 1, true); });
      ++hits;
      from = p + 1;
    }
    piece.stop = t;
    piece.from = from;
    piece.hits = hits;
  }

  // Rewrites the window at p for job j, and tells gone(id, q) and came(id,
  // q) what it did to every window that holds a pattern: only the windows
  // over the changed bytes can change what they hold.
  template <typename Gone, typename Came>
  void rewrite(size_t j, uint64_t p, Gone&& gone, Came&& came) {
    const Change& change = changes_[j];
    const uint64_t firstChanged = p + static_cast<uint64_t>(change.first);
    const uint64_t lo = firstChanged >= PATTERN_SIZE - 1 ? firstChanged - (PATTERN_SIZE - 1) : 0;
    const uint64_t hi = std::min(last_, p + static_cast<uint64_t>(change.last));
    // The windows that can hold a pattern, before and after, as bits from
    // lo; the window at p itself holds the pattern before and the
    // replacement after, known without a look.
    const uint64_t shift = lo + (PATTERN_SIZE - 1) - p;
    for (uint32_t m = mayHold(lo, hi, holdsBefore_ >> shift); m != 0; m &= m - 1) {
      const uint64_t q = lo + static_cast<uint64_t>(lowestBit(m));
      int id = table_.find(data_ + q);
      if (id >= 0) gone(static_cast<size_t>(id), q);
    }
    gone(static_cast<size_t>(jobIds_[j]), p);
    memcpy(data_ + p, jobs_[j].replacement, PATTERN_SIZE);
    if (replacementIds_[j] >= 0) came(static_cast<size_t>(replacementIds_[j]), p);
    for (uint32_t m = mayHold(lo, hi, holdsAfter_ >> shift); m != 0; m &= m - 1) {
      const uint64_t q = lo + static_cast<uint64_t>(lowestBit(m));
      int id = table_.find(data_ + q);
      if (id >= 0) came(static_cast<size_t>(id), q);
    }
  }

  // The window at q has come to hold pattern id (delta 1) or no longer
  // holds it (-1).
  void countAt(size_t id, uint64_t q, int delta) {
    count_[id] += static_cast<uint64_t>(static_cast<int64_t>(delta));
    if (partCounts_.empty()) return;
    // Rewrites come in ascending order: the stretch is the last one or
    // close to it.
    while (q < stretches_[cursor_]) --cursor_;
    while (q >= stretches_[cursor_ + 1]) ++cursor_;
    uint64_t& n = partCounts_[cursor_ * patterns_.size() + id];
    n += static_cast<uint64_t>(static_cast<int64_t>(delta));
  }

  // Pattern id has come to the window at q by job j's rewrite at p.
  // Counted already.
  void arrived(size_t j, size_t id, uint64_t q, uint64_t p, Ahead* ahead,
               std::vector<Pos>* behind) {
    const size_t own = static_cast<size_t>(jobIds_[j]);
    if (id == own) {
      if (q > p) {
        ahead->push(q);
      } else {
        behind->push_back(static_cast<Pos>(q));
      }
      return;
    }
    if (!listed_[id]) return;
    Candidates<Pos>& c = candidates_[id];
    c.added.push_back(static_cast<Pos>(q));
    // A little over the budget is let be, so that lists are not freed at
    // every rewrite.
    if (++listedTotal_ > budget_ + budget_ / 4 + 64) shrinkTo(budget_, own);
  }

  // Job j the plain way, position by position. The counts and lists are
  // then out of date; they are taken anew when a later job needs them.
  uint64_t patchByScanning(size_t j) {
    const PatchJob& job = jobs_[j];
    const uint8_t first = job.pattern[0];
    const uint64_t lo = load64(job.pattern);
    const uint32_t hi = load32(job.pattern + 8);
    uint64_t hits = 0;
    uint64_t previous = NO_POSITION;  // the last replacement's position
    uint64_t p = 0;
    while (p <= last_) {
      if (data_[p] == first) {
        if (load64(data_ + p) == lo && load32(data_ + p + 8) == hi) {
          const uint64_t step = previous == NO_POSITION ? NO_POSITION : p - previous;
          memcpy(data_ + p, job.replacement, PATTERN_SIZE);
          ++hits;
          if (step <= PATTERN_SIZE) {
            // The windows from p + 1 to p + step hold the replacement's end
            // and the step bytes after p + 12, as they did one step back,
            // where those bytes were the pattern's last: while the image
            // goes on repeating them, the next match is one step further.
            const uint64_t steps = stepsAhead(p, step, job.pattern + PATTERN_SIZE - step);
            if (steps > 0) {
              // Each replacement leaves its first step bytes to the next:
              // the stretch becomes those bytes over and over, then the
              // last replacement whole.
              fillRepeating(p, step, steps * step);
              p += steps * step;
              memcpy(data_ + p, job.replacement, PATTERN_SIZE);
              hits += steps;
            }
          }
          previous = p;
        }
        ++p;
        continue;
      }
      // A few bytes here before the library's search, which costs a call.
      const uint64_t near = std::min(last_, p + 16);
      for (++p; p <= near && data_[p] != first; ++p) {
      }
      if (p <= near) continue;
      if (p > last_) break;
      const void* at = memchr(data_ + p, first, static_cast<size_t>(last_ - p + 1));
      if (!at) break;
      p = static_cast<uint64_t>(static_cast<const uint8_t*>(at) - data_);
    }
    stale_ = true;
    for (size_t id = 0; id < candidates_.size(); ++id) candidates_[id].clear();
    listedTotal_ = 0;
    return hits;
  }

  // How many times from p + 12 on the image holds block (step bytes) again
  // and again, as far as a window can start step bytes further each time.
  uint64_t stepsAhead(uint64_t p, uint64_t step, const uint8_t* block) const {
    const uint64_t from = p + PATTERN_SIZE;
    if (p + step > last_ || memcmp(data_ + from, block, step) != 0) return 0;
    uint64_t end = from + step;  // the image repeats every step bytes up to here
    while (end + 8 <= size_ && load64(data_ + end) == load64(data_ + end - step)) end += 8;
    while (end < size_ && data_[end] == data_[end - step]) ++end;
    return std::min((end - from) / step, (last_ - p) / step);
  }

  // Repeats the first step bytes at p until length bytes from p hold them.
  void fillRepeating(uint64_t p, uint64_t step, uint64_t length) {
    uint64_t done = step;
    while (done < length) {
      const uint64_t n = std::min(done, length - done);
      memcpy(data_ + p + done, data_ + p, n);
      done += n;
    }
  }

  PatternCensus* census_;  // the first count's result, taken beforehand; null once used
  uint8_t* data_;
  uint64_t size_;
  uint64_t last_;  // the last position a window can start at
  size_t budget_;
  uint64_t listedForOverlaps_;
  uint64_t sharedFrom_;  // candidates a job needs to be shared with the crew
  const std::vector<PatchJob>& jobs_;
  PatternTable table_;
  std::vector<uint64_t> filter_;        // a bit per filterHash of a pattern's eight bytes at 0-3
  std::vector<uint64_t> offsetFilter_;  // a bit per offsetHash of the same
  std::vector<uint64_t> wordFilter_;    // a bit per wordHash of every pattern's eight bytes at 0-3
  std::vector<uint64_t> wordOffsetFilter_;  // a bit per wordOffsetHash of the same
  std::vector<uint64_t> overlapFilter_;     // see buildOverlaps(); empty until it pays
  uint32_t holdsBefore_ = AROUND;           // canHoldAround() of the current job's pattern
  uint32_t holdsAfter_ = AROUND;            // and of its replacement
  std::vector<int> jobIds_;
  std::vector<int> replacementIds_;  // by job: the pattern its replacement is, or -1
  std::vector<Change> changes_;
  std::vector<char> selfAhead_;  // by job: whether a rewrite can make its pattern further on
  std::vector<const uint8_t*> patterns_;     // by id
  std::vector<int> period_;                  // by id
  std::vector<int> rotations_;               // by id and turn: the pattern turned by r, or -1
  std::vector<int> lastChangingJob_;         // by id: the last job that changes bytes, or -1
  std::vector<uint64_t> count_;              // by id: occurrences in the image as it stands
  std::vector<Candidates<Pos>> candidates_;  // by id
  std::vector<char> listed_;                 // by id: whether its candidates are kept
  std::vector<size_t> byUse_;                // see orderByUse()
  std::vector<size_t> rank_;                 // by id
  std::vector<uint64_t> stretches_;  // where each thread's stretch of windows begins, then the end
  std::vector<char> consider_;       // by id: the patterns of the current pass
  std::vector<std::vector<Taken>> taken_;  // by stretch: the last count's runs
  // With more than one stretch, by stretch and id: the count_ of the
  // windows that start in the stretch, kept true with count_.
  std::vector<uint64_t> partCounts_;
  std::vector<uint64_t> next_;    // by stretch and id: listStretches' next place
  size_t cursor_ = 0;             // a stretch near the rewrite under way
  std::vector<char> takenWhole_;  // by stretch: whether they all fit
  uint64_t listedTotal_ = 0;
  uint64_t denseLimit_ = 0;
  bool stale_ = true;
  // The crew starts once listed jobs have visited this many times
  // sharedFrom_ - 1 candidates (at once, with jobs shared from one
  // candidate on): its threads' start is then a small part of the time
  // spent.
  static constexpr uint64_t CREW_AFTER = 64;
  // A worker's piece of the shared job, on cache lines of its own: the
  // caller's settings for the round, the claim, then what the worker
  // writes as it goes.
  struct alignas(64) Piece {
    size_t begin = 0;    // of the job's candidates
    size_t stretch = 0;  // where they begin
    size_t end = 0;
    bool byCaller = false;                       // this round
    alignas(64) std::atomic<uint64_t> claim{0};  // see MAX_PIECES
    std::atomic<uint64_t> done{0};               // the last round a worker did it in
    alignas(64) size_t stop = 0;  // where the worker stopped: end, unless its log filled up
    uint64_t from = 0;            // the scan's position there
    uint64_t hits = 0;
    std::vector<Logged> log;
    // By the stretch from the piece's first (up to PIECE_STRETCHES) and id:
    // the changes of the counts of windows in it, and whether there is one;
    // those that have one, in no order.
    std::vector<int64_t> counts;
    std::vector<char> marked;
    std::vector<uint32_t> touched;
  };

  // A piece's claim is its round's number twice, plus one once taken.
  static constexpr uint64_t MAX_PIECES = 64;  // pieces a round has at most, with room to spare
  std::unique_ptr<Piece[]> pieces_;           // by piece: the first is the caller's
  size_t pieceCount_ = 0;
  // By worker: the round and piece offered to it last, as round *
  // MAX_PIECES + piece.
  struct alignas(64) Offer {
    std::atomic<uint64_t> offer{0};
  };
  std::unique_ptr<Offer[]> assigned_;
  uint64_t round_ = 0;  // shared jobs so far
  // See shared() and weigh().
  static constexpr uint64_t PROBE = 16;
  static constexpr uint64_t MAX_PROBE = 128;
  static constexpr uint64_t FIRST_PROBE = 4;
  static constexpr uint64_t ALONE_PROBE = 64;
  static constexpr uint64_t SHARED_IN_A_ROW = 4;
  static constexpr int FIRST_WINDOW = 16;
  static constexpr int WINDOW = 64;
  struct Weight {
    double seconds = 0;
    double candidates = 0;
  };
  uint64_t eligible_ = 0;  // jobs weighed so far
  int weighed_ = 0;        // since the last verdict
  Weight sharedWeight_, aloneWeight_;
  bool sharing_ = true;
  uint64_t probeEvery_ = PROBE;
  size_t shareJob_ = 0;
  const std::vector<Pos>* shareTodo_ = nullptr;
  uint64_t visited_ = 0;  // candidates visited by listed jobs so far
  bool crewTried_ = false;
  std::unique_ptr<Crew> crew_;  // last: its workers stop before the rest goes
};

}  // namespace

namespace {

// Calls work(patcher) on a patcher of the image, its positions held in four
// bytes where the image is under 4 GiB.
template <typename Work>
void withPatcher(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs, size_t budget,
                 unsigned threads, uint64_t bytesPerThread, PatternCensus* census,
                 uint64_t listedForOverlaps, uint64_t sharedFrom, Work work) {
  if (size <= UINT32_MAX) {
    Patcher<uint32_t> patcher(data, size, jobs, budget, threads, bytesPerThread, census,
                              listedForOverlaps, sharedFrom);
    work(patcher);
  } else {
    Patcher<uint64_t> patcher(data, size, jobs, budget, threads, bytesPerThread, census,
                              listedForOverlaps, sharedFrom);
    work(patcher);
  }
}

}  // namespace

void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   std::vector<uint64_t>* hits, size_t positionBudget, unsigned threads,
                   uint64_t bytesPerThread, PatternCensus* census, uint64_t listedForOverlaps,
                   uint64_t sharedFrom) {
  if (jobs.empty()) return;
  withPatcher(data, size, jobs, positionBudget, threads, bytesPerThread, census, listedForOverlaps,
              sharedFrom, [hits](auto& patcher) { patcher.run(hits); });
}

void takeCensus(const uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                PatternCensus* census, unsigned threads, uint64_t bytesPerThread) {
  *census = PatternCensus();
  if (jobs.empty()) return;
  // The count only reads the image.
  withPatcher(const_cast<uint8_t*>(data), size, jobs, DEFAULT_POSITION_BUDGET, threads,
              bytesPerThread, nullptr, LISTED_FOR_OVERLAPS, SHARED_FROM,
              [census](auto& patcher) { patcher.takeCensus(census); });
}

// The count of a census taken while the image is read. Its windows are
// cut into units, each counted by one thread at a time: the read's parts
// where there are as many as stretches, so that each part's thread counts
// what it has read, else slices of the image counted at finish(). A unit is
// cut again where a stretch begins, into segments, each with counts and
// runs of its own, so that no two threads write the same ones.
struct ReadCensus::Counter {
  using Taken = PatternCensus::Run;
  struct Segment {
    uint64_t from, to;  // its windows
    size_t stretch;
  };

  Counter(const uint8_t* image, uint64_t bytes, const std::vector<PatchJob>& jobs, unsigned threads,
          uint64_t bytesPerThread, const std::vector<uint64_t>& partStarts)
      : data(image),
        size(bytes),
        patcher(const_cast<uint8_t*>(image), bytes, jobs, DEFAULT_POSITION_BUDGET, threads,
                bytesPerThread, nullptr, LISTED_FOR_OVERLAPS, SHARED_FROM) {
    if (!patcher.takesCensus()) return;
    patcher.considerAll();
    const std::vector<uint64_t>& stretches = patcher.stretches();
    const uint64_t windows = stretches.back();
    inRead = partStarts.size() + 1 >= stretches.size();
    if (inRead) {
      // A part's thread counts the windows from the first multiple of four
      // in it; those that run into the next part are left to finish().
      for (size_t k = 1; k < partStarts.size(); ++k) {
        unitEnds.push_back(std::min(windows, (partStarts[k] + 3) & ~uint64_t(3)));
      }
    } else {
      // As many slices as there are processors to spare beside the
      // drawings' parsers, and no fewer than stretches.
      const unsigned cores = usableCores();
      const uint64_t slices = std::max<uint64_t>(
          stretches.size() - 1,
          std::min<uint64_t>(cores > 2 ? cores - 2 : 1, windows / MIN_THREAD_WINDOWS));
      const uint64_t step = (windows / slices) & ~uint64_t(3);
      for (uint64_t k = 1; k < slices; ++k) unitEnds.push_back(k * step);
    }
    unitEnds.push_back(windows);
    scanned.assign(unitEnds.size(), 0);
    size_t stretch = 0;
    for (size_t unit = 0; unit < unitEnds.size(); ++unit) {
      uint64_t from = unit == 0 ? 0 : unitEnds[unit - 1];
      scanned[unit] = from;
      firstSegments.push_back(segments.size());
      while (from < unitEnds[unit]) {
        while (stretches[stretch + 1] <= from) ++stretch;
        const uint64_t to = std::min(unitEnds[unit], stretches[stretch + 1]);
        segments.push_back(Segment{from, to, stretch});
        from = to;
      }
    }
    firstSegments.push_back(segments.size());
    counts.assign(segments.size() * patcher.patternCount(), 0);
    taken.resize(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) {
      taken[k].reserve(
          Patcher<uint64_t>::takenRoom(segments[k].to - segments[k].from, windows));
    }
    whole.assign(segments.size(), 1);
    counting = true;
  }

  // Counts the unit's windows up to upTo.
  void advance(size_t unit, uint64_t upTo) {
    const uint64_t from = scanned[unit];
    if (upTo <= from) return;
    const size_t patterns = patcher.patternCount();
    for (size_t s = firstSegments[unit]; s < firstSegments[unit + 1]; ++s) {
      const uint64_t a = std::max(from, segments[s].from);
      const uint64_t b = std::min(upTo, segments[s].to);
      if (a >= b) continue;
      // Kept here while counted: the segments' vectors share cache lines.
      std::vector<Taken> runs;
      runs.swap(taken[s]);
      bool all = whole[s] != 0;
      patcher.countRange(a, b, &counts[s * patterns], &runs, &all);
      runs.swap(taken[s]);
      whole[s] = all;
    }
    scanned[unit] = upTo;
  }

  // What the units left, those with much left on threads of their own.
  void countRest() {
    std::vector<SpreadThread> threads;
    threads.reserve(unitEnds.size());
    std::vector<size_t> here;
    here.reserve(unitEnds.size());
    bool first = true;  // the first large unit is counted here, as the rest start
    for (size_t unit = 0; unit < unitEnds.size(); ++unit) {
      const uint64_t left = unitEnds[unit] - scanned[unit];
      if (left == 0) continue;
      if (left < MIN_THREAD_WINDOWS || std::exchange(first, false)) {
        here.push_back(unit);
        continue;
      }
      try {
        threads.emplace_back([this, unit] { advance(unit, unitEnds[unit]); });
      } catch (const std::exception&) {
        here.push_back(unit);
      }
    }
    for (size_t unit : here) advance(unit, unitEnds[unit]);
    for (SpreadThread& t : threads) t.join();
  }

  // The census, once every unit is counted, made of the segments' own
  // memory: a stretch's counts and runs are those of its first segment,
  // the others' added. A stretch's first segment comes no earlier than the
  // stretch's place, so the counts move down over segments already taken.
  void give(PatternCensus* census) {
    const size_t patterns = patcher.patternCount();
    const size_t parts = patcher.stretches().size() - 1;
    patcher.describeCensus(census);
    census->runs.resize(parts);
    census->runsWhole.assign(parts, 1);
    // Runs are only of use where every stretch kept them all.
    const bool keepRuns = std::find(whole.begin(), whole.end(), 0) == whole.end();
    if (!keepRuns) {
      std::vector<std::vector<Taken>>().swap(taken);
      census->runsWhole.assign(parts, 0);
    }
    for (size_t s = 0; s < segments.size(); ++s) {
      const size_t part = segments[s].stretch;
      uint64_t* sum = &counts[part * patterns];
      const uint64_t* add = &counts[s * patterns];
      std::vector<Taken>& runs = census->runs[part];
      if (s == 0 || segments[s - 1].stretch != part) {
        if (sum != add) std::copy(add, add + patterns, sum);
        if (keepRuns) runs.swap(taken[s]);
      } else {
        for (size_t id = 0; id < patterns; ++id) sum[id] += add[id];
        if (!keepRuns) continue;
        // The runs so far go before this segment's, into the larger of the
        // two: a stretch mostly begins with the end of the part read before
        // the one that holds the rest of it, and its few runs are put
        // before the many, rather than the many copied after the few.
        std::vector<Taken>& more = taken[s];
        if (more.size() > runs.size()) {
          more.insert(more.begin(), runs.begin(), runs.end());
          runs.swap(more);
        } else {
          runs.insert(runs.end(), more.begin(), more.end());
        }
      }
    }
    counts.resize(parts * patterns);
    census->counts.swap(counts);
  }

  // A unit with less than this left is not worth a thread.
  static constexpr uint64_t MIN_THREAD_WINDOWS = uint64_t(1) << 20;

  const uint8_t* data;
  uint64_t size;
  Patcher<uint64_t> patcher;
  bool counting = false;                  // the image takes a census
  bool inRead = false;                    // the units are the read's parts
  std::vector<uint64_t> unitEnds;         // where each unit's windows end, the next's begin
  std::vector<uint64_t> scanned;          // by unit: its windows before this are counted
  std::vector<size_t> firstSegments;      // by unit, then the end
  std::vector<Segment> segments;          // ascending
  std::vector<uint64_t> counts;           // by segment and id
  std::vector<std::vector<Taken>> taken;  // by segment: the runs, while they fit
  std::vector<char> whole;                // by segment: whether they all fit
};

ReadCensus::ReadCensus(unsigned threads, uint64_t bytesPerThread)
    : threads_(threads), bytesPerThread_(bytesPerThread) {}

ReadCensus::~ReadCensus() = default;

void ReadCensus::count(std::vector<PatchJob> jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobsGiven_) return;
    jobs_.swap(jobs);
    jobsGiven_ = true;
    if (!imageGiven_) return;
  }
  build();
}

void ReadCensus::reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts,
                         size_t parts) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (imageGiven_) return;
    data_ = data;
    size_ = size;
    try {
      partStarts_.assign(partStarts, partStarts + parts);
    } catch (const std::bad_alloc&) {
      partStarts_.clear();  // the read's threads count nothing
    }
    imageGiven_ = true;
    if (!jobsGiven_) return;
  }
  build();
}

// By whichever of count() and reading() comes second, once: both are given
// then and never change.
void ReadCensus::build() {
  if (!jobs_.empty() && !partStarts_.empty()) {
    try {
      counter_.reset(new Counter(data_, size_, jobs_, threads_, bytesPerThread_, partStarts_));
      live_.store(counter_.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
      counter_.reset();  // counted at finish(), if memory allows then
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  built_ = true;
  builtSeen_.notify_all();
}

void ReadCensus::arrived(size_t part, uint64_t to) {
  Counter* c = live_.load(std::memory_order_acquire);
  // A part read before the patterns are known is counted once they are, by
  // the thread that read it: its processor is the one free for it.
  if (!c && part < partStarts_.size() &&
      to == (part + 1 < partStarts_.size() ? partStarts_[part + 1] : size_)) {
    std::unique_lock<std::mutex> lock(mutex_);
    builtSeen_.wait(lock, [this] { return built_; });
    c = counter_.get();
  }
  if (!c || !c->counting || !c->inRead || part >= c->unitEnds.size()) return;
  // A window is counted once the eleven bytes after its first are in too.
  const uint64_t upTo = to >= c->size       ? c->unitEnds[part]
                        : to > PATTERN_SIZE ? (to - (PATTERN_SIZE - 1)) & ~uint64_t(3)
                                            : 0;
  c->advance(part, std::min(upTo, c->unitEnds[part]));
}

void ReadCensus::finish(const uint8_t* data, uint64_t size, PatternCensus* census) {
  *census = PatternCensus();
  // The read is over: however the count ends, the counter's tables are let
  // go before the patch makes its own, an image too small to count and a
  // count out of memory included.
  struct Release {
    ReadCensus* census;
    ~Release() {
      census->live_.store(nullptr, std::memory_order_relaxed);
      census->counter_.reset();
    }
  } release{this};
  if (jobs_.empty()) return;
  if (!counter_ || counter_->data != data || counter_->size != size) {
    live_.store(nullptr, std::memory_order_relaxed);
    counter_.reset();
    counter_.reset(new Counter(data, size, jobs_, threads_, bytesPerThread_, {}));
  }
  if (!counter_->counting) return;
  counter_->countRest();
  try {
    counter_->give(census);
  } catch (const std::bad_alloc&) {
    *census = PatternCensus();
    throw;
  }
}
