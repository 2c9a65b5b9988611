// A DXF drawing read as an ordered list of distinct vertices.
#ifndef VXMEND_DRAWING_DXF_VERTEX_LIST_H_
#define VXMEND_DRAWING_DXF_VERTEX_LIST_H_

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "drawing/first_seen.h"
#include "drawing/vertex_grid.h"
#include "io/file_system.h"
#include "vxmend.h"

// The drawing is read as a plain sequence of group-code/value line pairs,
// without regard to sections or entities. Codes 10-12 set X, 20-22 set Y and
// 30-32 set Z; every Z closes a vertex with the latest X and Y. A vertex
// within the tolerance of one already held, on all three axes, is dropped.
// Coordinates are held in the scaled unit. With entitiesOnly, only the pairs
// of the ENTITIES section count (from 0/SECTION followed by 2/ENTITIES up to
// the next 0/ENDSEC): the header's variables and the blocks of a drawing
// saved by a CAD program are not the model.
// A point of the drawing that was not added, for lying within the tolerance
// of a vertex already held.
struct DroppedPoint {
  Vertex3 at;
  int point;  // its number among the drawing's points (every Z), from 0
  int line;   // the line where it began
  int near;   // the index of the vertex held that it lay within the tolerance of
};

// A coordinate's value line whose number is followed by more than blanks:
// the number is taken and the rest ignored, as %lf reads it.
struct PartialNumber {
  int line;          // the value line, from 1
  int code;          // its group code
  std::string text;  // the line, its first MAX_BAD_TEXT characters
  size_t used;       // the characters the number took, blanks before it included
};

// The partial numbers of one drawing: the first MAX_KEPT, and how many in all.
struct PartialNumbers {
  static constexpr size_t MAX_KEPT = 20;
  std::vector<PartialNumber> first;
  int total = 0;
};

class DxfVertexList {
 public:
  // Result codes of read() and parse().
  enum {
    DXF_CANNOT_OPEN = -1,  // the drawing cannot be opened; count unchanged
    DXF_FULL = -2,         // MAX_ENTRIES distinct vertices reached (never with anySize)
    DXF_BAD_VALUE = -3,    // a coordinate's value line holds no number
    DXF_BINARY = -4,       // the drawing is in the binary DXF form
    DXF_NO_MEMORY = -5,    // no room for the drawing or its vertices (given by the run)
  };

  // The drawing is baseName + ".dxf"; tolerance is in the scaled unit.
  // With anySize the list grows as the drawing needs (option -m), and
  // running out of memory gives DXF_NO_MEMORY; without it the list holds
  // MAX_ENTRIES - 1 vertices at most.
  DxfVertexList(const std::string& baseName, double tolerance, bool entitiesOnly = false,
                bool anySize = false);

  // Reads the drawing and appends its distinct vertices. Returns the count
  // (0 or more) or a negative code; after any code but DXF_CANNOT_OPEN the
  // code is also left in count and the list is unusable. fs is the file
  // system to read through; null is the real one.
  int read(FileSystem* fs = nullptr);
  // Why the drawing could not be opened (DXF_CANNOT_OPEN): the system's reason.
  int systemError() const { return systemError_; }

  // The work of read() on a drawing already in memory.
  int parse(const char* data, size_t size);
  // The same on a drawing read by the caller, whose text it takes over.
  int parseText(std::string text);

  // The stretches of a drawing are scanned on this many threads beside the
  // caller's (0: all on the caller's), by default on as many as pays; a
  // stretch is the lines that begin in a block of blockBytes (0: the size
  // that pays). For tests, to place the stretches' bounds anywhere.
  void setThreads(int threads, size_t blockBytes = 0) {
    threads_ = threads;
    blockBytes_ = blockBytes;
  }

  // True when no vertex held lies within the tolerance on all three axes
  // (a difference equal to the tolerance is within it).
  bool isNewVertex(double x, double y, double z) const;

  // From the next read on, every point dropped is appended to *out, in the
  // drawing's order; null stops it.
  void keepDropped(std::vector<DroppedPoint>* out) { dropped_ = out; }

  // From the next read on, every coordinate read only in part is counted in
  // *out, the first ones kept; null stops it.
  void keepPartial(PartialNumbers* out) { partial_ = out; }

  // Writes the heading and one line per vertex to out.
  void printList(FILE* out) const;

  int count() const { return count_; }
  const Vertex3& vertex(int k) const { return vertices_[k]; }
  const std::string& fileName() const { return fileName_; }

  // Where vertex k came from: the line of its first coordinate pair (from
  // 1), and its number among the drawing's points (every Z, dropped ones
  // included, from 0). Two drawings that pair up give their vertices the
  // same numbers.
  int vertexLine(int k) const { return lines_[k]; }
  int vertexPoint(int k) const { return points_[k]; }

  // After DXF_FULL, the line where the vertex that filled the list began;
  // after DXF_BAD_VALUE, the value line, with its group code and (the first
  // MAX_BAD_TEXT characters of) its text.
  int failureLine() const { return failureLine_; }
  int badCode() const { return badCode_; }
  const std::string& badText() const { return badText_; }
  static constexpr size_t MAX_BAD_TEXT = 60;

 private:
  friend class DrawingScan;
  friend class PointTaking;
  // The index of a vertex held within the tolerance of v, or -1.
  int nearVertex(const Vertex3& v) const;
  // Takes one point of the drawing: held, or dropped as near one held.
  // Returns false when the list is then full.
  bool takePoint(const Vertex3& v, int line);
  // Holds a point known to be new, or counts one known to be dropped, the
  // grid left behind (gridStale_). Returns false when the list is then full.
  bool takeKnown(const Vertex3& v, int line, bool isNew);
  // Adds a new vertex (point: its number among the drawing's points) at the
  // end of the list; false when the list is then full.
  bool append(const Vertex3& v, int line, int point);
  // Puts every vertex held on the grid again.
  void rebuildGrid();

  std::vector<Vertex3> vertices_;
  std::vector<int> lines_;
  std::vector<int> points_;
  int count_;
  bool within(const Vertex3& held, const Vertex3& v) const;

  int failureLine_ = 0;
  int badCode_ = 0;
  std::string badText_;
  std::vector<DroppedPoint>* dropped_ = nullptr;
  PartialNumbers* partial_ = nullptr;
  int systemError_ = 0;
  int pointsSeen_ = 0;
  int threads_ = -1;
  size_t blockBytes_ = 0;

  std::string fileName_;
  double tolerance_;
  bool entitiesOnly_;
  bool anySize_;
  VertexGrid grid_;         // the vertices held, to find those near a new one
  bool gridStale_ = false;  // vertices were held without it
  // With a zero range, the vertices held by their exact coordinates: a
  // point is then within the range of its own vertex only, whatever the
  // drawing holds near it. Given up (null) once a NaN comes, which lies
  // within the range of every vertex on its axis, or the threads take the
  // points; the grid then takes over.
  std::unique_ptr<std::unordered_map<ExactKey, int, ExactKeyHash>> exact_;
};

#endif  // VXMEND_DRAWING_DXF_VERTEX_LIST_H_
