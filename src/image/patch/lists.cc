#include "image/patch/lists.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "image/patch/census.h"
#include "platform/large_pages.h"

namespace {

// Kept runs worth listing with a thread for each stretch: those of a count
// of hundreds of thousands of patterns.
const size_t RUNS_SIDE_BY_SIDE = size_t(1) << 18;

}  // namespace

template <typename Pos>
Lists<Pos>::Lists(const PatternSet& set, WindowScan* scan, const StretchLayout& layout,
                  const std::vector<PatchJob>& jobs, uint64_t size, const PatchOptions& options)
    : set_(set),
      scan_(scan),
      layout_(layout),
      jobs_(jobs),
      starts_(layout.starts.data()),
      patterns_(set.size()),
      census_(options.census()),
      last_(size >= PATTERN_SIZE ? size - PATTERN_SIZE : 0),
      budget_(options.positionBudget() <= SIZE_MAX / 2
                  ? options.positionBudget() * (sizeof(uint64_t) / sizeof(Pos))
                  : options.positionBudget()),
      // A job that would rewrite more than this share of the image's
      // windows scans instead: re-examining windows around that many
      // rewrites costs more than a scan and a fresh pass.
      denseLimit_(std::max<uint64_t>(size / 64, 64)),
      candidates_(set.size()),
      listed_(set.size(), 0),
      needed_(set.size(), 0) {
  assignLarge(&count_, set.size(), uint64_t(0));
}

