// A job's candidates shared out with worker threads, in pieces far enough
// apart that their rewrites are the same in any order.
#ifndef VXMEND_IMAGE_PATCH_SHARED_REWRITE_H_
#define VXMEND_IMAGE_PATCH_SHARED_REWRITE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "image/patch/crew.h"
#include "image/patch/patch.h"

// The positions a job's rewrites made its own pattern at, ahead of the
// scan, the nearest first.
using Ahead = std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>>;

template <typename Pos>
class Patcher;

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

template <typename Pos>
class SharedRewrites {
 public:
  // Starts the crew, a worker for each stretch of the patcher's image but
  // the caller's; throws bad_alloc without memory for their room.
  explicit SharedRewrites(Patcher<Pos>* patcher);
  ~SharedRewrites();
  SharedRewrites(const SharedRewrites&) = delete;
  SharedRewrites& operator=(const SharedRewrites&) = delete;

  size_t workers() const { return crew_->size(); }
  void rest() { crew_->rest(); }

  // Job j's candidates in pieces: the first is the caller's, each other is
  // offered to a worker, and taken by the caller where no worker has taken
  // it by the time the caller comes to it, so that a worker that is late or
  // asleep holds nothing up. Pieces have as many candidates each, and begin
  // where a candidate is APART from the last, so that their rewrites are the
  // same in any order. A worker logs what its rewrites do to counts and
  // lists; the caller accounts for the logs piece after piece, which keeps
  // the counts and lists as one scan would. The job's rewrites must never
  // make its own pattern further on.
  uint64_t patch(size_t j, const std::vector<Pos>& todo, Ahead* ahead, std::vector<Pos>* behind);

 private:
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
    // those that have one, in no order. Empty where there are too many
    // patterns.
    std::vector<int64_t> counts;
    std::vector<char> marked;
    std::vector<uint32_t> touched;
  };
  // By worker: the round and piece offered to it last, as round *
  // MAX_PIECES + piece.
  struct alignas(64) Offer {
    std::atomic<uint64_t> offer{0};
  };

  void settle(size_t k, bool work);
  void serve(size_t w);
  void countInPiece(Piece* piece, size_t id, uint64_t q, int delta, bool came);
  void patchPiece(size_t k);

  // A piece's claim is its round's number twice, plus one once taken.
  static constexpr uint64_t MAX_PIECES = 64;  // pieces a round has at most, with room to spare

  Patcher<Pos>& patcher_;
  // The patcher's stretches and patterns, at hand for every rewrite's
  // counts: neither changes while it patches.
  const uint64_t* starts_;
  size_t parts_;
  size_t patterns_;
  std::unique_ptr<Piece[]> pieces_;  // by piece: the first is the caller's
  size_t pieceCount_ = 0;
  std::unique_ptr<Offer[]> assigned_;
  uint64_t round_ = 0;  // shared jobs so far
  size_t shareJob_ = 0;
  const std::vector<Pos>* shareTodo_ = nullptr;
  std::unique_ptr<Crew> crew_;  // last: its workers stop before the rest goes
};

#endif  // VXMEND_IMAGE_PATCH_SHARED_REWRITE_H_
