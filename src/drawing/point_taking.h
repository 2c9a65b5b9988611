// The points of a drawing's stretches taken into its vertex list in the
// drawing's order, on one thread: what each stretch leaves in force (the
// code, the X, the Y, the point's first line) is carried into the next, its
// open points are filled in from it, and each point is held or dropped by
// the list's de-duplication, or by what the stretches' threads found with a
// zero range (ZeroRangeDedup) until a point they could not tell comes.
#ifndef VXMEND_DRAWING_POINT_TAKING_H_
#define VXMEND_DRAWING_POINT_TAKING_H_

#include <cstdint>

#include "drawing/drawing_stretch.h"
#include "drawing/dxf_chunk.h"

class DxfVertexList;
class ZeroRangeDedup;

class PointTaking {
 public:
  // dedup: the threads' verdicts with a zero range, or null for the plain way.
  PointTaking(DxfVertexList* list, ZeroRangeDedup* dedup) : list_(list), dedup_(dedup) {}

  // What the stretches taken so far leave in force for the next.
  const DxfState& state() const { return state_; }

  // Takes the points, partial numbers and failure of stretch c, scanned
  // into r; s is its stretch (its threads' verdicts), or null for the pair
  // split from the stretch before. Returns false when the read ends there,
  // the list's count then saying why.
  bool take(const DxfChunkResult& r, const Stretch* s, uint64_t c);

  // The threads' verdicts are given up for the plain way from here on.
  void goSlow();
  bool usesVerdicts() const { return dedup_ && !slow_; }

 private:
  bool takeByVerdict(const Vertex3& v, int line, uint8_t seen, uint64_t id);

  DxfVertexList* list_;
  ZeroRangeDedup* dedup_;
  bool slow_ = false;
  DxfState state_;
};

#endif  // VXMEND_DRAWING_POINT_TAKING_H_
