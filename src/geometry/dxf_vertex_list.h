// A DXF drawing read as an ordered list of distinct vertices.
#ifndef VXMEND_GEOMETRY_DXF_VERTEX_LIST_H_
#define VXMEND_GEOMETRY_DXF_VERTEX_LIST_H_

#include <cstddef>
#include <cstdio>
#include <string>

#include "geometry/vertex_grid.h"
#include "vxmend.h"

// The drawing is read as a plain sequence of group-code/value line pairs,
// without regard to sections or entities. Codes 10-12 set X, 20-22 set Y and
// 30-32 set Z; every Z closes a vertex with the latest X and Y. A vertex
// within the tolerance of one already held, on all three axes, is dropped.
// Coordinates are held in the scaled unit. With entitiesOnly, only the pairs
// of the ENTITIES section count (from 0/SECTION followed by 2/ENTITIES up to
// the next 0/ENDSEC): the header's variables and the blocks of a drawing
// saved by a CAD program are not the model.
class DxfVertexList {
 public:
  // Result codes of read() and parse().
  enum {
    DXF_CANNOT_OPEN = -1,  // the drawing cannot be opened; count unchanged
    DXF_FULL = -2,         // MAX_ENTRIES distinct vertices reached
    DXF_BAD_VALUE = -3,    // a coordinate's value line holds no number
    DXF_BINARY = -4,       // the drawing is in the binary DXF form
    DXF_NO_MEMORY = -5,    // no room for the drawing or its vertices (given by the run)
  };

  // The drawing is baseName + ".dxf"; tolerance is in the scaled unit.
  DxfVertexList(const std::string& baseName, double tolerance, bool entitiesOnly = false);

  // Reads the drawing and appends its distinct vertices. Returns the count
  // (0 or more) or a negative code; after any code but DXF_CANNOT_OPEN the
  // code is also left in count and the list is unusable.
  int read();

  // The work of read() on a drawing already in memory.
  int parse(const char* data, size_t size);

  // True when no vertex held lies within the tolerance on all three axes
  // (a difference equal to the tolerance is within it).
  bool isNewVertex(double x, double y, double z) const;

  // Writes the heading and one line per vertex to out.
  void printList(FILE* out) const;

  int count() const { return count_; }
  const Vertex3& vertex(int k) const { return vertices_[k]; }
  const std::string& fileName() const { return fileName_; }

 private:
  int parseText(std::string text);

  Vertex3 vertices_[MAX_ENTRIES];
  int count_;
  bool within(const Vertex3& held, const Vertex3& v) const;

  std::string fileName_;
  double tolerance_;
  bool entitiesOnly_;
  VertexGrid grid_;  // the vertices held, to find those near a new one
};

#endif  // VXMEND_GEOMETRY_DXF_VERTEX_LIST_H_
