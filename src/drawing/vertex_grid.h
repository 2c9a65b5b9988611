// A spatial hash of vertices, so that a search for the vertices near a point
// looks at a few cells instead of every vertex.
#ifndef VXMEND_DRAWING_VERTEX_GRID_H_
#define VXMEND_DRAWING_VERTEX_GRID_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vxmend.h"

// The invariant that makes visitNear complete. A vertex on the grid lies in
// the cell floor(c / cell) on each axis c; a vertex with a non-finite
// coordinate, or one more than MAX_INDEX cells out, is loose instead and is
// visited for every point. Take a point q and a vertex v whose coordinates
// differ, as computed in double, by no more than reach on every axis. The
// exact difference is then at most the margin, twice the reach, so v.c lies
// in [q.c - margin, q.c + margin]; division by the cell and floor are both
// monotone, so v's cell index lies between the indices of those two bounds.
// The cell is at least four margins wide, so those bounds fall at most one
// cell either side of q's own: the 3 x 3 x 3 cells around q's, with the
// loose vertices, hold every vertex within reach, and the clamp to them in
// rangeOf loses nothing, since a bound lies at most a quarter cell outside
// q's own cell. Cell indices stay below 2^40, where the rounding of c / cell
// is far smaller than that slack.
class VertexGrid {
 public:
  // reach: the largest difference on an axis for which two vertices may
  // count as near; it must not be NaN.
  explicit VertexGrid(double reach)
      : margin_(reach > 0 ? 2 * reach : 0.0),
        cell_(margin_ > MIN_CELL / 4 ? 4 * margin_ : MIN_CELL) {}

  // Ids are small non-negative numbers, given in ascending order.
  void add(const Vertex3& v, int id) {
    Key k;
    if (!keyOf(v, &k)) {
      loose_.push_back(id);
      return;
    }
    const size_t index = static_cast<size_t>(id);
    if (next_.size() <= index) next_.resize(index + 1, -1);
    next_[index] = -1;
    if (2 * (used_ + 1) > slots_.size()) grow();
    Cell& c = slots_[slotOf(k)];
    if (c.first < 0) {
      c = Cell{k, id, id};
      ++used_;
    } else {
      next_[static_cast<size_t>(c.last)] = id;
      c.last = id;
    }
  }

  // Calls visit(id) for every id added within reach of q on all three axes,
  // and for some others, until visit returns true. Returns false, visiting
  // nothing, when q is off the grid (a non-finite or far coordinate): the
  // caller must then look at every vertex itself.
  template <typename Visit>
  bool visitNear(const Vertex3& q, Visit visit) const {
    Key k;
    if (!keyOf(q, &k)) return false;
    for (int id : loose_) {
      if (visit(id)) return true;
    }
    // The vertex's own cell comes first: an exact repeat, the common case,
    // is found there.
    if (visitCell(k, visit)) return true;
    Key lo, hi;
    rangeOf(q.x, k.x, &lo.x, &hi.x);
    rangeOf(q.y, k.y, &lo.y, &hi.y);
    rangeOf(q.z, k.z, &lo.z, &hi.z);
    for (int64_t x = lo.x; x <= hi.x; ++x) {
      for (int64_t y = lo.y; y <= hi.y; ++y) {
        for (int64_t z = lo.z; z <= hi.z; ++z) {
          Key n{x, y, z};
          if (!(n == k) && visitCell(n, visit)) return true;
        }
      }
    }
    return true;
  }

 private:
  // Cells are never smaller than this, so that ordinary coordinates stay
  // far inside the range where cell indices are exact.
  static constexpr double MIN_CELL = 1e-6;
  // Quotients up to 2^40 keep the rounding of coordinate / cell far below
  // the slack that the neighbour search allows for.
  static constexpr double MAX_INDEX = 1099511627776.0;

  struct Key {
    int64_t x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
  };
  // A cell that holds vertices, in an open-addressing table: its ids are
  // first, next_[first], ... up to last, in the order they were added.
  struct Cell {
    Key key;
    int first;  // -1: the slot is free
    int last;
  };

  static size_t hashOf(const Key& k) {
    uint64_t h = static_cast<uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
    h ^= static_cast<uint64_t>(k.z) * 0x165667B19E3779F9ull + (h >> 31);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h ^ (h >> 32));
  }

  // The slot that holds k, or the free one where it would go.
  size_t slotOf(const Key& k) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = hashOf(k) & mask;; s = (s + 1) & mask) {
      const Cell& c = slots_[s];
      if (c.first < 0 || c.key == k) return s;
    }
  }

  // Twice the slots, at least 64; kept at most half full, so probes stay short.
  void grow() {
    std::vector<Cell> old(std::max<size_t>(64, 2 * slots_.size()), Cell{Key{0, 0, 0}, -1, -1});
    old.swap(slots_);
    for (const Cell& c : old) {
      if (c.first >= 0) slots_[slotOf(c.key)] = c;
    }
  }

  template <typename Visit>
  bool visitCell(const Key& k, Visit& visit) const {
    if (used_ == 0) return false;
    const Cell& c = slots_[slotOf(k)];
    for (int id = c.first; id >= 0; id = next_[static_cast<size_t>(id)]) {
      if (visit(id)) return true;
    }
    return false;
  }

  bool indexOf(double c, int64_t* index) const {
    double q = std::floor(c / cell_);
    if (!(std::fabs(q) < MAX_INDEX)) return false;  // NaN and infinities too
    *index = static_cast<int64_t>(q);
    return true;
  }

  // The cells on one axis that may hold a coordinate within reach of c,
  // whose cell is k: those of c - margin to c + margin, never more than the
  // neighbours either side (the class comment says why), and the neighbours
  // where a bound falls off the grid.
  void rangeOf(double c, int64_t k, int64_t* lo, int64_t* hi) const {
    if (!indexOf(c - margin_, lo)) *lo = k - 1;
    if (!indexOf(c + margin_, hi)) *hi = k + 1;
    *lo = std::max(*lo, k - 1);
    *hi = std::min(*hi, k + 1);
  }

  bool keyOf(const Vertex3& v, Key* k) const {
    return indexOf(v.x, &k->x) && indexOf(v.y, &k->y) && indexOf(v.z, &k->z);
  }

  double margin_;  // twice the reach, at least 0
  double cell_;
  std::vector<Cell> slots_;  // a power of two of them, or none before the first add
  size_t used_ = 0;          // slots that hold a cell
  std::vector<int> next_;    // by id: the next id of its cell, -1 after the last
  std::vector<int> loose_;   // ids of vertices off the grid, near every point
};

#endif  // VXMEND_DRAWING_VERTEX_GRID_H_
