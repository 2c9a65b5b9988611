#include "modelinfo/model_info_table.h"

#include <cmath>
#include <utility>

#include "drawing/dxf_vertex_list.h"
#include "drawing/vertex_grid.h"
#include "io/file_io.h"
#include "text/print_number.h"
#include "text/scan_number.h"
#include "text/text_lines.h"

namespace {

// Converts one line into *r, field by field as one sscanf of
// "%llx%lf%llx%lf%llx%lf%llx" would. The hexadecimal fields are read 64 bits
// wide so that a value beyond 32 bits is seen, whatever the C library's "%x"
// would do with it (keep the low bits or saturate); such a field does not
// convert, nor does a negative one (scanHex).
void parseRecord(const char* line, size_t length, ModelInfoRecord* r) {
  const char* end = line + length;
  unsigned long long hex[4] = {0, 0, 0, 0};  // offset, word 0, word 1, word 2
  double xyz[3] = {0.0, 0.0, 0.0};
  const char* p = line;
  int fields = 0;
  for (; fields < 7; ++fields) {
    if (fields % 2 == 0) {
      size_t used = 0;
      if (!scanHex(p, &hex[fields / 2], &used)) break;
      p += used;
    } else {
      size_t used = 0;
      if (!scanReal(p, static_cast<size_t>(end - p), &xyz[fields / 2], &used)) break;
      p += used;
    }
  }
  bool fits = true;
  for (unsigned long long& h : hex) {
    if (h > 0xFFFFFFFFull) {
      h = 0;
      fits = false;
    }
  }
  r->xprOffset = static_cast<uint32_t>(hex[0]);
  for (int w = 0; w < 3; ++w) r->catWords[w] = static_cast<uint32_t>(hex[w + 1]);
  r->x = xyz[0];
  r->y = xyz[1];
  r->z = xyz[2];
  r->complete = fields == 7 && fits;
}

bool matches(const ModelInfoRecord& r, const Vertex3& v) {
  return std::fabs(r.x - v.x) < MATCH_EPSILON && std::fabs(r.y - v.y) < MATCH_EPSILON &&
         std::fabs(r.z - v.z) < MATCH_EPSILON;
}

}  // namespace

ModelInfoTable::ModelInfoTable(const std::string& baseName, bool anySize)
    : count_(0), anySize_(anySize), fileName_(baseName + ".lst") {
  if (!anySize_) records_.reserve(MAX_ENTRIES);
}

int ModelInfoTable::read(FileSystem* fs) {
  std::string text;
  IoStatus read = readTextFile(fs, fileName_, &text);
  systemError_ = read.error;
  if (!read.ok()) return INFO_CANNOT_OPEN;
  return parseText(std::move(text));
}

int ModelInfoTable::parse(const char* data, size_t size) {
  return parseText(std::string(data, size));
}

int ModelInfoTable::parseText(std::string text) {
  TextLines lines(std::move(text));
  const char* line;
  size_t length;
  // Every line takes a record, blank and heading lines too, and counts
  // toward the capacity.
  while (lines.next(&line, &length)) {
    records_.push_back(ModelInfoRecord{0, {0, 0, 0}, 0.0, 0.0, 0.0, -1, false});
    parseRecord(line, length, &records_.back());
    ++count_;
    if (!anySize_ && count_ == MAX_ENTRIES) {
      count_ = INFO_FULL;
      break;
    }
  }
  return count_;
}

int ModelInfoTable::matchVertices(const DxfVertexList& original, std::vector<int>* unmatched) {
  // A record with a NaN or infinite coordinate can match nothing.
  VertexGrid grid(MATCH_EPSILON);
  for (int j = 0; j < count_; ++j) {
    const ModelInfoRecord& r = records_[j];
    if (r.complete && std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z)) {
      grid.add(Vertex3{r.x, r.y, r.z}, j);
    }
  }
  int result = 0;
  // Vertices in order, so that a record near several keeps the last.
  for (int i = 0; i < original.count(); ++i) {
    const Vertex3& v = original.vertex(i);
    bool found = false;
    auto match = [&](int j) {
      ModelInfoRecord& r = records_[j];
      if (r.complete && matches(r, v)) {
        r.vertexIndex = i;
        found = true;
      }
      return false;
    };
    if (!grid.visitNear(v, match)) {
      for (int j = 0; j < count_; ++j) match(j);
    }
    if (!found) {
      result = -1;
      if (unmatched) unmatched->push_back(i);
    }
  }
  return result;
}

void ModelInfoTable::printList(FILE* out) const {
  fprintf(out, "\n=== Model information file : %s ===\n", fileName_.c_str());
  for (int j = 0; j < count_; ++j) {
    const ModelInfoRecord& r = records_[j];
    fprintf(out, "%4d : ", j);
    printCoordinates(out, r.x, r.y, r.z);
    fprintf(out, ", %3d\n", r.vertexIndex);
  }
}
