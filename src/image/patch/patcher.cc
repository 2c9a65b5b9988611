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
  // Only a help: without memory for it the jobs fetch their own.
  try {
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (set_.change(j).first >= 0) moving_.push_back(j);
    }
  } catch (const std::bad_alloc&) {
    std::vector<size_t>().swap(moving_);
  }
  for (size_t j = 0; j < jobs_.size(); ++j) {
    lookAhead(j);
    JobPath path = JobPath::ABSENT;
    hits->push_back(patch(j, &path));
    if (stats_) stats_->paths.push_back(path);
  }
  if (stats_) {
    stats_->censusAdopted = lists_.censusAdopted();
    stats_->listings = lists_.listings();
  }
}

// Most jobs that rewrite have a candidate or two, each apt to miss the
// cache wherever it lies in the image, and a job's own candidates are
// known only as it begins: so the candidates of the jobs a few rewriting
// jobs on are asked for in stages, each once what it needs has come:
// where their lists are, their lists, then the image's bytes around them and the counts their
// rewrites change, then the word filter's blocks those bytes and the
// rewrites name.
template <typename Pos>
void Patcher<Pos>::lookAhead(size_t j) {
  if (nextMoving_ >= moving_.size() || moving_[nextMoving_] != j) return;
  const size_t m = nextMoving_++;
  if (lists_.stale()) return;
  auto at = [&](size_t ahead) -> size_t {
    return m + ahead < moving_.size() ? moving_[m + ahead] : jobs_.size();
  };
  const size_t entry = at(LOOK_AHEAD_JOBS * 3);
  if (entry < jobs_.size()) lists_.prefetchEntry(set_.jobId(entry));
  const size_t listing = at(LOOK_AHEAD_JOBS * 2);
  if (listing < jobs_.size()) lists_.prefetchCandidates(set_.jobId(listing));
  size_t n = 0;
  const size_t bytes = at(LOOK_AHEAD_JOBS);
  if (bytes < jobs_.size()) {
    const size_t id = set_.jobId(bytes);
    const int replacement = set_.replacementId(bytes);
    const Pos* first = lists_.firstCandidates(id, &n);
    for (size_t k = 0; k < std::min(n, LOOK_AHEAD_CANDIDATES); ++k) {
      prefetchAround(first[k]);
      lists_.prefetchCount(id, first[k]);
      if (replacement >= 0) lists_.prefetchCount(static_cast<size_t>(replacement), first[k]);
    }
  }
  const size_t words = at(LOOK_AHEAD_JOBS / 2);
  if (words < jobs_.size() && set_.farFilters()) {
    const Pos* first = lists_.firstCandidates(set_.jobId(words), &n);
    for (size_t k = 0; k < std::min(n, LOOK_AHEAD_CANDIDATES); ++k) prefetchWords(words, first[k]);
  }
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
