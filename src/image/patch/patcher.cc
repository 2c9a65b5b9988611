#include "image/patch/patcher.h"

#include <new>

#include "image/patch/dense_rewrite.h"

template <typename Pos>
Patcher<Pos>::Patcher(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                      const PatchOptions& options)
    : data_(data),
      size_(size),
      last_(size >= PATTERN_SIZE ? size - PATTERN_SIZE : 0),
      jobs_(jobs),
      listedForOverlaps_(options.listedForOverlaps()),
      sharedFrom_(std::max<uint64_t>(options.sharedFrom(), 1)),
      stats_(options.stats()),
      set_(jobs),
      layout_(StretchLayout::of(size, options)),
      scan_(data, size, set_),
      lists_(set_, &scan_, layout_, jobs, size, options) {}

template <typename Pos>
Patcher<Pos>::~Patcher() = default;

template <typename Pos>
void Patcher<Pos>::run(std::vector<uint64_t>* hits) {
  if (stats_) *stats_ = PatchStats();
  if (size_ < PATTERN_SIZE) {
    hits->insert(hits->end(), jobs_.size(), 0);
    if (stats_) stats_->paths.assign(jobs_.size(), JobPath::ABSENT);
    return;
  }
  for (size_t j = 0; j < jobs_.size(); ++j) {
    JobPath path = JobPath::ABSENT;
    hits->push_back(patch(j, &path));
    if (stats_) stats_->paths.push_back(path);
  }
  if (stats_) stats_->censusAdopted = lists_.censusAdopted();
}

template <typename Pos>
uint64_t Patcher<Pos>::patch(size_t j, JobPath* path) {
  const size_t id = set_.jobId(j);
  if (lists_.stale()) lists_.recount(j);
  const uint64_t n = lists_.count(id);
  if (n == 0) {
    *path = JobPath::ABSENT;
    return 0;
  }
  if (set_.change(j).first < 0) {  // the rewrite would leave the bytes as they are
    *path = JobPath::UNCHANGED;
    return n;
  }
  if (n <= lists_.denseLimit() && (lists_.listed(id) || lists_.listUpcoming(j))) {
    return patchListed(j, path);
  }
  // The counts and lists are then out of date; they are taken anew when a
  // later job needs them.
  *path = JobPath::SCANNED;
  const uint64_t hits = patchByScanning(data_, size_, jobs_[j]);
  lists_.forget();
  return hits;
}

// Whether job j's candidates are worth sharing with the crew: enough of
// them, its rewrites never making its own pattern further on (so that each
// stays where its candidate is), and, before the crew is started, enough
// rewriting done already to pay for starting it. Once it is, the policy
// says which way each job goes, and which are weighed (*weighed).
template <typename Pos>
bool Patcher<Pos>::shareTurn(size_t j, const std::vector<Pos>& todo, bool* weighed) {
  if (todo.size() < sharedFrom_ || set_.selfAhead(j) || layout_.count() <= 1) return false;
  if (!shared_) {
    if (crewTried_ || visited_ < CREW_AFTER * (sharedFrom_ - 1)) return false;
    crewTried_ = true;
    // Only a help: without memory for it the jobs are done alone.
    try {
      shared_.reset(new SharedRewrites<Pos>(this));
    } catch (const std::bad_alloc&) {
      shared_.reset();
      return false;
    }
  }
  if (shared_->workers() == 0) return false;
  const SharePolicy::Turn turn = policy_.next();
  *weighed = turn.weigh;
  if (turn.rest) shared_->rest();
  return turn.share;
}

template class Patcher<uint32_t>;
template class Patcher<uint64_t>;

void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   const PatchOptions& options, std::vector<uint64_t>* hits) {
  if (jobs.empty()) {
    if (options.stats()) *options.stats() = PatchStats();
    return;
  }
  // Positions in four bytes where the image is under 4 GiB.
  if (size <= UINT32_MAX) {
    Patcher<uint32_t>(data, size, jobs, options).run(hits);
  } else {
    Patcher<uint64_t>(data, size, jobs, options).run(hits);
  }
}
