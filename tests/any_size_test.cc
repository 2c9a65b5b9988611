// Whole runs with -m on models past the lists' and the table's fixed
// capacity, against images written the plain way; and -m on a small model,
// where it must change nothing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_fixture.h"
#include "test_util.h"

namespace {

// A grid surface of side x side vertices as triangles, every seventh
// vertex moved up by half a unit (no vertex moves onto another's place, so
// no pattern of the CAT image turns into another's), and a few vertices
// stored twice.
ModelFixture gridModel(int side) {
  ModelFixture m;
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      const Corner c{10.0 * i + 100, 10.0 * j - 300, 2.0 * ((i * 7 + j * 3) % 11) + 500};
      m.original.push_back(c);
      Corner moved = c;
      if ((j * side + i) % 7 == 3) moved[2] += 0.5;
      m.modified.push_back(moved);
    }
  }
  for (int j = 0; j + 1 < side; ++j) {
    for (int i = 0; i + 1 < side; ++i) {
      const int v = j * side + i;
      m.faces.push_back({v, v + 1, v + side});
      m.faces.push_back({v + 1, v + side + 1, v + side});
    }
  }
  for (int v = 0; v < side * side; ++v) m.records.push_back(v);
  for (int v = 3; v < side * side; v += side * 9) m.records.push_back(v);
  return m;
}

// Each vertex once, with a little filler around it.
std::string catOf(const std::vector<Corner>& corners) {
  std::string image = "CAT\x01";
  for (const Corner& c : corners) image += std::string(5, '\x11') + ModelFixture::imageBytes(c);
  return image + std::string(3, '\xEE');
}

class AnySizeTest : public ::testing::Test {
 protected:
  void writeModel(const ModelFixture& m) {
    m.write(dir_.path(), "body01");
    writeFile(dir_.file("body.cat"), catOf(m.original));
  }
  TempDir dir_;
};

TEST_F(AnySizeTest, RunsPastTheCapacityWriteWhatThePlainWayWrites) {
  // 6400 vertices and 6407 lines of model information (a heading among them).
  const ModelFixture m = gridModel(80);
  const std::string xpr = m.xprImage(m.original);
  const std::string cat = catOf(m.original);

  writeModel(m);
  RunResult plain = runTool(dir_.path(), {"-c", "body01"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "DXF file read error.\n");
  EXPECT_EQ(readFile(dir_.file("body.xpr")), xpr);

  RunResult check = runTool(dir_.path(), {"-m", "-i", "body01"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out.compare(0, strlen(FOUND_BOTH), FOUND_BOTH), 0);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), xpr);
  EXPECT_EQ(readFile(dir_.file("body.cat")), cat);

  RunResult listed = runTool(dir_.path(), {"-m", "-v", "body01"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find("\n6399 : "), std::string::npos);
  EXPECT_NE(listed.out.find("\n6406 : "), std::string::npos);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), m.xprImage(m.modified));

  writeModel(m);
  RunResult both = runTool(dir_.path(), {"-m", "-c", "body01"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(readFile(dir_.file("body.xpr")), m.xprImage(m.modified));
  EXPECT_EQ(readFile(dir_.file("body.cat")), catOf(m.modified));
}

TEST_F(AnySizeTest, SmallModelRunsTheSameWithAndWithout) {
  const ModelFixture m = gridModel(20);
  const std::vector<std::vector<std::string>> RUNS = {
      {"-c"}, {"-i", "-v"}, {"-v", "-e0.0004"}, {"-d", "-c"}, {"-s", "-c"}};
  for (const std::vector<std::string>& options : RUNS) {
    SCOPED_TRACE(options[0] + " " + options[1 % options.size()]);
    std::vector<std::string> args = options;
    args.push_back("body01");
    writeModel(m);
    RunResult without = runTool(dir_.path(), args);
    auto after = snapshot(dir_.path());
    args.insert(args.begin(), "-m");
    writeModel(m);
    RunResult with = runTool(dir_.path(), args);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    EXPECT_TRUE(snapshot(dir_.path()) == after);
  }
}

TEST_F(AnySizeTest, OutOfMemoryIsTheReadersFailure) {
  if (!canLimitMemory()) GTEST_SKIP() << whyNoMemoryLimit();
  const uint64_t LIMIT = 32 << 20;
  // With a negative range every point is a vertex of its own: 1.5 million
  // of them from a drawing of 7.5 MB, more than the limit holds; and a
  // table of as many lines.
  std::string points;
  for (int k = 0; k < 1500000; ++k) points += "30\n0\n";
  std::string records;
  for (int k = 0; k < 1500000; ++k) records += "0\n";
  struct Case {
    const char* name;
    const char* file;
    const std::string& content;
    int status;
    const char* err;
  };
  const Case CASES[] = {
      {"drawing", "body01_org.dxf", points, 2, "DXF file read error.\n"},
      {"model information", "body01.lst", records, 4, "Model information file read error. : -1\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    writeModel(gridModel(3));
    writeFile(dir_.file(c.file), c.content);
    auto before = snapshot(dir_.path());
    RunResult r = runToolArgv(dir_.path(), {"vxmend", "-m", "-e-1", "-c", "body01"},
                              [&] { limitMemory(LIMIT); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(snapshot(dir_.path()) == before);
  }
}

}  // namespace
