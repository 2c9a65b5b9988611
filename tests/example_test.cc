// The example model of examples/ runs as its README says, on a scratch copy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

const char* const FILES[] = {"house01_org.dxf", "house01_mod.dxf", "house01.lst", "house.xpr",
                             "house.cat"};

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

// The check run of demo.sh, whole: 29 vertices in each drawing; a heading
// line and 33 records, the heading matching no vertex; the second records
// of vertices 24 and 27 come after their first rewrote the pattern, and do
// not find it. make_example.py works the text out from the model.
TEST_F(ExampleTest, CheckModeReportsEveryRecord) {
  auto before = snapshot(dir_.path());
  RunResult r = runTool(dir_.path(), {"-i", "-v", "house01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string expected = readFile(std::string(VXMEND_EXAMPLES) + "/expected/check.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(r.out, expected);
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
