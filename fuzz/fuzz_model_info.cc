// A model information file of any bytes: every line must read as one
// sscanf of its seven fields reads it (a negative hexadecimal field aside), and, matched against a
// few vertices (some taken from its own records, so that matches happen), every record must end up
// with the last vertex it matches, as a plain search finds it.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"
#include "reference.h"

namespace {

// One vertex as drawing lines, in the drawing unit.
void addPoint(std::string* dxf, double x, double y, double z) {
  char buf[200];
  snprintf(buf, sizeof buf, "10\n%.17g\n20\n%.17g\n30\n%.17g\n", x / DXF_SCALE, y / DXF_SCALE,
           z / DXF_SCALE);
  *dxf += buf;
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
    const ModelInfoRecord p = sscanfRecord(lines[static_cast<size_t>(j)]);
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

  std::vector<Vertex3> vertices;
  for (int i = 0; i < original->count(); ++i) vertices.push_back(original->vertex(i));
  std::vector<PlainRecord> records;
  for (int j = 0; j < table->count(); ++j) {
    const ModelInfoRecord& r = table->record(j);
    records.push_back(PlainRecord{Vertex3{r.x, r.y, r.z}, r.complete});
  }
  bool everyVertexFound = false;
  const std::vector<int> expected = plainMatch(vertices, records, &everyVertexFound);
  int matched = table->matchVertices(*original);
  for (int j = 0; j < table->count(); ++j) {
    FUZZ_CHECK(table->record(j).vertexIndex == expected[static_cast<size_t>(j)]);
  }
  FUZZ_CHECK(matched == (everyVertexFound ? 0 : -1));
  table->printList(nullStream());
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzModelInfo(data, size);
}
#endif
