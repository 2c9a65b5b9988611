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

// A mark typed after a number is ignored, as ever, and the run may succeed
// or fail as though it were not there; -d names it. Line 90 of the modified
// drawing is the X of the first corner (-3000.0, read the same with the
// mark); line 442 is a Z of the roof (4850.0), read as 48 with the typo.
TEST_F(ExampleTest, DescribeNamesNumbersReadInPart) {
  std::string drawing = readFile(dir_.file("house01_mod.dxf"));
  std::vector<size_t> starts = {0};
  for (size_t at = 0; (at = drawing.find('\n', at)) != std::string::npos; ++at)
    starts.push_back(at + 1);
  auto replaceLine = [&](std::string text, int line, const std::string& with) {
    const size_t begin = starts[line - 1];
    text.replace(begin, text.find_first_of("\r\n", begin) - begin, with);
    return text;
  };
  ASSERT_EQ(drawing.substr(starts[89], 8), "-3000.0\r");  // the example's lines end in CR LF
  ASSERT_EQ(drawing.substr(starts[441], 7), "4850.0\r");
  const std::string IN_PART = "  numbers read only in part (what follows a number is ignored):\n";

  writeFile(dir_.file("house01_mod.dxf"), replaceLine(drawing, 90, "-3000.0x"));
  RunResult r = runTool(dir_.path(), {"-d", "-eabc", "-c", "house01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "What the run changed:\n"
            "  drawings: 29 vertices in each of house01_org.dxf and house01_mod.dxf; 5 of them "
            "moved\n"
            "  house01.lst: 34 records: 33 matched, 0 match no vertex, 1 incomplete\n"
            "  house.xpr: 33 records written, 49 bytes changed, 0 records skipped as out of range\n"
            "  house.cat: 35 occurrences rewritten (7 of them to other bytes); records whose "
            "pattern is not in the image: 2 (record 30 for vertex 24, record 31 for vertex 27)\n" +
                IN_PART +
                "    option \"-eabc\" holds no number and was ignored; the range is 0\n"
                "    house01_mod.dxf line 90, the value of group code 10, was read as -3000.0: "
                "\"-3000.0x\"\n");
  EXPECT_EQ(readFile(dir_.file("house.xpr")),
            readFile(std::string(VXMEND_EXAMPLES) + "/expected/house.xpr"));

  // Without -d the typo's run says nothing of it; with -d its line ends the
  // explanation of the failure it led to.
  writeFile(dir_.file("house01_mod.dxf"), replaceLine(drawing, 442, "48S0.0"));
  RunResult plain = runTool(dir_.path(), {"-i", "house01"});
  RunResult described = runTool(dir_.path(), {"-d", "-i", "house01"});
  EXPECT_EQ(plain.status, described.status);
  EXPECT_NE(plain.status, 0);
  EXPECT_EQ(plain.err.find("48S0.0"), std::string::npos);
  const std::string tail = IN_PART +
                           "    house01_mod.dxf line 442, the value of group code 32, was read "
                           "as 48: \"48S0.0\"\n";
  ASSERT_GE(described.err.size(), tail.size());
  EXPECT_EQ(described.err.substr(described.err.size() - tail.size()), tail);
}

}  // namespace
