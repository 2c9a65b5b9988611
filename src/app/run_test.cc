#include "app/run.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_fixture.h"
#include "test_util.h"

namespace {

struct Parsed {
  CommandLine result;
  RunOptions options;
  RunNames names;
  std::string err;
};

Parsed parseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "vxmend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Parsed p;
  CapturedStream err;
  p.result =
      parseCommandLine(static_cast<int>(args.size()), argv.data(), &p.options, &p.names, err.get());
  p.err = err.text();
  return p;
}

TEST(CommandLineTest, Options) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool modifyCat, listVertices, checkOnly;
    double tolerance;
    std::string err;
  };
  // clang-format off
  const Case CASES[] = {
      // name
      //  args                              -c     -v     -i     -e    err
      {"none",
       {"b"},                               false, false, false, 0.0,  ""},
      {"all, before and after the name",
       {"-c", "b", "-v", "-i", "-e0.5"},    true,  true,  true,  0.5,  ""},
      {"only the second character counts",
       {"-cv", "-ix", "b"},                 true,  false, true,  0.0,  ""},
      {"upper case is unrecognized",
       {"-V", "b"},                         false, false, false, 0.0,
       "Unrecognized option 'V' - ignored.\n"},
      {"lone dash prints NUL",
       {"-", "b"},                          false, false, false, 0.0,
       std::string("Unrecognized option '\0' - ignored.\n", 35)},
      {"dash-name is an option",
       {"-model01", "b"},                   false, false, false, 0.0,
       "Unrecognized option 'm' - ignored.\n"},
      {"-e without a number keeps the tolerance",
       {"-e0.25", "-e", "-ex", "b"},        false, false, false, 0.25, ""},
      {"last -e wins",
       {"-e0.01", "-e0.02", "b"},           false, false, false, 0.02, ""},
      {"-e reads like %lf",
       {"-e  1e-3xyz", "b"},                false, false, false, 1e-3, ""},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.result, COMMAND_RUN);
    EXPECT_EQ(p.options.modifyCat, c.modifyCat);
    EXPECT_EQ(p.options.listVertices, c.listVertices);
    EXPECT_EQ(p.options.checkOnly, c.checkOnly);
    EXPECT_EQ(p.options.tolerance, c.tolerance);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(CommandLineTest, Names) {
  struct Case {
    const char* argument;
    const char* name;
    const char* base;
  };
  const Case CASES[] = {
      {"body01", "body01", "body"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst", "abcdefghijklmnopqr"},
      {"sub/body01", "sub/body01", "sub/body"},
      {"ab", "ab", ""},
      {"b", "b", ""},
      {"", "", ""},
      {"abcdefghijklmnopqrst\\:", "abcdefghijklmnopqrst", "abcdefghijklmnopqr"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.argument);
    Parsed p = parseArgs({c.argument});
    EXPECT_EQ(p.result, COMMAND_RUN);
    EXPECT_EQ(p.names.name, c.name);
    EXPECT_EQ(p.names.base, c.base);
    EXPECT_EQ(p.names.org, std::string(c.name) + "_org");
    EXPECT_EQ(p.names.mod, std::string(c.name) + "_mod");
  }
}

TEST(CommandLineTest, EntitiesOnlyOption) {
  EXPECT_FALSE(parseArgs({"b"}).options.entitiesOnly);
  EXPECT_TRUE(parseArgs({"b", "-s"}).options.entitiesOnly);
  EXPECT_TRUE(parseArgs({"-sx", "b"}).options.entitiesOnly);
}

TEST(CommandLineTest, LastNameWins) {
  Parsed p = parseArgs({"first01", "-v", "second02"});
  EXPECT_EQ(p.names.name, "second02");
  EXPECT_TRUE(p.options.listVertices);
}

TEST(CommandLineTest, PathIsRefusedAtOnce) {
  EXPECT_EQ(parseArgs({"sub\\body01"}).result, COMMAND_PATH);
  EXPECT_EQ(parseArgs({"c:body01"}).result, COMMAND_PATH);
  // Arguments after the refused name are not looked at.
  Parsed p = parseArgs({"c:body01", "-X"});
  EXPECT_EQ(p.result, COMMAND_PATH);
  EXPECT_EQ(p.err, "");
  // A later valid name does not rescue it.
  EXPECT_EQ(parseArgs({"c:x", "body01"}).result, COMMAND_PATH);
}

TEST(CommandLineTest, NoFileNameIsUsage) {
  EXPECT_EQ(parseArgs({}).result, COMMAND_USAGE);
  Parsed p = parseArgs({"-c", "-X"});
  EXPECT_EQ(p.result, COMMAND_USAGE);
  EXPECT_EQ(p.err, "Unrecognized option 'X' - ignored.\n");
}

}  // namespace

