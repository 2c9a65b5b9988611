// Whole runs of the built tool, each in a fresh working directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model_fixture.h"
#include "test_util.h"

namespace {

// What -v prints for the tetrahedron: both drawings, then the model information table. Coordinates
// are drawing units times 0.001, so 1100 shows as 1.1. The table's last column is the index of the
// vertex a record matched, or -1 for none; records 2 and 5 both carry vertex 1, so one vertex can
// have several records.
const char LISTINGS[] =
    "\n=== DXF file : body01_org.dxf ===\n"
    "   0 :   0.10000000,   0.20000000,   0.30000000\n"
    "   1 :   1.10000000,   0.20000000,   0.30000000\n"
    "   2 :   0.10000000,   1.20000000,   0.30000000\n"
    "   3 :   0.10000000,   0.20000000,   1.30000000\n"
    "\n=== DXF file : body01_mod.dxf ===\n"
    "   0 :   0.10000000,   0.20000000,   0.30000000\n"
    "   1 :   1.35000000,   0.20000000,   0.30000000\n"
    "   2 :   0.10000000,   1.20000000,   0.30000000\n"
    "   3 :   0.10000000,   0.25050000,   1.80000000\n"
    "\n=== Model information file : body01.lst ===\n"
    "   0 :   0.00000000,   0.00000000,   0.00000000,  -1\n"
    "   1 :   0.10000000,   0.20000000,   0.30000000,   0\n"
    "   2 :   1.10000000,   0.20000000,   0.30000000,   1\n"
    "   3 :   0.10000000,   1.20000000,   0.30000000,   2\n"
    "   4 :   0.10000000,   0.20000000,   1.30000000,   3\n"
    "   5 :   1.10000000,   0.20000000,   0.30000000,   1\n";

// What follows a refused long form: the usage without "Missing parameter.".
std::string optionLines() { return std::string(USAGE).substr(strlen("Missing parameter.\n")); }

// Base of the suites below. GoogleTest builds a new fixture object for each test, so the directory
// and the model start fresh, and what a test does to model_ reaches the disk when the test writes
// it out.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { model_ = ModelFixture::tetrahedron(); }

  // The drawings and the table take the name body01, but the images are body.xpr and body.cat,
  // since the tool drops the name's last two characters to find them.
  void writeModel() { model_.write(dir_.path(), "body01"); }

  // Runs the tool and checks that no file in the directory changed.
  RunResult runUnchanged(const std::vector<std::string>& args) {
    // The snapshot maps file names to contents, so a file that was added or removed fails the
    // comparison just as a changed one does.
    auto before = snapshot(dir_.path());
    RunResult r = runTool(dir_.path(), args);
    EXPECT_EQ(snapshot(dir_.path()), before);
    return r;
  }

  TempDir dir_;
  ModelFixture model_;
};

