// A spatial hash of vertices, so that a search for the vertices near a point
// looks at a few cells instead of every vertex, whatever the coordinates.
#ifndef VXMEND_DRAWING_VERTEX_GRID_H_
#define VXMEND_DRAWING_VERTEX_GRID_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/large_pages.h"
#include "vxmend.h"

// Why visitNear is complete. Cells are eight reaches wide. On each axis a
// coordinate c has the quotient Q = c / cell, rounded (monotone in c). Where
// |Q| < 2^62 the coordinate lies in the cell floor(Q); beyond, or infinite,
// it is keyed by its own value: there the doubles next to c lie more than a
// thousand reaches away, so only an equal coordinate is within reach. Take a
// point q and a vertex v whose coordinates differ, as computed in double,
// by no more than reach on an axis: the exact difference is at most the
// margin, twice the reach, so v.c lies between fl(q.c - margin) and
// fl(q.c + margin), which lie at most four reaches, half a cell, from q.c.
// Rounded to Q, those bounds stay within one key of q's own (where Q's
// doubles are an integer or more apart, within one double of it), so the
// cells around q's, at most three on each axis, hold every vertex within
// reach. A vertex with a NaN is loose, visited for every point.
//
// The cells stay bounded for vertices that are pairwise farther apart than
// the reach (the distinct vertices of a drawing): at most nine on each axis
// of a cell. With a zero range a coordinate is keyed by its value; with a
// negative one no finite coordinate is within reach of any, so a vertex
// with one is kept on no cell. A reach too large for a finite cell puts
// every finite vertex in one cell, and the infinite ones loose.
//
// firstNear names the vertex the drawing's de-duplication has always
// named: the loose ones first, then those of the point's named cell (as
// wide as a cell, but never below MIN_CELL), then those of the named cells
// around it, each in the order added; for a point off that grid, the first
// of all.
class VertexGrid {
 public:
  // reach: the largest difference on an axis for which two vertices may
  // count as near; it must not be NaN.
  explicit VertexGrid(double reach)
      : reach_(reach),
        margin_(reach > 0 ? 2 * reach : 0.0),
        cell_(8 * reach),
        named_(margin_ > MIN_CELL / 4 ? 4 * margin_ : MIN_CELL) {
    oneCell_ = !(std::isfinite(named_) && std::isfinite(margin_));
    sameCells_ = oneCell_ || named_ == cell_;
  }

