// A model information file of any bytes: every line must read as one
// sscanf of its seven fields reads it (a negative hexadecimal field aside), and, matched against a
// few vertices (some taken from its own records, so that matches happen), every record must end up
// with the last vertex it matches, as a plain search finds it.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

namespace {

bool matches(const ModelInfoRecord& r, const Vertex3& v) {
  return std::fabs(r.x - v.x) < MATCH_EPSILON && std::fabs(r.y - v.y) < MATCH_EPSILON &&
         std::fabs(r.z - v.z) < MATCH_EPSILON;
}

// One vertex as drawing lines, in the drawing unit.
void addPoint(std::string* dxf, double x, double y, double z) {
  char buf[200];
  snprintf(buf, sizeof buf, "10\n%.17g\n20\n%.17g\n30\n%.17g\n", x / DXF_SCALE, y / DXF_SCALE,
           z / DXF_SCALE);
  *dxf += buf;
}

// The record of one line as one sscanf of the seven fields gives it, but
// that a negative hexadecimal field does not fit, whatever it wraps to
// ("-FFFFFFFFFFFFFFFF" reads 1).
ModelInfoRecord plainRecord(const std::string& line) {
  unsigned long long hex[4] = {0, 0, 0, 0};
  double xyz[3] = {0.0, 0.0, 0.0};
  int start[4] = {-1, -1, -1, -1};  // where each hexadecimal field begins
  int fields =
      sscanf(line.c_str(), "%n%llx%lf%n%llx%lf%n%llx%lf%n%llx", &start[0], &hex[0], &xyz[0],
             &start[1], &hex[1], &xyz[1], &start[2], &hex[2], &xyz[2], &start[3], &hex[3]);
  bool fits = true;
  for (int i = 0; i < 4; ++i) {
    bool negative = false;
    if (fields > 2 * i && hex[i] != 0) {
      size_t at = line.find_first_not_of(" \t\n\v\f\r", static_cast<size_t>(start[i]));
      negative = at != std::string::npos && line[at] == '-';
    }
    if (hex[i] > 0xFFFFFFFFull || negative) {
      hex[i] = 0;
      fits = false;
    }
  }
  return ModelInfoRecord{
      static_cast<uint32_t>(hex[0]),
      {static_cast<uint32_t>(hex[1]), static_cast<uint32_t>(hex[2]), static_cast<uint32_t>(hex[3])},
      xyz[0],
      xyz[1],
      xyz[2],
      -1,
      fields == 7 && fits};
}

}  // namespace

int fuzzModelInfo(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const size_t fromRecords = in.below(9);  // how many vertices copy a record's coordinates
  const uint8_t nudge = in.byte();         // and how far off they sit
  std::unique_ptr<ModelInfoTable> table(new ModelInfoTable("fuzz"));
  int result = table->parse(reinterpret_cast<const char*>(in.rest()), in.restSize());
  FUZZ_CHECK(result == table->count());
  if (result < 0) {
    FUZZ_CHECK(result == ModelInfoTable::INFO_FULL);
    return 0;
  }
  FUZZ_CHECK(result < MAX_ENTRIES);
  const std::vector<std::string> lines = plainLines(in.rest(), in.restSize());
  FUZZ_CHECK(static_cast<size_t>(result) == lines.size());
  for (int j = 0; j < result; ++j) {
    const ModelInfoRecord& r = table->record(j);
    const ModelInfoRecord p = plainRecord(lines[static_cast<size_t>(j)]);
    FUZZ_CHECK(r.complete == p.complete && r.vertexIndex == -1);
    FUZZ_CHECK(r.xprOffset == p.xprOffset && r.catWords[0] == p.catWords[0] &&
               r.catWords[1] == p.catWords[1] && r.catWords[2] == p.catWords[2]);
    FUZZ_CHECK(sameBits(r.x, p.x) && sameBits(r.y, p.y) && sameBits(r.z, p.z));
  }

  std::string dxf;
  addPoint(&dxf, 0.0, 0.0, 0.0);
  addPoint(&dxf, -3.0, -4.0, 0.0);
  const double offsets[4] = {0.0, 0.4e-8, 2e-8, -0.99e-8};
  for (int j = 0, taken = 0; j < table->count() && static_cast<size_t>(taken) < fromRecords; ++j) {
    const ModelInfoRecord& r = table->record(j);
    if (!r.complete) continue;
    double d = offsets[(nudge >> (2 * (taken % 4))) & 3];
    addPoint(&dxf, r.x + d, r.y, r.z - d);
    ++taken;
  }
  std::unique_ptr<DxfVertexList> original(new DxfVertexList("fuzz_org", 0.0));
  if (original->parse(dxf.data(), dxf.size()) < 0) return 0;  // a NaN or infinite copy, say

  int matched = table->matchVertices(*original);
  // The plain search: each record keeps the last vertex it matches.
  bool everyVertexFound = true;
  std::vector<bool> found(static_cast<size_t>(original->count()), false);
  for (int j = 0; j < table->count(); ++j) {
    const ModelInfoRecord& r = table->record(j);
    int last = -1;
    for (int i = 0; i < original->count(); ++i) {
      if (r.complete && matches(r, original->vertex(i))) {
        last = i;
        found[static_cast<size_t>(i)] = true;
      }
    }
    FUZZ_CHECK(r.vertexIndex == last);
  }
  for (bool f : found) everyVertexFound = everyVertexFound && f;
  FUZZ_CHECK(matched == (everyVertexFound ? 0 : -1));
  table->printList(nullStream());
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzModelInfo(data, size);
}
#endif
