#include "drawing/dxf_vertex_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "io/file_io.h"
#include "text/print_number.h"
#include "text/scan_number.h"
#include "text/text_lines.h"

namespace {

// A binary drawing starts with this sentinel, its terminating NUL included.
const char BINARY_SENTINEL[] = "AutoCAD Binary DXF\r\n\x1a";

// Before the first code line that holds an integer, no coordinate is selected.
const int NO_GROUP_CODE = -1;

// True when a value line holds word, blanks around it aside.
bool valueIs(const char* line, size_t length, const char* word) {
  // A NUL ends the line's text here too, as it ends a number for the
  // conversions: "ENTITIES\0junk" is ENTITIES.
  length = strnlen(line, length);
  size_t begin = 0;
  while (begin < length && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (length > begin && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
  size_t n = strlen(word);
  return length - begin == n && memcmp(line + begin, word, n) == 0;
}

}  // namespace

DxfVertexList::DxfVertexList(const std::string& baseName, double tolerance, bool entitiesOnly)
    : count_(0),
      fileName_(baseName + ".dxf"),
      tolerance_(tolerance),
      entitiesOnly_(entitiesOnly),
      grid_(std::isnan(tolerance) ? 0.0 : tolerance) {}

int DxfVertexList::read(FileSystem* fs) {
  std::string text;
  IoStatus read = readTextFile(fs, fileName_, &text);
  systemError_ = read.error;
  if (!read.ok()) return DXF_CANNOT_OPEN;
  return parseText(std::move(text));
}

int DxfVertexList::parse(const char* data, size_t size) {
  return parseText(std::string(data, size));
}

int DxfVertexList::parseText(std::string text) {
  // A line reader would see the binary form as a drawing without vertices,
  // and the run would then report success having done nothing.
  if (text.size() >= sizeof BINARY_SENTINEL &&
      memcmp(text.data(), BINARY_SENTINEL, sizeof BINARY_SENTINEL) == 0) {
    count_ = DXF_BINARY;
    return count_;
  }

  TextLines lines(std::move(text));
  const char* codeLine;
  const char* valueLine;
  size_t codeLength;
  size_t valueLength;
  int code = NO_GROUP_CODE;
  double x = 0.0;
  double y = 0.0;
  int began = 0;  // the code line of the point's first coordinate; 0 before it
  int points = 0;
  bool inEntities = false;
  bool sectionOpened = false;  // the last pair was 0/SECTION
  while (lines.next(&codeLine, &codeLength) && lines.next(&valueLine, &valueLength)) {
    // A code line without an integer leaves the previous code in force.
    int newCode;
    if (scanInt(codeLine, &newCode)) code = newCode;

    if (entitiesOnly_) {
      bool opened = sectionOpened;
      sectionOpened = code == 0 && valueIs(valueLine, valueLength, "SECTION");
      if (opened && code == 2 && valueIs(valueLine, valueLength, "ENTITIES")) inEntities = true;
      if (code == 0 && valueIs(valueLine, valueLength, "ENDSEC")) inEntities = false;
      if (!inEntities) continue;
    }

    bool isX = code >= 10 && code <= 12;
    bool isY = code >= 20 && code <= 22;
    bool isZ = code >= 30 && code <= 32;
    if (!isX && !isY && !isZ) continue;

    if (began == 0) began = lines.lineNumber() - 1;
    double value;
    size_t used = 0;
    if (!scanReal(valueLine, valueLength, &value, partial_ ? &used : nullptr)) {
      failureLine_ = lines.lineNumber();
      badCode_ = code;
      badText_.assign(valueLine, std::min(valueLength, MAX_BAD_TEXT));
      count_ = DXF_BAD_VALUE;
      return count_;
    }
    if (partial_) notePartial(valueLine, valueLength, used, lines.lineNumber(), code);
    if (isX) {
      x = value * DXF_SCALE;
    } else if (isY) {
      y = value * DXF_SCALE;
    } else {
      const Vertex3 v{x, y, value * DXF_SCALE};
      const int near = nearVertex(v);
      const int line = began;
      const int point = points++;
      began = 0;
      if (near >= 0) {
        if (dropped_) dropped_->push_back(DroppedPoint{v, point, line, near});
        continue;
      }
      vertices_[count_] = v;
      lines_[count_] = line;
      points_[count_] = point;
      grid_.add(v, count_);
      ++count_;
      if (count_ == MAX_ENTRIES) {
        failureLine_ = line;
        count_ = DXF_FULL;
        break;
      }
    }
  }
  return count_;
}

void DxfVertexList::notePartial(const char* line, size_t length, size_t used, int lineNumber,
                                int code) {
  // The number ends where the conversion stopped; a NUL ends the line's text.
  length = strnlen(line, length);
  size_t end = used;
  while (end < length && (line[end] == ' ' || line[end] == '\t')) ++end;
  if (end >= length) return;
  ++partial_->total;
  if (partial_->first.size() < PartialNumbers::MAX_KEPT) {
    partial_->first.push_back(
        PartialNumber{lineNumber, code, std::string(line, std::min(length, MAX_BAD_TEXT)), used});
  }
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
  // With a NaN tolerance every vertex is within it: the grid cannot say so.
  if (!std::isnan(tolerance_)) {
    int near = -1;
    auto visit = [&](int k) {
      if (!within(vertices_[k], v)) return false;
      near = k;
      return true;
    };
    if (grid_.visitNear(v, visit)) return near;
  }
  for (int k = 0; k < count_; ++k) {
    if (within(vertices_[k], v)) return k;
  }
  return -1;
}

void DxfVertexList::printList(FILE* out) const {
  fprintf(out, "\n=== DXF file : %s ===\n", fileName_.c_str());
  for (int k = 0; k < count_; ++k) {
    const Vertex3& v = vertices_[k];
    fprintf(out, "%4d : ", k);
    printCoordinates(out, v.x, v.y, v.z);
    fputc('\n', out);
  }
}
