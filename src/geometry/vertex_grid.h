// A spatial hash of vertices, so that a search for the vertices near a point
// looks at a few cells instead of every vertex.
#ifndef VXMEND_GEOMETRY_VERTEX_GRID_H_
#define VXMEND_GEOMETRY_VERTEX_GRID_H_

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vxmend.h"

class VertexGrid {
 public:
  // reach: the largest difference on an axis for which two vertices may
  // count as near; it must not be NaN.
  explicit VertexGrid(double reach) : cell_(reach > MIN_CELL / 2 ? 2 * reach : MIN_CELL) {}

  void add(const Vertex3& v, int id) {
    Key k;
    if (keyOf(v, &k)) {
      cells_[k].push_back(id);
    } else {
      loose_.push_back(id);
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
    // Within reach, a coordinate is at most half a cell away, so its cell
    // index differs by at most one. The vertex's own cell comes first: an
    // exact repeat, the common case, is found there.
    if (visitCell(k, visit)) return true;
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dz = -1; dz <= 1; ++dz) {
          if ((dx || dy || dz) && visitCell(Key{k.x + dx, k.y + dy, k.z + dz}, visit)) return true;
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
  // the half cell that the neighbour search allows for.
  static constexpr double MAX_INDEX = 1099511627776.0;

  struct Key {
    int64_t x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = static_cast<uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
      h ^= static_cast<uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
      h ^= static_cast<uint64_t>(k.z) * 0x165667B19E3779F9ull + (h >> 31);
      return static_cast<size_t>(h ^ (h >> 32));
    }
  };

  template <typename Visit>
  bool visitCell(const Key& k, Visit& visit) const {
    auto it = cells_.find(k);
    if (it == cells_.end()) return false;
    for (int id : it->second) {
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

  bool keyOf(const Vertex3& v, Key* k) const {
    return indexOf(v.x, &k->x) && indexOf(v.y, &k->y) && indexOf(v.z, &k->z);
  }

  double cell_;
  std::unordered_map<Key, std::vector<int>, KeyHash> cells_;
  std::vector<int> loose_;  // ids of vertices off the grid, near every point
};

#endif  // VXMEND_GEOMETRY_VERTEX_GRID_H_
