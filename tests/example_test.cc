// The example model of examples/ runs as its README says, on a scratch copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

const char* const FILES[] = {"house01_org.dxf", "house01_mod.dxf", "house01.lst", "house.xpr",
                             "house.cat"};

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : FILES) {
      std::string content = readFile(std::string(VXMEND_EXAMPLES) + "/" + f);
      ASSERT_FALSE(content.empty()) << f;
      writeFile(dir_.file(f), content);
    }
  }
  TempDir dir_;
};

TEST_F(ExampleTest, CheckModeReportsEveryRecord) {
  auto before = snapshot(dir_.path());
  RunResult r = runTool(dir_.path(), {"-i", "-v", "house01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, 88),
            "Both DXF files are probably correct.\n"
            "All vertexes were found in model information file.\n");
  // 29 vertices in each drawing; a heading line and 33 records, the
  // heading matching no vertex.
  EXPECT_EQ(countOf(r.out, "\n  28 : "), 3);
  EXPECT_EQ(countOf(r.out, "\n  33 : "), 1);
  EXPECT_EQ(countOf(r.out, "\n  34 : "), 0);
  EXPECT_EQ(countOf(r.out, ",  -1\n"), 1);
  EXPECT_EQ(countOf(r.out, " was found in CAT file. : "), 31);
  // The second records of vertices 24 and 27 come after their first rewrote the pattern.
  EXPECT_EQ(countOf(r.out, "vertex[ 24] was NOT found in CAT file.\n"), 1);
  EXPECT_EQ(countOf(r.out, "vertex[ 27] was NOT found in CAT file.\n"), 1);
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(ExampleTest, RunRewritesBothImagesAsExpected) {
  auto expected = snapshot(dir_.path());
  for (const char* image : {"house.xpr", "house.cat"}) {
    expected[image] = readFile(std::string(VXMEND_EXAMPLES) + "/expected/" + image);
    EXPECT_NE(expected[image], readFile(dir_.file(image))) << image;
  }
  RunResult r = runTool(dir_.path(), {"-c", "house01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

}  // namespace