namespace {

const char USAGE[] =
    "Missing parameter.\n"
    "vxmend [-c] [-v] [-i] [-s] [-d] [-b] [-eXXX] filename\n"
    "    -c    : Modify vertex data not only XPR but also of CAT.\n"
    "    -v    : Output vertex data list of DXF/XPR.\n"
    "    -i    : Check vertex data without modifying.\n"
    "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"
    "    -s    : Read vertexes only from ENTITIES section of DXF.\n"
    "    -d    : Describe why a run failed, or what it changed.\n"
    "    -b    : Keep each image's previous content in a .bak file beside it.\n";

const char FOUND_BOTH[] =
    "Both DXF files are probably correct.\n"
    "All vertexes were found in model information file.\n";

// Runs runVxmend in this process, in dir as the working directory.
struct InProcessRun {
  int status;
  std::string out;
  std::string err;
};

// The output goes to toOut when one is given, else it is captured.
InProcessRun runInProcess(const std::string& dir, std::vector<std::string> args,
                          FILE* toOut = nullptr) {
  args.insert(args.begin(), "vxmend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  CapturedStream out, err;
  InProcessRun r;
  r.status =
      runVxmend(static_cast<int>(args.size()), argv.data(), toOut ? toOut : out.get(), err.get());
  std::filesystem::current_path(home);
  r.out = out.text();
  r.err = err.text();
  return r;
}

// Every exit code's message and what comes before it on the output stream,
// from the driver called in this process. The write failures (7 and 10)
// need permissions or limits that bind the whole process: the child-process
// tests in tests/end_to_end_test.cc cover them.
TEST(RunVxmendTest, ExitCodesAndMessages) {
  const std::string DROP = "\x01";  // as a file's content: remove the file
  std::string fullTable;
  for (int j = 0; j < 4096; ++j) fullTable += "0 0 0 0 0 0 0\n";
  struct Case {
    const char* name;
    const char* file;  // the file of the model replaced, or none
    std::string content;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string xprSkips =
      "XPR offset 0x10 of record 1 is out of range - ignored.\n"
      "XPR offset 0x1C of record 2 is out of range - ignored.\n"
      "XPR offset 0x28 of record 3 is out of range - ignored.\n"
      "XPR offset 0x34 of record 4 is out of range - ignored.\n"
      "XPR offset 0x40 of record 5 is out of range - ignored.\n";
  const std::string report = std::string(FOUND_BOTH) + TETRAHEDRON_REPORT;
  const std::string dxfOnly = "Both DXF files are probably correct.\n";
  // clang-format off
  const Case CASES[] = {
      // name                    file              content          args              status
      //   out         err
      {"no argument",            nullptr,          "",              {},               -1,
       "",         USAGE},
      {"no file name",           nullptr,          "",              {"-q"},           -1,
       "",         std::string("Unrecognized option 'q' - ignored.\n") + USAGE},
      {"path in the name",       nullptr,          "",              {"c:body01"},      1,
       "",         "Can not include the path into file name.\n"},
      {"drawing missing",        "body01_org.dxf", DROP,            {"-i", "body01"},  2,
       "",         "DXF file read error.\n"},
      {"drawing unreadable",     "body01_mod.dxf", "10\n1\n20\n\n", {"-i", "body01"},  2,
       "",         "DXF file read error.\n"},
      {"counts differ",          "body01_mod.dxf", "10\n1\n30\n3\n", {"body01"},        3,
       "",         "Illegal DXF file. 4 - 1\n"},
      {"table missing",          "body01.lst",     DROP,            {"-i", "body01"},  4,
       dxfOnly,    "Model information file read error. : -1\n"},
      {"table full",             "body01.lst",     fullTable,       {"body01"},        4,
       "",         "Model information file read error. : -2\n"},
      {"vertex without record",  "body01.lst",     "heading\n",     {"body01"},        5,
       "",         "Some vertexes were not found in model information file.\n"},
      {"XPR image missing",      "body.xpr",       DROP,            {"-c", "body01"},  6,
       "",         "XPR file read error. : -1\n"},
      {"XPR image empty",        "body.xpr",       "",              {"body01"},        0,
       "",         xprSkips},
      {"CAT image missing, -c",  "body.cat",       DROP,            {"-c", "body01"},  9,
       "",         "CAT file read error. : -1\n"},
      {"CAT image missing, -i",  "body.cat",       DROP,            {"-i", "body01"},  9,
       FOUND_BOTH, "CAT file read error. : -1\n"},
      {"check mode",             nullptr,          "",              {"-i", "body01"},  0,
       report,     ""},
      {"both images rewritten",  nullptr,          "",              {"-c", "body01"},  0,
       "",         ""},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ModelFixture::tetrahedron().write(dir.path(), "body01");
    if (c.file && c.content == DROP) {
      ASSERT_EQ(::remove(dir.file(c.file).c_str()), 0);
    } else if (c.file) {
      writeFile(dir.file(c.file), c.content);
    }
    InProcessRun r = runInProcess(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A report that cannot be written is no success: the run ends with 8, but
// does all it was asked; an earlier failure keeps its own code.
TEST(RunVxmendTest, LostOutputEndsWithEight) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dropXpr;
    int status;
    std::string err;
    bool xprRewritten;
  };
  // clang-format off
  const Case CASES[] = {
      // name                            args                     drop XPR  status
      //   err                                   XPR rewritten
      {"check report lost",              {"-i", "-v", "body01"},  false,    8,
       "Output write error.\n",                 false},
      {"listings lost, images written",  {"-v", "body01"},        false,    8,
       "Output write error.\n",                 true},
      {"a real run prints nothing",      {"body01"},              false,    0,
       "",                                      true},
      {"an earlier failure counts",      {"-v", "body01"},        true,     6,
       "XPR file read error. : -1\n",           false},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ModelFixture model = ModelFixture::tetrahedron();
    model.write(dir.path(), "body01");
    if (c.dropXpr) {
      ASSERT_EQ(::remove(dir.file("body.xpr").c_str()), 0);
    }
    // A stream open for reading only: every write to it fails.
    writeFile(dir.file("report.txt"), "");
    FILE* lost = fopen(dir.file("report.txt").c_str(), "r");
    ASSERT_NE(lost, nullptr);
    InProcessRun r = runInProcess(dir.path(), c.args, lost);
    fclose(lost);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!c.dropXpr) {
      EXPECT_EQ(readFile(dir.file("body.xpr")) == model.xprImage(model.modified), c.xprRewritten);
    }
  }
}

}  // namespace
