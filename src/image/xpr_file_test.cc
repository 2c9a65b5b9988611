#include "image/xpr_file.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"
#include "test_util.h"

namespace {

// The bytes of three singles, little-endian.
std::string singles(float x, float y, float z) {
  std::string bytes(12, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&bytes[0]);
  putSingle(p, x);
  putSingle(p + 4, y);
  putSingle(p + 8, z);
  return bytes;
}

// Two vertices: the origin and (1, 1, 1) in the drawing unit; the modified
// drawing moves them to the vertices given (drawing unit).
struct Patch {
  std::unique_ptr<DxfVertexList> original{new DxfVertexList("org", 0.0)};
  std::unique_ptr<DxfVertexList> modified{new DxfVertexList("mod", 0.0)};
  std::unique_ptr<ModelInfoTable> table{new ModelInfoTable("model")};

  Patch(const std::string& modifiedDxf, const std::string& lst) {
    const std::string org = "10\n0\n20\n0\n30\n0\n10\n1\n20\n1\n30\n1\n";
    original->parse(org.data(), org.size());
    modified->parse(modifiedDxf.data(), modifiedDxf.size());
    table->parse(lst.data(), lst.size());
    table->matchVertices(*original);
  }

  std::string apply(const std::string& image, std::vector<int>* skipped = nullptr) {
    XprFile xpr("body");
    xpr.assign(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    xpr.applyVertices(*table, *modified, skipped);
    return std::string(reinterpret_cast<const char*>(xpr.data()), xpr.size());
  }
};

const std::string MOVED = "10\n100000\n20\n-200000\n30\n500\n10\n1000\n20\n2000\n30\n3000\n";

TEST(XprFileTest, WritesSinglesOfTheImageUnitAtTheOffset) {
  Patch patch(MOVED, "10 0 0 0 0 0 0\n");
  std::string image(40, '\x77');
  std::string expected = image;
  // Scaled (100, -200, 0.5) is 1.0, -2.0 and 0.005 in the image unit.
  expected.replace(16, 12, singles(1.0f, -2.0f, 0.005f));
  EXPECT_EQ(patch.apply(image), expected);
  EXPECT_EQ(expected.substr(16, 4), std::string("\x00\x00\x80\x3f", 4));
}

TEST(XprFileTest, UnalignedAndOverlappingOffsetsLaterRecordWins) {
  Patch patch(MOVED, "3 0 0 0 0 0 0\n9 0.001 0 0.001 0 0.001 0\nheading\n");
  std::string image(30, '\x11');
  std::string expected = image;
  expected.replace(3, 12, singles(1.0f, -2.0f, 0.005f));
  expected.replace(9, 12, singles(0.01f, 0.02f, 0.03f));
  EXPECT_EQ(patch.apply(image), expected);
}

TEST(XprFileTest, UnmatchedRecordsChangeNothing) {
  Patch patch(MOVED, "0 5 0 5 0 5 0\n4 0.002 0 0 0 0 0\n\n");
  std::string image(24, '\x33');
  EXPECT_EQ(patch.apply(image), image);
}

TEST(XprFileTest, RecordsPastTheEndAreSkippedAndNamed) {
  // The last record fits exactly; the others reach past the end, one of
  // them only when the sum is not allowed to wrap at 32 bits.
  Patch patch(MOVED, "15 0 0 0 0 0 0\n14 0 0 0 0 0 0\nFFFFFFFC 0 0 0 0 0 0\n");
  std::string image(32, '\x44');
  std::string expected = image;
  expected.replace(20, 12, singles(1.0f, -2.0f, 0.005f));
  std::vector<int> skipped;
  EXPECT_EQ(patch.apply(image, &skipped), expected);
  EXPECT_EQ(skipped, (std::vector<int>{0, 2}));
  // An image too small for any record.
  skipped.clear();
  EXPECT_EQ(patch.apply("", &skipped), "");
  EXPECT_EQ(skipped, (std::vector<int>{0, 1, 2}));
}

}  // namespace
