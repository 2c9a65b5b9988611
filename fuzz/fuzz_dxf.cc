// A drawing of any bytes, read with any de-duplication range, from the
// whole file or from its ENTITIES section only: the reader must not fail,
// and it must give the very vertices, bit for bit, that a plain reader gives
// (the C library's conversions, a search through every vertex held).
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "geometry/dxf_vertex_list.h"

namespace {

// The first byte picks the range (the usual ones, the edge values, or any
// double at all from the next eight bytes) and, in its top bit, -s.
double pickTolerance(uint8_t choice, FuzzInput* in) {
  switch ((choice & 0x7F) % 10) {
    case 0: return 0.0;
    case 1: return std::numeric_limits<double>::quiet_NaN();
    case 2: return -0.5;
    case 3: return std::numeric_limits<double>::infinity();
    case 4: return 1e-9;
    case 5: return 0.0005;
    case 6: return 0.3;
    case 7: return 1e300;
    case 8: return std::numeric_limits<double>::denorm_min();
    default: return in->rawDouble();
  }
}

// The rule the list keeps, written out plainly: within on all three axes,
// a difference equal to the range included.
bool within(const Vertex3& a, const Vertex3& b, double tolerance) {
  return !(std::fabs(a.x - b.x) > tolerance) && !(std::fabs(a.y - b.y) > tolerance) &&
         !(std::fabs(a.z - b.z) > tolerance);
}

// A value line's text without the blanks around it, up to a NUL.
std::string word(const std::string& line) {
  std::string w = line.c_str();
  size_t begin = w.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return w.substr(begin, w.find_last_not_of(" \t") + 1 - begin);
}

// The drawing read the plain way. Returns what parse() returns.
int plainRead(const uint8_t* data, size_t size, double tolerance, bool entitiesOnly,
              std::vector<Vertex3>* held) {
  static const char SENTINEL[] = "AutoCAD Binary DXF\r\n\x1a";  // its NUL too
  if (size >= sizeof SENTINEL && memcmp(data, SENTINEL, sizeof SENTINEL) == 0) {
    return DxfVertexList::DXF_BINARY;
  }
  std::vector<std::string> lines = plainLines(data, size);
  int code = -1;
  double x = 0.0;
  double y = 0.0;
  bool inEntities = false;
  bool sectionOpened = false;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    int newCode;
    if (sscanf(lines[i].c_str(), "%d", &newCode) == 1) code = newCode;
    const std::string& value = lines[i + 1];
    if (entitiesOnly) {
      bool opened = sectionOpened;
      sectionOpened = code == 0 && word(value) == "SECTION";
      if (opened && code == 2 && word(value) == "ENTITIES") inEntities = true;
      if (code == 0 && word(value) == "ENDSEC") inEntities = false;
      if (!inEntities) continue;
    }
    bool isX = code >= 10 && code <= 12;
    bool isY = code >= 20 && code <= 22;
    bool isZ = code >= 30 && code <= 32;
    if (!isX && !isY && !isZ) continue;
    double v;
    if (sscanf(value.c_str(), "%lf", &v) != 1) return DxfVertexList::DXF_BAD_VALUE;
    if (isX) {
      x = v * DXF_SCALE;
    } else if (isY) {
      y = v * DXF_SCALE;
    } else {
      Vertex3 p{x, y, v * DXF_SCALE};
      bool isNew = true;
      for (const Vertex3& h : *held) isNew = isNew && !within(h, p, tolerance);
      if (!isNew) continue;
      held->push_back(p);
      if (held->size() == static_cast<size_t>(MAX_ENTRIES)) return DxfVertexList::DXF_FULL;
    }
  }
  return static_cast<int>(held->size());
}

}  // namespace

int fuzzDxf(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t choice = in.byte();
  const double tolerance = pickTolerance(choice, &in);
  const bool entitiesOnly = (choice & 0x80) != 0;
  std::unique_ptr<DxfVertexList> list(new DxfVertexList("fuzz", tolerance, entitiesOnly));
  int result = list->parse(reinterpret_cast<const char*>(in.rest()), in.restSize());
  FUZZ_CHECK(result == list->count());
  std::vector<Vertex3> plain;
  FUZZ_CHECK(result == plainRead(in.rest(), in.restSize(), tolerance, entitiesOnly, &plain));
  if (result >= 0) {
    for (int k = 0; k < result; ++k) {
      const Vertex3& v = list->vertex(k);
      const Vertex3& w = plain[static_cast<size_t>(k)];
      FUZZ_CHECK(sameBits(v.x, w.x) && sameBits(v.y, w.y) && sameBits(v.z, w.z));
    }
  }
  if (result < 0) {
    FUZZ_CHECK(result == DxfVertexList::DXF_FULL || result == DxfVertexList::DXF_BAD_VALUE ||
               result == DxfVertexList::DXF_BINARY);
    return 0;
  }
  FUZZ_CHECK(result < MAX_ENTRIES);
  // A vertex held is not new to the list any more, unless the range is
  // negative, when nothing is within it.
  const int n = list->count();
  for (int k = 0; k < n; ++k) {
    const Vertex3& v = list->vertex(k);
    bool expectNew = !within(v, v, tolerance);
    FUZZ_CHECK(list->isNewVertex(v.x, v.y, v.z) == expectNew);
  }
  list->printList(nullStream());
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzDxf(data, size);
}
#endif
