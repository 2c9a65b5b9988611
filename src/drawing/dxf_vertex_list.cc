/*
 * Turns a DXF drawing, from a file or from memory, into a list of distinct vertices. DrawingScan
 * does the scanning; its points end up in takePoint, which looks for a near vertex itself, or in
 * takeKnown, which is told the answer. New points go through append into three vectors that share
 * one index. The map exact_ and the grid are two ways to find a held vertex, and gridStale_
 * records that the grid lacks some of them. A negative count_ is a result code, not a length.
 */
#include "drawing/dxf_vertex_list.h"

#include <cerrno>
#include <cmath>
#include <new>

#include "drawing/drawing_scan.h"
#include "drawing/listing.h"
#include "io/file_io.h"

DxfVertexList::DxfVertexList(const std::string& baseName, double tolerance, bool entitiesOnly,
                             bool anySize)
    : count_(0),
      fileName_(baseName + ".dxf"),
      tolerance_(tolerance),
      entitiesOnly_(entitiesOnly),
      anySize_(anySize),
      grid_(std::isnan(tolerance) ? 0.0 : tolerance) {
  if (tolerance == 0.0) exact_.reset(new std::unordered_map<ExactKey, int, ExactKeyHash>());
  if (!anySize_) {
    vertices_.reserve(MAX_ENTRIES);
    lines_.reserve(MAX_ENTRIES);
    points_.reserve(MAX_ENTRIES);
  }
}

int DxfVertexList::read(FileSystem* fs) {
  FileSystem* real = orReal(fs);
  Handle file = NO_HANDLE;
  int e = real->open(fileName_, &file);
  FileInfo info;
  // Asked of the open handle, not the name, so the kind and size belong to the very file that is
  // read.
  if (e == 0) e = real->statOpen(file, &info);
  if (e == 0 && info.kind != FileInfo::REGULAR) {
    e = info.kind == FileInfo::FOLDER ? EISDIR : IO_NOT_REGULAR;
  }
  if (e != 0) {
    if (file != NO_HANDLE) real->close(file);
    systemError_ = e;
    return DXF_CANNOT_OPEN;
  }
  int rc;
  try {
    // With a file system passed in, all the work stays on the caller's thread.
    DrawingScan scan(this, fs ? 0 : threads_);
    rc = scan.fromFile(real, file, info.size);
  } catch (const std::bad_alloc&) {
    rc = count_ = DXF_NO_MEMORY;
  }
  real->close(file);
  return rc;
}

int DxfVertexList::parse(const char* data, size_t size) {
  // The scan overwrites line ends, so it gets a copy and the caller's bytes stay as they were.
  return parseText(std::string(data, size));
}

int DxfVertexList::parseText(std::string text) {
  try {
    DrawingScan scan(this, threads_);
    return scan.fromText(&text);
  } catch (const std::bad_alloc&) {
    return count_ = DXF_NO_MEMORY;
  }
}

bool DxfVertexList::takePoint(const Vertex3& v, int line) {
  ExactKey key{};
  // A point without a key ends the map for good; its vertices were never put on the grid, so the
  // grid is rebuilt before the search below.
  if (exact_ && !ExactKey::of(v, &key)) {
    exact_.reset();
    rebuildGrid();
  }
  int near;
  if (exact_) {
    const auto it = exact_->find(key);
    near = it == exact_->end() ? -1 : it->second;
  } else {
    near = nearVertex(v);
  }
  // Dropped points use up a number too: if the second of three points is dropped, points_ holds 0
  // and 2.
  const int point = pointsSeen_++;
  if (near >= 0) {
    if (dropped_) dropped_->push_back(DroppedPoint{v, point, line, near});
    return true;
  }
  if (exact_) {
    // Must come before append, which raises count_ or replaces it with DXF_FULL; here it is still
    // the new vertex's index.
    exact_->emplace(key, count_);
    gridStale_ = true;
  } else {
    grid_.add(v, count_);
  }
  return append(v, line, point);
}

bool DxfVertexList::takeKnown(const Vertex3& v, int line, bool isNew) {
  // The map is not updated on this path, so it is given up rather than left incomplete.
  exact_.reset();
  const int point = pointsSeen_++;
  if (!isNew) return true;
  gridStale_ = true;
  return append(v, line, point);
}

bool DxfVertexList::append(const Vertex3& v, int line, int point) {
  vertices_.push_back(v);
  lines_.push_back(line);
  points_.push_back(point);
  ++count_;
  if (!anySize_ && count_ == MAX_ENTRIES) {
    failureLine_ = line;
    count_ = DXF_FULL;
    return false;
  }
  return true;
}

void DxfVertexList::rebuildGrid() {
  if (!gridStale_) return;
  grid_ = VertexGrid(std::isnan(tolerance_) ? 0.0 : tolerance_);
  for (int k = 0; k < count_; ++k) grid_.add(vertices_[static_cast<size_t>(k)], k);
  gridStale_ = false;
}

bool DxfVertexList::within(const Vertex3& held, const Vertex3& v) const {
  // Written as "none is greater" so that a difference equal to the
  // tolerance counts as within it, and NaN as the plain comparison takes it.
  return !(std::fabs(held.x - v.x) > tolerance_) && !(std::fabs(held.y - v.y) > tolerance_) &&
         !(std::fabs(held.z - v.z) > tolerance_);
}

bool DxfVertexList::isNewVertex(double x, double y, double z) const {
  return nearVertex(Vertex3{x, y, z}) < 0;
}

int DxfVertexList::nearVertex(const Vertex3& v) const {
  ExactKey key{};
  // While the map is in use, a v without a key reaches the plain scan below, as gridStale_ is set
  // once a vertex is held.
  if (exact_ && ExactKey::of(v, &key)) {
    const auto it = exact_->find(key);
    return it == exact_->end() ? -1 : it->second;
  }
  // With a NaN tolerance every vertex is within it: the grid cannot say so.
  // After a read that held vertices without it, a plain scan does.
  if (!std::isnan(tolerance_) && !gridStale_) {
    int near = -1;
    auto isWithin = [&](int k) { return within(vertices_[static_cast<size_t>(k)], v); };
    if (grid_.firstNear(v, vertices_.data(), isWithin, &near)) return near;
  }
  for (int k = 0; k < count_; ++k) {
    if (within(vertices_[static_cast<size_t>(k)], v)) return k;
  }
  return -1;
}

void DxfVertexList::printList(FILE* out) const {
  fprintf(out, "\n=== DXF file : %s ===\n", fileName_.c_str());
  Listing listing(out);
  // After a failure left in count_, the loop does not run and only the heading is printed.
  for (int k = 0; k < count_; ++k) {
    const Vertex3& v = vertices_[static_cast<size_t>(k)];
    listing.number(k);
    listing.text(" : ");
    listing.coordinates(v.x, v.y, v.z);
    listing.endLine();
  }
}
