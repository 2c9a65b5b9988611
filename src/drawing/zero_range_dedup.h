// The de-duplication of a drawing's points with a zero range, done by the
// threads that scan its stretches. Each vertex is then within the range of
// itself alone, so a point is new exactly when no point before it has its
// coordinates: each thread enters its stretch's points with their places in
// the drawing's order, and once every stretch before has entered its own,
// tells for each of its points whether it came first. What a thread cannot
// tell (a point whose coordinates came before its stretch) the taking, in
// the drawing's order, finds out through isNew.
#ifndef VXMEND_DRAWING_ZERO_RANGE_DEDUP_H_
#define VXMEND_DRAWING_ZERO_RANGE_DEDUP_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "drawing/drawing_stretch.h"
#include "drawing/first_seen.h"

class ZeroRangeDedup {
 public:
  explicit ZeroRangeDedup(uint64_t stretches) : entered_(static_cast<size_t>(stretches), 0) {}

  // A point's place in the drawing's order: its stretch, then its place
  // there; 0 in the stretch is the pair split from the stretch before.
  static uint64_t idOf(uint64_t c, size_t i) { return (c << 32) | (static_cast<uint64_t>(i) + 1); }

  // On a stretch's thread: enters the points of stretch c, then, once every
  // stretch before it has, fills s->seen. Where that cannot be told,
  // s->fastFailed is set instead. Always marks the stretch entered, so that
  // none waits for it; returns at once after stop().
  void enter(uint64_t c, Stretch* s);

  // Wakes every thread waiting in enter.
  void stop();

  // The verdicts of isNew.
  enum Verdict { REPEAT, NEW, NO_KEY };
  // On the taking, point by point in the drawing's order: whether the point
  // v, at id, whose thread found seen, is the first of its vertex. NO_KEY
  // for a point with a NaN, which lies within the range of every vertex on
  // its axis: the taking must go on the plain way.
  Verdict isNew(const Vertex3& v, uint8_t seen, uint64_t id);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::vector<uint8_t> entered_;  // by stretch: its points entered
  uint64_t enteredUpTo_ = 0;      // stretches entered, from the first on

  FirstSeen firstSeen_;
  std::unordered_set<ExactKey, ExactKeyHash> late_;  // open points found to be the first
};

#endif  // VXMEND_DRAWING_ZERO_RANGE_DEDUP_H_
