#include "modelinfo/model_info_table.h"

#include <cmath>
#include <utility>

#include "geometry/dxf_vertex_list.h"
#include "geometry/vertex_grid.h"
#include "io/file_io.h"
#include "io/print_number.h"
#include "io/scan_number.h"
#include "io/text_lines.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field of plain hexadecimal digits, as written files hold them, read as
// "%llx" reads it but without the cost of sscanf, which is most of the time
// spent on a line. A sign, a 0x prefix or more than 15 digits is left to
// sscanf: returns false.
bool plainHex(const char* p, unsigned long long* h, int* used) {
  const char* s = p;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return false;
  unsigned long long v = 0;
  int n = 0;
  for (int d; (d = hexDigit(s[n])) >= 0; ++n) {
    if (n == 15) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  if (n == 0) return false;
  *h = v;
  *used = static_cast<int>(s - p) + n;
  return true;
}

// Converts one line into *r, field by field as one sscanf of
// "%llx%lf%llx%lf%llx%lf%llx" would. The hexadecimal fields are read 64 bits
// wide so that a value beyond 32 bits is seen, whatever the C library's "%x"
// would do with it (keep the low bits or saturate); such a field does not
// convert. "%llx" reads alike with glibc and MinGW, even past 64 bits (both
// saturate); the coordinates go through scanReal, as MinGW's "%lf" differs.
void parseRecord(const char* line, ModelInfoRecord* r) {
  unsigned long long hex[4] = {0, 0, 0, 0};  // offset, word 0, word 1, word 2
  double xyz[3] = {0.0, 0.0, 0.0};
  const char* p = line;
  int fields = 0;
  for (; fields < 7; ++fields) {
    if (fields % 2 == 0) {
      int used = 0;
      unsigned long long& h = hex[fields / 2];
      if (!plainHex(p, &h, &used) && sscanf(p, "%llx%n", &h, &used) != 1) break;
      // A negative field wraps around 64 bits, and may land on a small
      // value ("-FFFFFFFFFFFFFFFF" reads 1): it does not fit either.
      const char* sign = p;
      while (*sign == ' ' || (*sign >= '\t' && *sign <= '\r')) ++sign;
      if (*sign == '-' && h != 0) h = ~0ull;
      p += used;
    } else {
      size_t used = 0;
      if (!scanReal(p, &xyz[fields / 2], &used)) break;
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

ModelInfoTable::ModelInfoTable(const std::string& baseName)
    : count_(0), fileName_(baseName + ".lst") {
  for (ModelInfoRecord& r : records_) r = ModelInfoRecord{0, {0, 0, 0}, 0.0, 0.0, 0.0, -1, false};
}

int ModelInfoTable::read() {
  std::string text;
  if (readTextFile(fileName_.c_str(), &text) != IO_OK) return INFO_CANNOT_OPEN;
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
    parseRecord(line, &records_[count_]);
    ++count_;
    if (count_ == MAX_ENTRIES) {
      count_ = INFO_FULL;
      break;
    }
  }
  return count_;
}

int ModelInfoTable::matchVertices(const DxfVertexList& original) {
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
    if (!found) result = -1;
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
