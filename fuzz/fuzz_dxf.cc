// A drawing of any bytes, read with any de-duplication range, from the
// whole file or from its ENTITIES section only: the reader must not fail,
// and it must give the very vertices, bit for bit, that a plain reader gives
// (the C library's conversions, a search through every vertex held).
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "drawing/dxf_vertex_list.h"
#include "reference.h"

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
  FUZZ_CHECK(result == plainReadDrawing(in.rest(), in.restSize(), tolerance, entitiesOnly, &plain));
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
    bool expectNew = !plainWithin(v, v, tolerance);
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