// Help wins wherever it stands, over --version too: no warning, no path
// refusal, no run. The directory holds no model, so any read would end the
// run with 2.
TEST_F(EndToEndTest, HelpPrintsTheOptionsAndRunsNothing) {
  const std::string HELP =
      "vxmend [-c] [-v] [-i] [-s] [-d] [-b] [-m] [-p] [-eXXX] filename\n"
      "    -c    : Modify vertex data not only XPR but also of CAT.\n"
      "    -v    : Output vertex data list of DXF/XPR.\n"
      "    -i    : Check vertex data without modifying.\n"
      "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"
      "    -s    : Read vertexes only from ENTITIES section of DXF.\n"
      "    -d    : Describe why a run failed, or what it changed.\n"
      "    -b    : Keep each image's previous content in a .bak file beside it.\n"
      "    -m    : Read models of any size, beyond 4095 vertices and records.\n"
      "    -p    : Draw the edit in NAME_edit.svg: what moved, what did not match.\n"
      "    -h    : Show this help; --version shows the version.\n"
      "\n"
      "filename is the model's NAME: its first 20 bytes count, and \\ or : is refused. The run\n"
      "reads NAME_org.dxf, NAME_mod.dxf and NAME.lst and rewrites BASE.xpr (with -c also\n"
      "BASE.cat), BASE being NAME without its last two characters. XXX is in the listings'\n"
      "unit (a drawing coordinate x 0.001), 0 unless given: -e0.0005 merges points within\n"
      "0.5 drawing units. Exit status 0 on success; the README lists the others.\n"
      "Long forms: -c --cat, -v --list, -i --check, -eXXX --range=XXX, -s --entities,\n"
      "-d --describe, -b --backup, -m --any-size, -p --picture, -h --help.\n";
  const std::vector<std::vector<std::string>> CASES = {
      {"-h"},
      {"--help"},
      {"-help", "body01"},
      {"-c", "-q", "body01", "-hx"},
      {"c:body01", "-h"},
      {"-d", "body01", "--help", "-i"},
      {"--version", "-h"},
      {"--help", "--version"},
  };
  for (const std::vector<std::string>& args : CASES) {
    SCOPED_TRACE(args.back());
    RunResult r = runUnchanged(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HELP);
    EXPECT_EQ(r.err, "");
  }
  // Not a prefix: --helpx is a long form that is no word.
  RunResult r = runUnchanged({"--helpx", "body01"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Unrecognized option '--helpx'.\n" + optionLines());
}

// --version, read whole, needs no name and wins over a refused name and
// unknown options; -h wins over it (above).
TEST_F(EndToEndTest, VersionPrintsTheProjectVersion) {
  const std::vector<std::vector<std::string>> CASES = {
      {"--version"},
      {"body01", "--version"},
      {"-q", "--version", "-c"},
      {"c:body01", "--version"},
      {"--version", "sub\\body01", "-d"},
  };
  for (const std::vector<std::string>& args : CASES) {
    SCOPED_TRACE(args.front());
    RunResult r = runUnchanged(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vxmend " VXMEND_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  // Not a prefix: --versions is a long form that is no word.
  RunResult r = runUnchanged({"--versions"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Unrecognized option '--versions'.\n" + optionLines());
}

// A long form checks as its short option does; a typo in one stops the run
// before anything is read, where the short options warn and go on.
TEST_F(EndToEndTest, LongFormsAreExactWords) {
  writeModel();
  RunResult r = runUnchanged({"--check", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + TETRAHEDRON_REPORT);
  EXPECT_EQ(r.err, "");
  r = runUnchanged({"--chek", "body01"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unrecognized option '--chek'.\n" + optionLines());
  r = runUnchanged({"-i", "body01", "--range"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Option '--range' needs a value.\n" + optionLines());
}

TEST_F(EndToEndTest, CheckModeListsInOrder) {
  writeModel();
  RunResult r = runUnchanged({"-v", "-i", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The order is part of the check: the two verification messages come first, then the listings,
  // then the hits in the CAT image.
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + LISTINGS + TETRAHEDRON_REPORT);
}

TEST_F(EndToEndTest, CrlfFilesReadAsLf) {
  // Set before writeModel, because the line ending is chosen while the files are written. The
  // expected output is the same as for LF files, so a carriage return must not reach a number or a
  // listing.
  model_.crlf = true;
  writeModel();
  RunResult r = runUnchanged({"-v", "-i", "body01"});
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + LISTINGS + TETRAHEDRON_REPORT);
  EXPECT_EQ(r.err, "");
}

TEST_F(EndToEndTest, NameInSubdirectoryWithForwardSlash) {
  // Unlike a backslash or a colon, a forward slash is accepted in the name, and the model's files
  // are then found below the working directory.
  ASSERT_TRUE(makeDirectory(dir_.file("sub")));
  model_.write(dir_.file("sub"), "body01");
  RunResult r = runUnchanged({"-i", "sub/body01"});
  EXPECT_EQ(r.err, "");
  // 37 is the length of the first message with its newline, so this looks at the first line of the
  // output and leaves the rest open.
  EXPECT_EQ(r.out.substr(0, 37), "Both DXF files are probably correct.\n");
}

TEST_F(EndToEndTest, CountMessageGivesOriginalFirst) {
  writeModel();
  // Three points here against two in the modified drawing give 3 - 2; with the arguments swapped
  // the message would read 2 - 3. The run has no -i, so it also shows that a mismatch stops a
  // writing run before it touches the images.
  writeFile(dir_.file("body01_org.dxf"),
            "10\n1\n20\n1\n30\n1\n10\n2\n20\n2\n30\n2\n10\n3\n20\n3\n30\n3\n");
  writeFile(dir_.file("body01_mod.dxf"), "10\n1\n20\n1\n30\n1\n10\n2\n20\n2\n30\n2\n");
  RunResult r = runUnchanged({"body01"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Illegal DXF file. 3 - 2\n");
}

TEST_F(EndToEndTest, ToleranceAppliesToBothDrawings) {
  writeModel();
  // Vertex 2 of the modified drawing moved to within 0.05 scaled of vertex 0:
  // with -e0.3 it is dropped there and the counts differ.
  model_.modified[2] = {150, 250, 350};
  writeFile(dir_.file("body01_mod.dxf"), model_.drawing(model_.modified));
  // Without -e the tolerance is 0 and the moved vertex stays distinct, so the run passes. The
  // failure below therefore comes from the tolerance and not from the edit.
  EXPECT_EQ(runUnchanged({"-i", "body01"}).status, 0);
  // The moved vertex is at 0.15, 0.25, 0.35 in listing units, 0.05 from vertex 0 on each axis and
  // so inside 0.3. The original's vertices are at least 1.0 apart and all four stay, which gives 4
  // - 3.
  RunResult r = runUnchanged({"-e0.3", "-i", "body01"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Illegal DXF file. 4 - 3\n");
}

}  // namespace

namespace {

// Adds nothing to the base fixture; the separate name groups the XPR tests so that a test filter
// can pick them.
class XprStageTest : public EndToEndTest {};

TEST_F(XprStageTest, RunRewritesOnlyTheXprImage) {
  writeModel();
  // Taken from the directory and then changed in one entry, so the final comparison also proves
  // that the CAT image, the drawings and the table are as they were and that no temporary file
  // stayed behind.
  auto expected = snapshot(dir_.path());
  expected["body.xpr"] = model_.xprImage(model_.modified);
  // If the two images were equal, a tool that wrote nothing would pass; this makes sure that the
  // edit shows.
  ASSERT_NE(expected["body.xpr"], model_.xprImage(model_.original));
  RunResult r = runTool(dir_.path(), {"body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

TEST_F(XprStageTest, ListingsWithoutCheckMode) {
  writeModel();
  RunResult r = runTool(dir_.path(), {"body01", "-v"});
  EXPECT_EQ(r.status, 0);
  // A run without -i prints neither the verification messages nor the CAT report, so the listings
  // stand alone.
  EXPECT_EQ(r.out, LISTINGS);
  EXPECT_EQ(r.err, "");
}

TEST_F(XprStageTest, MissingXprEndsWithSixAndLeavesCat) {
  writeModel();
  ::remove(dir_.file("body.xpr").c_str());
  // The listings are out before the XPR image is loaded, so they appear although the run fails.
  // Because -c is given, the unchanged directory also shows that the CAT stage was not reached.
  RunResult r = runUnchanged({"-c", "-v", "body01"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, LISTINGS);
  EXPECT_EQ(r.err, "XPR file read error. : -1\n");
}

TEST_F(XprStageTest, RecordPastTheEndIsReportedAndSkipped) {
  writeModel();
  std::string lst = model_.modelInfo();
  std::string xpr = model_.xprImage(model_.original);
  // Two more records of vertex 3: one just past the end, one far beyond.
  char extra[128];
  // An offset of size - 11 leaves 11 bytes up to the image's end, too few for a vertex. The other
  // offset tests the arithmetic: 0xFFFFFFF8 + 12 is 0x100000004, which wraps to 4 in 32 bits and
  // would then look in range.
  snprintf(extra, sizeof extra, "%zX 0.1 0 0.2 0 1.3 0\nFFFFFFF8 0.1 0 0.2 0 1.3 0\n",
           xpr.size() - 11);
  writeFile(dir_.file("body01.lst"), lst + extra);
  RunResult r = runTool(dir_.path(), {"body01"});
  EXPECT_EQ(r.status, 0);
  snprintf(extra, sizeof extra,
           "XPR offset 0x%zX of record 6 is out of range - ignored.\n"
           "XPR offset 0xFFFFFFF8 of record 7 is out of range - ignored.\n",
           xpr.size() - 11);
  // The table already holds records 0 to 5, so the added lines are records 6 and 7. They cost a
  // warning each, but the status stays 0 and the other records are still carried into the image.
  EXPECT_EQ(r.err, extra);
  EXPECT_EQ(readFile(dir_.file("body.xpr")), model_.xprImage(model_.modified));
}

TEST_F(XprStageTest, FailedWriteEndsWithSevenAndLeavesTheImage) {
  struct Case {
    const char* name;
    mode_t mode;
    std::function<void()> inChild;
    const char* err;
    const char* notOnWindows;  // why the case cannot run there
  };
  // Root may write a file whatever its mode bits say, so the read-only case needs the child to
  // drop its capabilities first. The two cases tell -1, the image cannot be written, from -2, the
  // write broke off part-way.
  const Case CASES[] = {
      {"read-only image", 0444, dropCapabilitiesInChild(), "XPR file write error. : -1\n", nullptr},
      {"disk full part-way", 0644, [] { limitFileSize(64); }, "XPR file write error. : -2\n",
       "Windows has no file size limit to make a write fail part-way"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.notOnWindows) {
      noteSkippedCase(c.name, c.notOnWindows);
      continue;
    }
    writeModel();
    chmod(dir_.file("body.xpr").c_str(), c.mode);
    auto before = snapshot(dir_.path());
    // The limit in the second case is 64 bytes, so a smaller image would be written whole and the
    // case would test nothing.
    ASSERT_GT(before["body.xpr"].size(), 64u);
    RunResult r = runToolArgv(dir_.path(), {"vxmend", "-c", "body01"}, c.inChild);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Covers more than the XPR image: the CAT image must be untouched in spite of -c, and a partly
    // written temporary file must be gone.
    EXPECT_EQ(snapshot(dir_.path()), before);
    // Made writable again so that writeModel can replace the file for the next case.
    chmod(dir_.file("body.xpr").c_str(), 0644);
  }
}

}  // namespace

namespace {

const char* const REPORT = TETRAHEDRON_REPORT;

class CatStageTest : public EndToEndTest {};

TEST_F(CatStageTest, CheckModeReportsAndWritesNothing) {
  writeModel();
  // The second row adds -c and must give the same result: -i wins over it, and neither image is
  // written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-i", "-v", "body01"}, {"-c", "-v", "-i", "body01"}}) {
    RunResult r = runUnchanged(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("Both DXF files are probably correct.\n"
                                 "All vertexes were found in model information file.\n") +
                         LISTINGS + REPORT);
  }
}

TEST_F(CatStageTest, CheckModeNeverLoadsTheXprImage) {
  writeModel();
  ::remove(dir_.file("body.xpr").c_str());
  // A run that loads the XPR image ends with 6 when it is missing, so a status of 0 here shows
  // that check mode does without it.
  RunResult r = runUnchanged({"-i", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + REPORT);
}

TEST_F(CatStageTest, ModifyCatRewritesBothImages) {
  writeModel();
  auto expected = snapshot(dir_.path());
  expected["body.xpr"] = model_.xprImage(model_.modified);
  expected["body.cat"] = model_.catImage(model_.modified);
  // Guards against a fixture whose CAT image does not change with the edit, for which the
  // comparison below would prove nothing.
  ASSERT_NE(expected["body.cat"], model_.catImage(model_.original));
  RunResult r = runTool(dir_.path(), {"-c", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

TEST_F(CatStageTest, MissingCatEndsWithNine) {
  writeModel();
  ::remove(dir_.file("body.cat").c_str());
  // Check mode still needs the CAT image, since its report counts the hits in it. The verification
  // messages come first and stay in the output.
  RunResult r = runUnchanged({"-i", "body01"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "CAT file read error. : -1\n");
  EXPECT_EQ(r.out,
            "Both DXF files are probably correct.\n"
            "All vertexes were found in model information file.\n");
  // With -c the XPR image was already rewritten, and that stands.
  r = runTool(dir_.path(), {"-c", "body01"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "CAT file read error. : -1\n");
  EXPECT_EQ(readFile(dir_.file("body.xpr")), model_.xprImage(model_.modified));
}

TEST_F(CatStageTest, FailedCatWriteEndsWithTenAndLeavesIt) {
  writeModel();
  chmod(dir_.file("body.cat").c_str(), 0444);
  RunResult r = runToolArgv(dir_.path(), {"vxmend", "-c", "body01"}, dropCapabilitiesInChild());
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "CAT file write error. : -1\n");
  EXPECT_EQ(readFile(dir_.file("body.cat")), model_.catImage(model_.original));
  // The XPR image is saved before the CAT stage and is not rolled back when that stage fails, so
  // the two images can end up in different states.
  EXPECT_EQ(readFile(dir_.file("body.xpr")), model_.xprImage(model_.modified));
}

}  // namespace

namespace {

class ReliabilityTest : public EndToEndTest {};

// Out of memory, a run ends with the read error of the stage that needed
// it, never an abort, and writes nothing.
// Every address-space limit from where the tool can start to where it
// has room for the whole run: each run ends with a stage's exit code (or
// the system's loader refuses to start it), never an abort, -d's own work
// and a throw with no memory left to make it included.
TEST_F(ReliabilityTest, MemoryLimitSweepEndsEveryRunWithAStagesCode) {
  if (!canLimitMemory()) GTEST_SKIP() << whyNoMemoryLimit();
  const std::vector<std::vector<std::string>> RUNS = {{"-c", "body01"},
                                                      {"-c", "-b", "body01"},
                                                      {"-i", "body01"},
                                                      {"-d", "-b", "-c", "body01"},
                                                      {"-d", "-i", "body01"}};
  const std::set<int> STAGE_CODES = {0, 2, 4, 6, 7, 9, 10};
  const int LOADER_REFUSED = 127;
  for (const auto& args : RUNS) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    int completed = 0;
    for (uint64_t kib = 4096; kib <= 12288; kib += 64) {
      writeModel();
      std::vector<std::string> argv = {"vxmend"};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult r = runToolArgv(dir_.path(), argv, [&] { limitMemory(kib << 10); });
      ASSERT_TRUE(STAGE_CODES.count(r.status) || r.status == LOADER_REFUSED)
          << kib << " KiB: status " << r.status << "\n"
          << r.err;
      completed += r.status == 0;
      for (const std::string& name : tempFilesIn(dir_.path())) ADD_FAILURE() << name;
    }
    EXPECT_GT(completed, 0);  // the sweep reaches a limit the whole run fits in
  }
}

TEST_F(ReliabilityTest, OutOfMemoryEndsWithTheStagesReadError) {
  const uint64_t LIMIT = 32 << 20;  // address space: the tool, not the big file
  const std::string BIG(48 << 20, '#');
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(const std::string&)> grow;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // clang-format off
  const Case CASES[] = {
      {"drawing",            "body01_org.dxf", [&](const std::string& s) { return "999\n" + BIG + "\n" + s; },
       {"body01"},        2, "DXF file read error.\n"},
      {"model information",  "body01.lst",     [&](const std::string& s) { return s + BIG + "\n"; },
       {"body01"},        4, "Model information file read error. : -1\n"},
      {"XPR image",          "body.xpr",       [&](const std::string& s) { return s + BIG; },
       {"body01"},        6, "XPR file read error. : -2\n"},
      {"CAT image",          "body.cat",       [&](const std::string& s) { return s + BIG; },
       {"-i", "body01"},  9, "CAT file read error. : -2\n"},
  };
  // clang-format on
  if (!canLimitMemory()) GTEST_SKIP() << whyNoMemoryLimit();
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    writeModel();
    writeFile(dir_.file(c.file), c.grow(readFile(dir_.file(c.file))));
    auto before = snapshot(dir_.path());
    RunResult r = runToolArgv(
        dir_.path(),
        [&] {
          std::vector<std::string> argv = {"vxmend"};
          argv.insert(argv.end(), c.args.begin(), c.args.end());
          return argv;
        }(),
        [&] { limitMemory(LIMIT); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

// The tool's own standard output, full or closed, as a shell leaves it.
TEST_F(ReliabilityTest, LostStandardOutputEndsWithEight) {
  if (IS_WINDOWS) GTEST_SKIP() << "no /dev/full, and a child's streams are set before it starts";
  struct Case {
    const char* name;
    std::function<void()> inChild;
    const char* notUnderValgrind;  // why the case cannot run there
    std::string reason;            // as -d names it
  };
  const Case CASES[] = {
      {"disk full", [] { freopen("/dev/full", "w", stdout); }, nullptr, "the disk is full"},
      {"closed", [] { fclose(stdout); }, "valgrind's log file takes the closed stream's number",
       strerror(EBADF)},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (c.notUnderValgrind && underValgrind()) {
      noteSkippedCase(c.name, c.notUnderValgrind);
      continue;
    }
    writeModel();
    RunResult r = runToolArgv(dir_.path(), {"vxmend", "-i", "-v", "body01"}, c.inChild);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "Output write error.\n");
    // A real run writes its images as asked, and nothing it prints lands in them.
    r = runToolArgv(dir_.path(), {"vxmend", "-c", "-v", "body01"}, c.inChild);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "Output write error.\n");
    EXPECT_EQ(readFile(dir_.file("body.xpr")), model_.xprImage(model_.modified));
    EXPECT_EQ(readFile(dir_.file("body.cat")), model_.catImage(model_.modified));
    // -d names the failed write's reason, not what a later call left.
    writeModel();
    r = runToolArgv(dir_.path(), {"vxmend", "-c", "-v", "-d", "body01"}, c.inChild);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err,
              "Output write error.\n"
              "  what the run printed on standard output was lost: " +
                  c.reason +
                  "\n"
                  "  the images were written all the same, as asked\n");
  }
}

class DescribeTest : public EndToEndTest {};

// The causes that need a process of their own: permissions that bind root
// too. (A file size limit would cut the run's own error output as well.) The run without -d prints
// just the message; with -d the message comes first and the lines after it name the cause.
TEST_F(DescribeTest, NamesTheSystemsReasonForFilesItCannotReadOrWrite) {
  struct Case {
    const char* name;
    const char* file;
    mode_t mode;
    std::function<void()> inChild;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::vector<std::string> facts;
    const char* notOnWindows;  // why the case cannot run there
  };
  // The CAT case has one more fact than the others: by then the XPR image has been replaced, and
  // the description must tell the user so.
  const Case CASES[] = {
      {"unreadable drawing",
       "body01_org.dxf",
       0,
       dropCapabilitiesInChild(),
       {"body01"},
       2,
       "DXF file read error.\n",
       {"original drawing: body01_org.dxf", "no permission"},
       "Windows lets a file without mode bits be read"},
      {"read-only XPR image",
       "body.xpr",
       0444,
       dropCapabilitiesInChild(),
       {"-c", "body01"},
       7,
       "XPR file write error. : -1\n",
       {"image: body.xpr", "it cannot be written: no permission; the image is as it was"},
       nullptr},
      {"read-only CAT image",
       "body.cat",
       0444,
       dropCapabilitiesInChild(),
       {"-c", "body01"},
       10,
       "CAT file write error. : -1\n",
       {"image: body.cat", "no permission", "body.xpr has already been rewritten"},
       nullptr},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.notOnWindows) {
      noteSkippedCase(c.name, c.notOnWindows);
      continue;
    }
    std::vector<RunResult> runs;
    // The order matters: runs[0] is the plain run and runs[1] the one with -d, and the checks
    // below rely on these places.
    for (bool describe : {false, true}) {
      // Repeated for both runs, because in the CAT case the first one has already rewritten
      // body.xpr.
      writeModel();
      chmod(dir_.file(c.file).c_str(), c.mode);
      std::vector<std::string> argv = {"vxmend"};
      if (describe) argv.push_back("-d");
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      runs.push_back(runToolArgv(dir_.path(), argv, c.inChild));
      chmod(dir_.file(c.file).c_str(), 0644);
    }
    EXPECT_EQ(runs[0].status, c.status);
    EXPECT_EQ(runs[0].err, c.message);
    EXPECT_EQ(runs[1].status, c.status);
    EXPECT_EQ(runs[1].out, runs[0].out);
    // The message must stand at the very start. This is an assertion because the search below
    // skips the message by its length, which makes sense only if it is there.
    ASSERT_EQ(runs[1].err.compare(0, c.message.size(), c.message), 0) << runs[1].err;
    for (const std::string& fact : c.facts) {
      // The search starts behind the message, so a fact counts only when the lines added by -d
      // contain it.
      EXPECT_NE(runs[1].err.find(fact, c.message.size()), std::string::npos) << runs[1].err;
    }
  }
}

}  // namespace

namespace {

class BackupTest : public EndToEndTest {
 protected:
  // Gives the permission bits without the file type, or 0 when the file cannot be examined, so a
  // missing backup fails the comparison with 0640 or 0604.
  mode_t modeOf(const std::string& name) {
    struct stat st;
    return stat(dir_.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(BackupTest, BackupsHoldTheImagesAsTheyWere) {
  writeModel();
  // One image starts with an older backup and the other with none, so a single run covers both
  // replacing a backup and creating one.
  writeFile(dir_.file("body.cat.bak"), "older backup");
  // The two images get different modes, so a backup made with some default mode, or with the other
  // image's, would be noticed.
  chmod(dir_.file("body.xpr").c_str(), 0640);
  chmod(dir_.file("body.cat").c_str(), 0604);
  auto expected = snapshot(dir_.path());
  expected["body.xpr"] = model_.xprImage(model_.modified);
  expected["body.cat"] = model_.catImage(model_.modified);
  expected["body.xpr.bak"] = model_.xprImage(model_.original);
  expected["body.cat.bak"] = model_.catImage(model_.original);
  RunResult r = runTool(dir_.path(), {"-b", "-c", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir_.path()), expected);
  if (!IS_WINDOWS) {
    EXPECT_EQ(modeOf("body.xpr.bak"), 0640u);
    EXPECT_EQ(modeOf("body.cat.bak"), 0604u);
  }
  // A second run's backups hold the first run's result (the edit is
  // carried again, to the same images).
  expected["body.xpr.bak"] = model_.xprImage(model_.modified);
  // Just one generation is kept: the original images, which the first run had saved, are gone from
  // the backups after the second.
  expected["body.cat.bak"] = model_.catImage(model_.modified);
  r = runTool(dir_.path(), {"-c", "body01", "-b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

TEST_F(BackupTest, CheckModeMakesNoBackup) {
  writeModel();
  // -i wins over -b and -c together: nothing is saved, so there is nothing to back up.
  RunResult r = runUnchanged({"-b", "-c", "-i", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(FOUND_BOTH) + TETRAHEDRON_REPORT);
}

// The XPR image is replaced with its backup; the CAT image's save fails, and
// its older backup stays.
TEST_F(BackupTest, FailedCatSaveLeavesItsBackup) {
  struct Case {
    const char* name;
    mode_t mode;
    std::function<void()> inChild;
    const char* err;
    const char* notOnWindows;  // why the case cannot run there
  };
  // The limit is 32 KiB and the CAT image is padded by 64 KiB, so the XPR save and its backup
  // succeed and the failure falls in the CAT save. In the read-only case the mode does the same.
  const Case CASES[] = {
      {"read-only CAT image", 0444, dropCapabilitiesInChild(), "CAT file write error. : -1\n",
       nullptr},
      {"disk full in the CAT save", 0644, [] { limitFileSize(32 << 10); },
       "CAT file write error. : -2\n",
       "Windows has no file size limit to make a write fail part-way"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    if (IS_WINDOWS && c.notOnWindows) {
      noteSkippedCase(c.name, c.notOnWindows);
      continue;
    }
    writeModel();
    ::remove(dir_.file("body.xpr.bak").c_str());
    // Larger than the file size limit, which the XPR image is not.
    writeFile(dir_.file("body.cat"), model_.catImage(model_.original) + std::string(64 << 10, 'Z'));
    writeFile(dir_.file("body.cat.bak"), "older backup");
    chmod(dir_.file("body.cat").c_str(), c.mode);
    // Taken after the padding and the older backup are in place, so the comparison expects both to
    // survive. Just the XPR image and its new backup differ from it.
    auto expected = snapshot(dir_.path());
    expected["body.xpr"] = model_.xprImage(model_.modified);
    expected["body.xpr.bak"] = model_.xprImage(model_.original);
    RunResult r = runToolArgv(dir_.path(), {"vxmend", "-b", "-c", "body01"}, c.inChild);
    // Restored before the checks, so that writeModel can replace the file in the next case.
    chmod(dir_.file("body.cat").c_str(), 0644);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir_.path()), expected);
  }
}

}  // namespace
