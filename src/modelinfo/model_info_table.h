// The model information file: where each vertex is stored in the two images.
#ifndef VXMEND_MODELINFO_MODEL_INFO_TABLE_H_
#define VXMEND_MODELINFO_MODEL_INFO_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drawing/vertex_grid.h"
#include "io/file_system.h"
#include "vxmend.h"

class DxfVertexList;

// A record matches a vertex when every coordinate differs by less than this,
// whatever tolerance the drawings were de-duplicated with.
constexpr double MATCH_EPSILON = 1e-8;

// One line of the model information file.
struct ModelInfoRecord {
  uint32_t xprOffset;    // byte offset of the vertex's three singles in the XPR image
  uint32_t catWords[3];  // the 12-byte CAT search pattern, most significant byte first
  double x, y, z;        // the vertex, in the scaled unit
  int vertexIndex;       // index in the original drawing's list; -1 when unmatched
  bool complete;         // all seven fields converted; only such a record can match
};

class ModelInfoTable {
 public:
  // Result codes of read() and parse().
  enum {
    INFO_CANNOT_OPEN = -1,  // the file cannot be opened; count unchanged
    INFO_FULL = -2,         // MAX_ENTRIES lines or more (never with anySize); unusable
  };

  // The file is baseName + ".lst". With anySize the table grows as the file
  // needs (option -m), and running out of memory throws std::bad_alloc, for
  // the run to report as the table's read failure; without it, the table
  // holds MAX_ENTRIES - 1 records at most.
  explicit ModelInfoTable(const std::string& baseName, bool anySize = false);

  // Reads one record per line. Returns the count (0 or more) or a negative
  // code; INFO_FULL is also left in count. fs is the file system to read
  // through; null is the real one.
  int read(FileSystem* fs = nullptr);
  // Why the table could not be opened (INFO_CANNOT_OPEN): the system's reason.
  int systemError() const { return systemError_; }

  // The work of read() on a file already in memory.
  int parse(const char* data, size_t size);
  // The same on a file read by the caller, whose text it takes over.
  int parseText(std::string text);

  // Gives every record that matches an original vertex that vertex's index
  // (the last matching vertex wins). Returns 0 when every vertex matched at
  // least one record, else -1. The vertices without a record are appended
  // to *unmatched, when given, in order.
  int matchVertices(const DxfVertexList& original, std::vector<int>* unmatched = nullptr);

  // Puts the records on the grid that matchVertices looks them up in, so
  // that it can be done ahead, beside other work, once the table is read.
  void prepareMatch();

  // Writes the heading and one line per record to out.
  void printList(FILE* out) const;

  int count() const { return count_; }
  const ModelInfoRecord& record(int j) const { return records_[j]; }
  const std::string& fileName() const { return fileName_; }

 private:
  int parseInParts(std::string text);

  std::vector<ModelInfoRecord> records_;
  std::shared_ptr<const VertexGrid> grid_;  // the records that can match; null until prepared
  int count_;
  bool anySize_;
  std::string fileName_;
  int systemError_ = 0;
};

#endif  // VXMEND_MODELINFO_MODEL_INFO_TABLE_H_
