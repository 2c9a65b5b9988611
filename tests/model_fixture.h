// A small, consistent model for whole-run tests: a tetrahedron as a 3DFACE
// mesh, the model information file and the two images that go with it.
#ifndef VXMEND_TESTS_MODEL_FIXTURE_H_
#define VXMEND_TESTS_MODEL_FIXTURE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Corner = std::array<double, 3>;  // drawing unit

struct ModelFixture {
  std::vector<Corner> original;  // distinct vertices in order of first appearance
  std::vector<Corner> modified;  // the same vertices after the edit
  std::vector<std::array<int, 3>> faces;
  // One record per entry: the vertex it stores; a vertex may appear twice.
  std::vector<int> records;
  bool crlf = false;

  // The tetrahedron with vertices 1 and 3 moved, and vertex 1 stored twice.
  static ModelFixture tetrahedron();

  std::string drawing(const std::vector<Corner>& corners) const;
  // A heading line, then one record per entry of records.
  std::string modelInfo() const;
  // Record r's vertex sits at xprOffset(r); the rest is filler.
  std::string xprImage(const std::vector<Corner>& corners) const;
  // Each record's pattern (the original vertex as three little-endian
  // singles) planted twice among filler bytes.
  std::string catImage(const std::vector<Corner>& corners) const;

  static uint32_t xprOffset(int record) { return 0x10 + 12 * static_cast<uint32_t>(record); }
  // The 12 bytes of a vertex in the image unit.
  static std::string imageBytes(const Corner& c);

  // Writes NAME_org.dxf, NAME_mod.dxf, NAME.lst, BASE.xpr and BASE.cat.
  void write(const std::string& dir, const std::string& name) const;
};

// What check mode reports on the tetrahedron: record 5 stores vertex 1
// again, and by then record 2 has rewritten its pattern in memory, so check
// mode finds it no more.
extern const char TETRAHEDRON_REPORT[];

#endif  // VXMEND_TESTS_MODEL_FIXTURE_H_
