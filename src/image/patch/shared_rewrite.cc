#include "image/patch/shared_rewrite.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "image/patch/patcher.h"

namespace {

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

// A piece counts for itself while its counts by stretch and id take no
// more than this many slots; with more patterns it logs every change:
// counts the size of the patterns, for every piece, would take more
// memory than the lists.
const size_t MAX_PIECE_SLOTS = size_t(1) << 17;

}  // namespace

template <typename Pos>
SharedRewrites<Pos>::SharedRewrites(Patcher<Pos>* patcher)
    : patcher_(*patcher),
      starts_(patcher->layout().starts.data()),
      parts_(patcher->layout().count()),
      patterns_(patcher->set().size()) {
  const size_t patterns = patterns_;
  const uint64_t sharedFrom = std::max<uint64_t>(patcher_.sharedFrom(), 1);
  pieceCount_ = std::min<size_t>(patcher_.layout().count(), MAX_PIECES);
  pieces_.reset(new Piece[pieceCount_]);
  assigned_.reset(new Offer[pieceCount_]);
  for (size_t k = 0; k < pieceCount_; ++k) {
    Piece& piece = pieces_[k];
    piece.log.reserve(std::max<uint64_t>(LOGGED_PER_REWRITE, LOG_ROOM_PER_SHARED * sharedFrom));
    if (PIECE_STRETCHES * patterns > MAX_PIECE_SLOTS) continue;
    piece.counts.assign(PIECE_STRETCHES * patterns, 0);
    piece.marked.assign(PIECE_STRETCHES * patterns, 0);
    piece.touched.reserve(PIECE_STRETCHES * patterns);
  }
  crew_.reset(new Crew(static_cast<unsigned>(pieceCount_ - 1), [this](size_t w) { serve(w); }));
}

template <typename Pos>
SharedRewrites<Pos>::~SharedRewrites() = default;

template <typename Pos>
uint64_t SharedRewrites<Pos>::patch(size_t j, const std::vector<Pos>& todo, Ahead* ahead,
                                    std::vector<Pos>* behind) {
  const std::vector<uint64_t>& stretches = patcher_.layout().starts;
  size_t n = 1;
  pieces_[0].begin = 0;
  pieces_[0].stretch = 0;
  for (size_t k = 1; k < pieceCount_; ++k) {
    size_t b = std::max(todo.size() * k / pieceCount_, pieces_[n - 1].begin + 1);
    while (b < todo.size() && todo[b] - todo[b - 1] < APART) ++b;
    if (b >= todo.size()) break;
    pieces_[n].begin = b;
    pieces_[n++].stretch = static_cast<size_t>(
        std::upper_bound(stretches.begin(), stretches.end(), todo[b]) - stretches.begin() - 1);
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
    SharedRewrites* shared;
    size_t n;
    ~Settle() {
      for (size_t k = 1; k < n; ++k) shared->settle(k, false);
    }
  } settled{this, n};
  for (size_t k = 1; k < n; ++k) {
    assigned_[k - 1].offer.store(round * MAX_PIECES + k, std::memory_order_release);
    crew_->wake(k - 1);
  }
  Lists<Pos>& lists = patcher_.lists();
  uint64_t hits = patcher_.patchFrom(j, todo, 0, pieces_[0].end, 0, ahead, behind);
  const size_t patterns = patcher_.set().size();
  for (size_t k = 1; k < n; ++k) {
    settle(k, true);
    Piece& piece = pieces_[k];
    for (uint32_t slot : piece.touched) {
      piece.marked[slot] = 0;
      const uint64_t change = static_cast<uint64_t>(std::exchange(piece.counts[slot], 0));
      lists.addToCount(piece.stretch + slot / patterns, slot % patterns, change);
    }
    piece.touched.clear();
    for (const Logged& l : piece.log) {
      if (l.count != 0) lists.countAt(l.id, l.q, l.count);
      if (l.came) patcher_.arrived(j, l.id, l.q, l.q, ahead, behind);
    }
    hits += piece.hits;
    hits += patcher_.patchFrom(j, todo, piece.stop, piece.end, piece.from, ahead, behind);
  }
  return hits;
}

// Piece k of this round done: by the caller, if no worker has taken it yet
// (or kept from the workers, without `work`), else by the worker, waited
// for.
template <typename Pos>
void SharedRewrites<Pos>::settle(size_t k, bool work) {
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
template <typename Pos>
void SharedRewrites<Pos>::serve(size_t w) {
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
template <typename Pos>
void SharedRewrites<Pos>::countInPiece(Piece* piece, size_t id, uint64_t q, int delta, bool came) {
  const uint64_t* const stretches = starts_;
  const size_t s = piece->stretch;
  const size_t parts = parts_;
  size_t at = PIECE_STRETCHES;  // of the piece's stretches, the window's
  if (q >= stretches[s] && !piece->counts.empty()) {
    for (size_t k = 0; k < PIECE_STRETCHES && s + k < parts; ++k) {
      if (q < stretches[s + k + 1]) {
        at = k;
        break;
      }
    }
  }
  const bool here = at < PIECE_STRETCHES;
  if (here) {
    const size_t slot = at * patterns_ + id;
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
template <typename Pos>
void SharedRewrites<Pos>::patchPiece(size_t k) {
  Piece& piece = pieces_[k];
  const std::vector<Pos>& todo = *shareTodo_;
  const size_t j = shareJob_;
  const uint8_t* pattern = patcher_.job(j).pattern;
  const bool farFilters = patcher_.set().farFilters();
  piece.log.clear();
  uint64_t hits = 0;
  uint64_t from = 0;
  size_t t = piece.begin;
  patcher_.prefetchFirst(todo, t, piece.end);
  for (; t < piece.end; ++t) {
    const uint64_t p = todo[t];
    if (p < from) continue;
    if (t + PREFETCH_AHEAD < piece.end) patcher_.prefetchAround(todo[t + PREFETCH_AHEAD]);
    if (farFilters && t + PREFETCH_AHEAD / 2 < piece.end) {
      patcher_.prefetchWords(j, todo[t + PREFETCH_AHEAD / 2]);
    }
    if (!patcher_.matches(p, pattern)) {
      from = p + 1;
      continue;
    }
    // Never past the room reserved: a worker must not allocate.
    if (piece.log.capacity() - piece.log.size() < LOGGED_PER_REWRITE) break;
    patcher_.rewrite(
        j, p, [&](size_t id, uint64_t q) { countInPiece(&piece, id, q, -1, false); },
        [&](size_t id, uint64_t q) { countInPiece(&piece, id, q, 1, true); });
    ++hits;
    from = p + 1;
  }
  piece.stop = t;
  piece.from = from;
  piece.hits = hits;
}

template class SharedRewrites<uint32_t>;
template class SharedRewrites<uint64_t>;
