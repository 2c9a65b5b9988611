// A job by its pattern's candidate positions, in ascending order; a
// rewrite's own new occurrences further on join them.
#include <chrono>

#include "image/patch/patcher.h"

namespace {

const uint64_t NO_POSITION = ~0ull;

// A job with fewer candidates looks at every window around its rewrites.
const size_t OVERLAPS_FROM_CANDIDATES = 8;

}  // namespace

template <typename Pos>
uint64_t Patcher<Pos>::patchListed(size_t j, JobPath* path) {
  const PatchJob& job = jobs_[j];
  const size_t id = set_.jobId(j);
  size_t held = 0;
  const std::vector<Pos> todo = lists_.takeTodo(id, &held);
  // Ruling windows out costs sixteen looks at the filter for the pattern
  // and as many for the replacement, each apt to miss the cache where
  // there are millions of patterns: worth it for a job of a few rewrites.
  const bool ruleOut = todo.size() >= OVERLAPS_FROM_CANDIDATES;
  if (ruleOut && overlaps_.empty() && lists_.listedTotal() >= listedForOverlaps_) {
    overlaps_.build(set_);
  }
  if (ruleOut && !overlaps_.empty()) {
    holdsBefore_ = overlaps_.canHoldAround(job.pattern);
    holdsAfter_ = overlaps_.canHoldAround(job.replacement);
  } else {
    holdsBefore_ = holdsAfter_ = AROUND;
  }

  Ahead ahead;
  std::vector<Pos> behind;  // occurrences a rewrite made before the scan's position
  bool weighed = false;
  const bool share = shareTurn(j, todo, &weighed);
  *path = share ? JobPath::SHARED : JobPath::LISTED;
  std::chrono::steady_clock::time_point start;
  if (weighed) start = std::chrono::steady_clock::now();
  const uint64_t hits = share ? shared_->patch(j, todo, &ahead, &behind)
                              : patchFrom(j, todo, 0, todo.size(), 0, &ahead, &behind);
  if (weighed) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    policy_.weighed(share, took.count(), static_cast<double>(todo.size()));
  }
  visited_ += todo.size();
  lists_.keepBehind(id, held, &behind);
  return hits;
}

template <typename Pos>
uint64_t Patcher<Pos>::patchFrom(size_t j, const std::vector<Pos>& todo, size_t t, size_t end,
                                 uint64_t from, Ahead* ahead, std::vector<Pos>* behind) {
  const uint8_t* pattern = jobs_[j].pattern;
  const bool farFilters = set_.farFilters();
  uint64_t hits = 0;
  prefetchFirst(todo, t, end);
  for (;;) {
    while (t < end && todo[t] < from) ++t;
    if (t + PREFETCH_AHEAD < end) prefetchAround(todo[t + PREFETCH_AHEAD]);
    // Halfway there, a candidate's bytes have mostly come.
    if (farFilters && t + PREFETCH_AHEAD / 2 < end) prefetchWords(j, todo[t + PREFETCH_AHEAD / 2]);
    while (!ahead->empty() && ahead->top() < from) ahead->pop();
    uint64_t p = t < end ? todo[t] : NO_POSITION;
    if (!ahead->empty() && ahead->top() < p) p = ahead->top();
    if (p == NO_POSITION) break;
    if (!matches(p, pattern)) {
      from = p + 1;
      continue;
    }
    rewrite(
        j, p, [&](size_t id, uint64_t q) { lists_.countAt(id, q, -1); },
        [&](size_t id, uint64_t q) {
          lists_.countAt(id, q, 1);
          arrived(j, id, q, p, ahead, behind);
        });
    ++hits;
    from = p + 1;
  }
  return hits;
}

template uint64_t Patcher<uint32_t>::patchListed(size_t, JobPath*);
template uint64_t Patcher<uint64_t>::patchListed(size_t, JobPath*);
template uint64_t Patcher<uint32_t>::patchFrom(size_t, const std::vector<uint32_t>&, size_t, size_t,
                                               uint64_t, Ahead*, std::vector<uint32_t>*);
template uint64_t Patcher<uint64_t>::patchFrom(size_t, const std::vector<uint64_t>&, size_t, size_t,
                                               uint64_t, Ahead*, std::vector<uint64_t>*);