template <typename Pos>
void Lists<Pos>::recount(size_t j) {
  std::fill(count_.begin(), count_.end(), 0);
  listedTotal_ = 0;
  for (size_t id = 0; id < candidates_.size(); ++id) {
    candidates_[id].clear();
    listed_[id] = 0;
  }
  orderByUse(j);
  scan_->considerAll();
  if (layout_.count() > 1) {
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
template <typename Pos>
void Lists<Pos>::recountSideBySide() {
  countByStretch();
  const size_t patterns = set_.size();
  for (size_t part = 0; part < layout_.count(); ++part) {
    for (size_t id = 0; id < patterns; ++id) count_[id] += partCounts_[part * patterns + id];
  }
  // The counts are known, so the lists are chosen before they are made.
  scan_->considerNone();
  uint64_t room = budget_;
  for (size_t id : byUse_) {
    const uint64_t n = count_[id];
    // A pattern absent now is listed with no candidates: whatever
    // occurrences rewrites make join its list, so that a pattern an earlier
    // replacement makes needs no pass of its own.
    if (n == 0) listed_[id] = 1;
    if (n == 0 || n > denseLimit_ || n > room) continue;
    scan_->consider(id);
    listed_[id] = 1;
    room -= n;
  }
  if (room < budget_) listStretches(true);
}

// The counting pass, or the census that stands for it.
template <typename Pos>
void Lists<Pos>::countByStretch() {
  if (PatternCensus* census = std::exchange(census_, nullptr)) {
    if (adoptable(census)) {
      censusAdopted_ = true;
      return;
    }
  }
  assignLarge(&partCounts_, layout_.count() * set_.size(), Pos(0));
  scan_->buildFilters();
  countStretches(*scan_, layout_, &partCounts_, &taken_, &takenWhole_);
}

// Takes the census for the count where it fits: one of an image under
// 4 GiB, whose positions and counts by stretch take four bytes.
template <typename Pos>
bool Lists<Pos>::adoptable(PatternCensus* census) {
  if constexpr (std::is_same<Pos, PatternCensus::Count>::value) {
    return scan_->considersAll() &&
           adoptCensus(census, set_, layout_, &partCounts_, &taken_, &takenWhole_);
  } else {
    (void)census;
    return false;
  }
}

// Lists the patterns considered, which are listed and have no candidates
// yet, from their counts by stretch: each stretch's thread writes its
// positions straight into their places. Just after a count, the runs it
// kept may do instead of a pass.
template <typename Pos>
void Lists<Pos>::listStretches(bool afterCount) {
  ++listings_;
  const size_t parts = layout_.count();
  const size_t patterns = set_.size();
  // The runs the count kept hold every window of the patterns listed now,
  // which it counted too: those of a pattern's turns included. Where some
  // did not fit, none are of use, and their memory goes before the lists'.
  bool replay = afterCount;
  for (char whole : takenWhole_) replay = replay && whole;
  if (!replay) releaseRuns();
  // Where each stretch's positions of a pattern begin, in place of its
  // count there: a table of them beside the counts would take as much
  // memory again, with millions of patterns. Each is the next place of the
  // stretch's thread, and ends where the next stretch's positions begin.
  for (size_t id = 0; id < patterns; ++id) {
    if (!scan_->considered(id)) continue;
    uint64_t at = 0;
    for (size_t part = 0; part < parts; ++part) {
      const uint64_t n = partCounts_[part * patterns + id];
      partCounts_[part * patterns + id] = static_cast<Pos>(at);
      at += n;
    }
    candidates_[id].initial.resize(at);
    listedTotal_ += at;
  }
  if (!replay) scan_->buildFilters();
  const WindowScan& scan = *scan_;
  auto list = [&](size_t part) {
    Pos* next = &partCounts_[part * patterns];
    auto take = [&](size_t id, uint64_t p, uint64_t lastStart) {
      scan.forEachTurn(id, p, lastStart, [&](size_t t, uint64_t first, uint64_t) {
        Pos* out = candidates_[t].initial.data();
        const uint64_t d = static_cast<uint64_t>(set_.period(id));
        for (uint64_t at = first; at <= lastStart; at += d) {
          out[next[t]++] = static_cast<Pos>(at);
        }
      });
    };
    if (replay) {
      for (const WindowRun& t : taken_[part]) take(t.id, t.first, t.lastStart());
    } else {
      scan.scanRange(layout_.starts[part], layout_.starts[part + 1], take);
    }
  };
  // Kept runs are mostly few, and listing them costs less than starting
  // threads.
  size_t runs = 0;
  for (const std::vector<WindowRun>& t : taken_) runs += t.size();
  if (!replay || runs >= RUNS_SIDE_BY_SIDE) {
    sideBySide(parts, list);
  } else {
    for (size_t part = 0; part < parts; ++part) list(part);
  }
  if (replay) releaseRuns();
  // Every stretch's place is where the next one's positions begin: the
  // counts are the differences.
  for (size_t id = 0; id < patterns; ++id) {
    if (!scan_->considered(id)) continue;
    for (size_t part = parts; part-- > 1;) {
      partCounts_[part * patterns + id] -= partCounts_[(part - 1) * patterns + id];
    }
  }
}

// The runs are only of use to the listing just after their count.
template <typename Pos>
void Lists<Pos>::releaseRuns() {
  for (std::vector<WindowRun>& t : taken_) std::vector<WindowRun>().swap(t);
  std::fill(takenWhole_.begin(), takenWhole_.end(), 0);
}

template <typename Pos>
bool Lists<Pos>::listUpcoming(size_t j) {
  const size_t id = set_.jobId(j);
  orderByUse(j);
  // Listed patterns that no later job rewrites give their room up first.
  for (size_t other = 0; other < candidates_.size(); ++other) {
    if (!needed_[other] && listed_[other]) unlist(other);
  }
  if (count_[id] > budget_) return false;
  shrinkTo(budget_ - count_[id], id);
  scan_->considerNone();
  scan_->consider(id);
  uint64_t room = budget_ - listedTotal_ - count_[id];
  for (size_t other : byUse_) {
    const uint64_t n = count_[other];
    if (listed_[other]) continue;
    if (n == 0) listed_[other] = 1;  // as after a count
    if (n == 0 || n > denseLimit_ || n > room) continue;
    scan_->consider(other);
    room -= n;
  }
  for (size_t other = 0; other < candidates_.size(); ++other) {
    if (scan_->considered(other)) listed_[other] = 1;
  }
  if (layout_.count() > 1) {
    // The counts by stretch are kept true at every rewrite: no count is needed.
    listStretches(false);
  } else {
    pass(false);
  }
  return true;
}

// byUse_: the patterns that jobs from j on rewrite, by the first such job;
// needed_: whether a pattern is in it.
template <typename Pos>
void Lists<Pos>::orderByUse(size_t j) {
  byUse_.clear();
  std::fill(needed_.begin(), needed_.end(), 0);
  for (size_t k = j; k < jobs_.size(); ++k) {
    const size_t id = set_.jobId(k);
    if (needed_[id] || set_.change(k).first < 0) continue;
    needed_[id] = 1;
    byUse_.push_back(static_cast<uint32_t>(id));
  }
}

template <typename Pos>
void Lists<Pos>::unlist(size_t id) {
  listedTotal_ -= candidates_[id].size();
  candidates_[id].clear();
  listed_[id] = 0;
}

// Frees the lists needed last, other than keep's, until the lists fit the
// limit: those needed soonest are the ones worth a pass.
template <typename Pos>
void Lists<Pos>::shrinkTo(uint64_t limit, size_t keep, size_t* cursor) {
  // Where no list is made again meanwhile, those after the cursor are let
  // go already: so a pass over millions of patterns frees them once.
  size_t k = cursor ? *cursor : byUse_.size();
  while (k > 0 && listedTotal_ > limit) {
    const size_t id = byUse_[--k];
    if (id != keep && listed_[id]) unlist(id);
  }
  if (cursor) *cursor = k;
  // Lists no later job needs hold what rewrites added; they go last.
  for (size_t id = 0; id < candidates_.size() && listedTotal_ > limit; ++id) {
    if (id != keep && listed_[id] && !needed_[id]) unlist(id);
  }
}

// One pass over the image for the patterns considered: with counting, adds
// their occurrences to the counts; lists them where they are listed.
template <typename Pos>
void Lists<Pos>::pass(bool counting) {
  ++listings_;
  scan_->buildFilters();
  const WindowScan& scan = *scan_;
  size_t kept = byUse_.size();  // the lists after it are let go
  scan.scanRange(0, last_ + 1, [&](size_t id, uint64_t p, uint64_t lastStart) {
    scan.forEachTurn(id, p, lastStart, [&](size_t t, uint64_t first, uint64_t n) {
      if (counting) count_[t] += n;
      if (!listed_[t]) return;
      Candidates<Pos>& c = candidates_[t];
      if (c.size() + n > budget_) {
        unlist(t);
        return;
      }
      const uint64_t d = static_cast<uint64_t>(set_.period(id));
      for (uint64_t at = first; at <= lastStart; at += d) {
        c.initial.push_back(static_cast<Pos>(at));
      }
      listedTotal_ += n;
      if (listedTotal_ > budget_) shrinkTo(budget_, candidates_.size(), &kept);
    });
  });
}

template <typename Pos>
std::vector<Pos> Lists<Pos>::takeTodo(size_t id, size_t* held) {
  Candidates<Pos>& c = candidates_[id];
  *held = c.size();
  std::vector<Pos> todo;
  todo.swap(c.initial);
  if (c.added) {
    std::vector<Pos>& added = *c.added;
    std::sort(added.begin(), added.end());
    const size_t middle = todo.size();
    todo.insert(todo.end(), added.begin(), added.end());
    std::inplace_merge(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(middle),
                       todo.end());
    c.added.reset();
  }
  return todo;
}

template <typename Pos>
void Lists<Pos>::keepBehind(size_t id, size_t held, std::vector<Pos>* behind) {
  std::sort(behind->begin(), behind->end());
  behind->erase(std::unique(behind->begin(), behind->end()), behind->end());
  listedTotal_ = listedTotal_ - held + behind->size();
  candidates_[id].initial.swap(*behind);
}

template <typename Pos>
void Lists<Pos>::forget() {
  stale_ = true;
  for (Candidates<Pos>& c : candidates_) c.clear();
  listedTotal_ = 0;
}

template class Lists<uint32_t>;
template class Lists<uint64_t>;
