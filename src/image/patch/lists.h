// Every pattern's count in the image as it stands, kept true at every
// rewrite, and the candidate positions of the patterns that later jobs
// rewrite, within a budget: those needed first before the others.
#ifndef VXMEND_IMAGE_PATCH_LISTS_H_
#define VXMEND_IMAGE_PATCH_LISTS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/patch/patch.h"
#include "image/patch/pattern_set.h"
#include "image/patch/window_scan.h"

// Where one pattern may occur. A position in these lists is only a
// candidate: a rewrite may have destroyed the occurrence since, so it is
// checked against the image before use. While a pattern is listed, every
// actual occurrence is in them: either its bytes are as they were when the
// pattern was listed, or the rewrite that last touched them looked at its
// window and added it.
template <typename Pos>
struct Candidates {
  std::vector<Pos> initial;  // found by the pass that listed the pattern, ascending
  // Windows that rewrites made match, in no order; made for the few
  // patterns that get any, so that a million patterns' lists take less.
  std::unique_ptr<std::vector<Pos>> added;

  size_t size() const { return initial.size() + (added ? added->size() : 0); }
  void add(Pos q) {
    if (!added) added.reset(new std::vector<Pos>);
    added->push_back(q);
  }
  void clear() {
    std::vector<Pos>().swap(initial);
    added.reset();
  }
};

// Positions are listed as Pos: four bytes where the image is under 4 GiB,
// so that the same memory lists twice as many.
template <typename Pos>
class Lists {
 public:
  // A census in the options stands for the first count where it fits.
  Lists(const PatternSet& set, WindowScan* scan, const StretchLayout& layout,
        const std::vector<PatchJob>& jobs, uint64_t size, const PatchOptions& options);

  uint64_t count(size_t id) const { return count_[id]; }
  bool listed(size_t id) const { return listed_[id] != 0; }
  // The counts are out of date, after a plain scan: recount() before use.
  bool stale() const { return stale_; }
  // A job that would rewrite more windows than this scans instead.
  uint64_t denseLimit() const { return denseLimit_; }
  uint64_t listedTotal() const { return listedTotal_; }
  bool censusAdopted() const { return censusAdopted_; }
  // Passes that listed candidates, over the image or the runs a count kept.
  uint64_t listings() const { return listings_; }

  // Counts every pattern anew and lists those that jobs from j on will
  // rewrite, as far as the budget allows, those needed first before the
  // others.
  void recount(size_t j);
  // Lists job j's pattern and those of the next jobs that need a list, in
  // the order the jobs come, as far as the budget allows; the lists that
  // are needed last give up their room first. False when job j's pattern
  // alone does not fit.
  bool listUpcoming(size_t j);

  // The first candidates of pattern id as its list holds them, for the
  // memory to fetch ahead of its job: none where it is not listed.
  const Pos* firstCandidates(size_t id, size_t* n) const {
    const std::vector<Pos>& initial = candidates_[id].initial;
    *n = listed_[id] ? initial.size() : 0;
    return initial.data();
  }
  // Asks for pattern id's entry, which prefetchCandidates() reads.
  void prefetchEntry(size_t id) const {
    prefetchToRead(&candidates_[id]);
    prefetchToRead(&listed_[id]);
  }
  void prefetchCandidates(size_t id) const {
    const std::vector<Pos>& initial = candidates_[id].initial;
    if (listed_[id] && !initial.empty()) prefetchToRead(initial.data());
  }

  // A listed pattern's candidates, ascending, for its job to visit; *held
  // is how many the list held. The list is empty until keepBehind().
  std::vector<Pos> takeTodo(size_t id, size_t* held);
  // After the job: its pattern's list is what its rewrites made behind the
  // scan's position.
  void keepBehind(size_t id, size_t held, std::vector<Pos>* behind);
  // After a plain scan: every count and list is out of date.
  void forget();

  // The window at q has come to hold pattern id (delta 1) or no longer
  // holds it (-1).
  void countAt(size_t id, uint64_t q, int delta) {
    count_[id] += static_cast<uint64_t>(static_cast<int64_t>(delta));
    if (partCounts_.empty()) return;
    // Rewrites come in ascending order: the stretch is the last one or
    // close to it.
    while (q < starts_[cursor_]) --cursor_;
    while (q >= starts_[cursor_ + 1]) ++cursor_;
    Pos& n = partCounts_[cursor_ * patterns_ + id];
    n += static_cast<Pos>(static_cast<int64_t>(delta));
  }
  // Asks for pattern id's count in the stretch of q, which a rewrite there
  // changes: with a million patterns each stretch's counts span 8 MiB.
  void prefetchCount(size_t id, uint64_t q) const {
    if (partCounts_.empty()) return;
    const size_t stretch =
        static_cast<size_t>(std::upper_bound(starts_ + 1, starts_ + layout_.count(), q) - starts_) -
        1;
    prefetchToRead(&partCounts_[stretch * patterns_ + id]);
  }
  // A change of the count of pattern id in the stretch, made elsewhere.
  void addToCount(size_t stretch, size_t id, uint64_t change) {
    count_[id] += change;
    partCounts_[stretch * patterns_ + id] += static_cast<Pos>(change);
  }
  // Pattern id, another than the job's own (keep), has come to the window
  // at q: counted already.
  void added(size_t id, uint64_t q, size_t keep) {
    if (!listed_[id]) return;
    candidates_[id].add(static_cast<Pos>(q));
    // A little over the budget is let be, so that lists are not freed at
    // every rewrite.
    if (++listedTotal_ > budget_ + budget_ / 4 + 64) shrinkTo(budget_, keep);
  }

 private:
  void recountSideBySide();
  void countByStretch();
  bool adoptable(PatternCensus* census);
  void listStretches(bool afterCount);
  void releaseRuns();
  void orderByUse(size_t j);
  void unlist(size_t id);
  void shrinkTo(uint64_t limit, size_t keep, size_t* cursor = nullptr);
  void pass(bool counting);

  const PatternSet& set_;
  WindowScan* scan_;
  const StretchLayout& layout_;
  const std::vector<PatchJob>& jobs_;
  // The layout's and the set's, at hand for every rewrite's counts: neither
  // changes while the lists are kept.
  const uint64_t* starts_;
  size_t patterns_;
  PatternCensus* census_;  // the first count's result, taken beforehand; null once used
  uint64_t last_;          // the last position a window can start at
  size_t budget_;
  uint64_t denseLimit_;
  std::vector<uint64_t> count_;                // by id: occurrences in the image as it stands
  std::vector<Candidates<Pos>> candidates_;    // by id
  std::vector<char> listed_;                   // by id: whether its candidates are kept
  std::vector<uint32_t> byUse_;                // see orderByUse()
  std::vector<char> needed_;                   // by id
  std::vector<std::vector<WindowRun>> taken_;  // by stretch: the last count's runs
  std::vector<char> takenWhole_;               // by stretch: whether they all fit
  // With more than one stretch, by stretch and id: the count_ of the
  // windows that start in the stretch, kept true with count_.
  // A stretch holds fewer windows than a position counts.
  std::vector<Pos> partCounts_;
  size_t cursor_ = 0;  // a stretch near the rewrite under way
  uint64_t listedTotal_ = 0;
  uint64_t listings_ = 0;
  bool stale_ = true;
  bool censusAdopted_ = false;
};

#endif  // VXMEND_IMAGE_PATCH_LISTS_H_