  // Ids are small non-negative numbers, given in ascending order.
  void add(const Vertex3& v, int id) {
    Key k;
    const int kind = keyOf(v, &k);
    if (kind == NONE) return;
    if (kind == LOOSE) {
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

  // Room for the ids below ids in up to that many cells, taken at once: a
  // grid that grows as it is filled copies its cells each time.
  void reserve(size_t ids) {
    if (next_.size() < ids) next_.resize(ids, -1);
    size_t n = std::max<size_t>(64, slots_.size());
    while (n < 2 * (ids + 1)) n *= 2;
    if (n > slots_.size()) rehash(n);
  }

  // Calls visit(id) for every id added within reach of q on all three axes,
  // and for some others, until visit returns true. Returns false, visiting
  // nothing, when q has a NaN (or, with one cell, is not finite): the
  // caller must then look at every vertex itself.
  template <typename Visit>
  bool visitNear(const Vertex3& q, Visit visit) const {
    Key k;
    const int kind = keyOf(q, &k);
    if (kind == LOOSE) return false;
    for (int id : loose_) {
      if (visit(id)) return true;
    }
    if (kind == NONE) return true;
    eachCellNear(q, k, [&](const Key& n) { return visitCell(n, visit); });
    return true;
  }

  // The id that the de-duplication names for q among those for which
  // within(id) holds (see the class comment), or -1, in *found; held[id]
  // is the vertex added with id. Returns false, like visitNear, when the
  // caller must look at every vertex itself, the first within being it.
  template <typename Within>
  bool firstNear(const Vertex3& q, const Vertex3* held, Within within, int* found) const {
    *found = -1;
    Key k;
    const int kind = keyOf(q, &k);
    if (kind == LOOSE) return false;
    int64_t named[3];
    const bool onNamed = namedKey(q, named);
    if (sameCells_ && onNamed && kind == ON_GRID && farFromEdge(k)) {
      // Named cells are the cells here: the first within, in their order.
      return visitNear(q, [&](int id) {
        if (!within(id)) return false;
        *found = id;
        return true;
      });
    }
    // Each vertex within, ranked by where the named cells would meet it;
    // off them, by its id alone.
    int bestRank = 0;
    visitNear(q, [&](int id) {
      if (!within(id)) return false;
      int rank = 0;
      int64_t v[3];
      if (onNamed && namedKey(held[id], v)) {
        rank = 1;
        if (!(v[0] == named[0] && v[1] == named[1] && v[2] == named[2])) {
          rank = 2 + static_cast<int>((v[0] - named[0] + 1) * 9 + (v[1] - named[1] + 1) * 3 +
                                      (v[2] - named[2] + 1));
        }
      }
      if (*found < 0 || rank < bestRank || (rank == bestRank && id < *found)) {
        *found = id;
        bestRank = rank;
      }
      return false;
    });
    return true;
  }

 private:
  // The named cells are never smaller than this.
  static constexpr double MIN_CELL = 1e-6;
  // Quotients up to 2^40 are on the named grid.
  static constexpr double MAX_NAMED = 1099511627776.0;
  // Quotients up to 2^62 key a cell; beyond, the coordinate keys itself.
  static constexpr double MAX_QUOTIENT = 4611686018427387904.0;

  enum { ON_GRID, LOOSE, NONE };

  struct Key {
    int64_t c[3];
    uint8_t exact;  // by axis (bit a): c[a] holds the coordinate's bits
    bool operator==(const Key& o) const {
      return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2] && exact == o.exact;
    }
  };
  // A cell that holds vertices, in an open-addressing table: its ids are
  // first, next_[first], ... up to last, in the order they were added.
  struct Cell {
    Key key;
    int first;  // -1: the slot is free
    int last;
  };

  static size_t hashOf(const Key& k) {
    uint64_t h = static_cast<uint64_t>(k.c[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.c[1]) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
    h ^= static_cast<uint64_t>(k.c[2]) * 0x165667B19E3779F9ull + (h >> 31);
    h ^= k.exact;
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
  void grow() { rehash(std::max<size_t>(64, 2 * slots_.size())); }

  // n slots, a power of two, the cells held put in them again.
  void rehash(size_t n) {
    std::vector<Cell, LargePageAllocator<Cell>> old(n, Cell{Key{{0, 0, 0}, 0}, -1, -1});
    old.swap(slots_);
    for (const Cell& c : old) {
      if (c.first >= 0) slots_[slotOf(c.key)] = c;
    }
  }

  // Calls f(key) for the cell of q (key k), then for the cells around it
  // that may hold a vertex within reach, until f returns true.
  template <typename F>
  void eachCellNear(const Vertex3& q, const Key& k, F f) const {
    // The vertex's own cell comes first: an exact repeat, the common case,
    // is found there.
    if (f(k)) return;
    int64_t xs[3], ys[3], zs[3];
    const int nx = around(q.x, k, 0, xs), ny = around(q.y, k, 1, ys), nz = around(q.z, k, 2, zs);
    for (int a = 0; a < nx; ++a) {
      for (int b = 0; b < ny; ++b) {
        for (int c = 0; c < nz; ++c) {
          Key n = k;
          n.c[0] = xs[a];
          n.c[1] = ys[b];
          n.c[2] = zs[c];
          if (!(n == k) && f(n)) return;
        }
      }
    }
  }

  // The chain of a cell ends at its last id, whose next is not read.
  template <typename Visit>
  bool visitCell(const Key& k, Visit& visit) const {
    if (used_ == 0) return false;
    const Cell& c = slots_[slotOf(k)];
    if (c.first < 0) return false;
    for (int id = c.first;; id = next_[static_cast<size_t>(id)]) {
      if (visit(id)) return true;
      if (id == c.last) return false;
    }
  }

  // The cell index of a finite coordinate, false where it keys itself.
  bool indexOf(double c, int64_t* index) const {
    const double q = std::floor(c / cell_);
    if (!(std::fabs(q) < MAX_QUOTIENT)) return false;
    *index = static_cast<int64_t>(q);
    return true;
  }

  int keyOf(const Vertex3& v, Key* k) const {
    const double c[3] = {v.x, v.y, v.z};
    k->exact = 0;
    bool finite = false;
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(c[a])) return LOOSE;
      if (std::isfinite(c[a])) finite = true;
    }
    if (oneCell_) {
      if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return LOOSE;
      k->c[0] = k->c[1] = k->c[2] = 0;
      return ON_GRID;
    }
    if (reach_ < 0 && finite) return NONE;
    for (int a = 0; a < 3; ++a) {
      if (reach_ > 0 && std::isfinite(c[a]) && indexOf(c[a], &k->c[a])) continue;
      const double d = c[a] == 0.0 ? 0.0 : c[a];
      memcpy(&k->c[a], &d, sizeof d);
      k->exact = static_cast<uint8_t>(k->exact | (1u << a));
    }
    return ON_GRID;
  }

  // The keys on axis a, from the lowest, of the cells that may hold a
  // coordinate within reach of c, whose key is k: the one next below and
  // the one next above where the bounds reach them.
  int around(double c, const Key& k, int a, int64_t* out) const {
    if (oneCell_ || (k.exact >> a) & 1) {
      out[0] = k.c[a];
      return 1;
    }
    const int64_t own = k.c[a];
    int64_t lo, hi;
    int n = 0;
    if (!indexOf(c - margin_, &lo) || lo < own) out[n++] = below(own);
    out[n++] = own;
    if (!indexOf(c + margin_, &hi) || hi > own) out[n++] = above(own);
    return n;
  }

  // The next cell index below (above) k: a quotient's floor, an integer,
  // is every integer up to 2^53 and beyond that every double.
  static int64_t below(int64_t k) {
    const double d = static_cast<double>(k);
    return std::fabs(d) < 9007199254740992.0 ? k - 1
                                             : static_cast<int64_t>(std::nextafter(d, -HUGE_VAL));
  }
  static int64_t above(int64_t k) {
    const double d = static_cast<double>(k);
    return std::fabs(d) < 9007199254740992.0 ? k + 1
                                             : static_cast<int64_t>(std::nextafter(d, HUGE_VAL));
  }

  // A coordinate's cell on the named grid, if it is on it.
  bool namedKey(const Vertex3& v, int64_t* k) const {
    const double c[3] = {v.x, v.y, v.z};
    for (int a = 0; a < 3; ++a) {
      const double q = std::floor(c[a] / named_);
      if (!(std::fabs(q) < MAX_NAMED)) return false;
      k[a] = static_cast<int64_t>(q);
    }
    return true;
  }

  // Cells on every axis far enough inside the named grid that the cells
  // around lie on it too.
  static bool farFromEdge(const Key& k) {
    if (k.exact) return false;
    for (int a = 0; a < 3; ++a) {
      if (!(std::fabs(static_cast<double>(k.c[a])) < MAX_NAMED - 4)) return false;
    }
    return true;
  }

  double reach_;
  double margin_;  // twice the reach, at least 0
  double cell_;    // eight reaches
  double named_;   // the named cells' width
  bool oneCell_;   // no finite cell: every finite vertex in one
  bool sameCells_;
  // A power of two of them, or none before the first add; a large grid's
  // in large pages, for its look-ups far apart.
  std::vector<Cell, LargePageAllocator<Cell>> slots_;
  size_t used_ = 0;         // slots that hold a cell
  std::vector<int> next_;   // by id: the next id of its cell, -1 after the last
  std::vector<int> loose_;  // ids of vertices with a NaN, near every point
};

#endif  // VXMEND_DRAWING_VERTEX_GRID_H_
