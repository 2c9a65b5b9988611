#include "app/run.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "faulty_file_system.h"
#include "io/temp_name.h"
#include "model_fixture.h"
#include "test_util.h"

namespace {

// Runs runVxmend in this process, in dir as the working directory.
struct InProcessRun {
  // The value as runVxmend returned it, before a system narrows it to an exit status, so a call
  // without a file name reads as -1.
  int status;
  std::string out;
  std::string err;
  std::string folder;  // the working directory, as the system names it
};

// The output goes to toOut when one is given, else it is captured.
InProcessRun runInProcess(const std::string& dir, std::vector<std::string> args,
                          FILE* toOut = nullptr, const RunOptions& defaults = RunOptions()) {
  // Takes args by value for the same reason as parseArgs: argv points into these strings for the
  // length of the run.
  args.insert(args.begin(), "vxmend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The tool looks for its files in the current folder, so the run has to move there. That folder
  // is shared by the whole process, so it is remembered here and set back before returning.
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  CapturedStream out, err;
  InProcessRun r;
  // Asked of the system after the move instead of copied from dir, since the two can be spelled
  // differently, for example through a symbolic link, and the description prints the system's
  // form.
  r.folder = std::filesystem::current_path().string();
  r.status = runVxmend(static_cast<int>(args.size()), argv.data(), toOut ? toOut : out.get(),
                       err.get(), defaults);
  std::filesystem::current_path(home);
  // Stays empty when toOut was given, because nothing was then written to the captured stream.
  r.out = out.text();
  r.err = err.text();
  return r;
}

// A report longer than the buffer it is made in, with vertex numbers wider
// than their field, reads as printf writes it: a strip of vertices away
// from the origin (whose pattern the filler holds), each pattern six times
// over in the CAT image, every third vertex moved and stored twice, so
// that its second record finds nothing.
TEST(RunVxmendTest, LongCheckReportReadsAsPrintfWritesIt) {
  ModelFixture model;
  // Vertices 1000 to 1099 need four digits where the report's field is three wide. The count also
  // sets the report's length: 1100 records plus 367 repeated ones make 1467 lines of about 39
  // bytes, some 57,000 bytes.
  const int VERTICES = 1100;
  for (int i = 0; i < VERTICES; ++i) {
    // X grows by 10 with each vertex, so no two share a pattern. Y switches between 0 and 10,
    // which keeps the triangles of the strip from being flat lines.
    model.original.push_back({10.0 * i + 5, 10.0 * (i % 2), 1.0});
    model.modified.push_back({10.0 * i + 5, 10.0 * (i % 2), i % 3 == 0 ? 2.5 : 1.0});
    if (i + 2 < VERTICES) model.faces.push_back({i, i + 1, i + 2});
    model.records.push_back(i);
    // The repeat follows directly after the first record, so the list runs 0, 0, 1, 2, 3, 3, 4 and
    // so on. These are the moved vertices; an unmoved one would be found again, as its pattern is
    // replaced with itself.
    if (i % 3 == 0) model.records.push_back(i);
  }
  TempDir dir;
  model.write(dir.path(), "body01");
  const std::string cat = model.catImage(model.original);
  std::string sixTimes;
  // One image holds each pattern twice, so three copies in a row give the 6 the report has to
  // count.
  for (int k = 0; k < 3; ++k) sixTimes += cat;
  writeFile(dir.file("body.cat"), sixTimes);
  std::string expected = FOUND_BOTH;
  // Which vertices have had a record already. The first record of a moved vertex uses up its
  // pattern, in check mode too, so vertex 0 is reported with 6 occurrences and, on the next line,
  // as not found.
  std::vector<bool> seen(VERTICES, false);
  for (int v : model.records) {
    char line[64];
    if (seen[static_cast<size_t>(v)] && v % 3 == 0) {
      snprintf(line, sizeof line, "vertex[%3d] was NOT found in CAT file.\n", v);
    } else {
      snprintf(line, sizeof line, "vertex[%3d] was found in CAT file. : %llu\n", v, 6ull);
    }
    seen[static_cast<size_t>(v)] = true;
    expected += line;
  }
  // Guards the test itself: should the model shrink, the report might fit into one buffer and the
  // case would pass without trying anything. The limit is 40,960 bytes.
  ASSERT_GT(expected.size(), size_t(40) << 10);
  InProcessRun r = runInProcess(dir.path(), {"-i", "body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Compared as a truth value, so that a mismatch does not print two texts of this length.
  EXPECT_TRUE(r.out == expected);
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
    // Whether body.xpr must hold the modified drawing's vertices afterwards. Losing the output
    // does not stop the writing, so this is true beside status 8, except in check mode, which
    // writes no image. It is not looked at when the image was removed.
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
      {"-d summary lost too",            {"-d", "body01"},        false,    8,
       "Output write error.\n",                 true},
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
    // With -d the description follows the message.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    const bool described = std::find(c.args.begin(), c.args.end(), "-d") != c.args.end();
    if (described) {
      EXPECT_NE(r.err.find("the images were written all the same"), std::string::npos);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (!c.dropXpr) {
      // Works in both directions: a row with false fails if the image was rewritten after all.
      // This needs the two drawings to give different images, which they do because two vertices
      // move.
      EXPECT_EQ(readFile(dir.file("body.xpr")) == model.xprImage(model.modified), c.xprRewritten);
    }
  }
}

}  // namespace

namespace {

// The tetrahedron's drawing with a header point at the origin first, as a
// CAD program saves one: a vertex no record holds, outside ENTITIES.
std::string withHeaderPoint(const std::string& drawing) {
  return "0\nSECTION\n2\nHEADER\n9\n$INSBASE\n10\n0\n20\n0\n30\n0\n0\nENDSEC\n" + drawing;
}

std::string points(int n) {
  std::string dxf;
  for (int k = 0; k < n; ++k) dxf += "10\n" + std::to_string(k) + "\n20\n0\n30\n0\n";
  return dxf;
}

// One row per cause that -d explains: the run with -d prints on standard
// error exactly what it prints without, then the lines that explain it,
// whole; its standard output and its exit code are those of the run without
// -d. The numbers read only in part follow the explanation.
TEST(RunVxmendTest, DescribeNamesTheCauseOfEachFailure) {
  const std::string DROP = "\x01";    // as a file's content: remove the file
  const std::string FOLDER = "\x02";  // make a folder of that name
  const ModelFixture model = ModelFixture::tetrahedron();
  std::vector<Corner> absorbed = model.modified;
  absorbed[1] = absorbed[0];  // moved onto vertex 0, so the modified drawing drops it
  std::string fullTable;
  for (int j = 0; j < 4096; ++j) fullTable += "0 0 0 0 0 0 0\n";
  std::string nearMiss = model.modelInfo();
  nearMiss.replace(nearMiss.find(" 1.1 "), 5, " 1.10000002 ");  // record 2, vertex 1
  nearMiss.replace(nearMiss.rfind(" 1.1 "), 5, " 1.2 ");        // record 5, vertex 1
  using Files = std::vector<std::pair<const char*, std::string>>;
  struct Case {
    const char* name;
    Files files;  // replaced in the tetrahedron's model
    std::vector<std::string> args;
    int status;
    std::string message;    // standard error without -d
    std::string described;  // the lines -d adds, whole
  };
  const std::string binary = std::string("AutoCAD Binary DXF\r\n\x1a\0", 22) + "\x10\x00";
  std::string crOnly = model.drawing(model.modified);
  for (char& c : crOnly) {
    if (c == '\n') c = '\r';
  }
  const std::string NOT_FOUND = "it cannot be opened: not found (no such file or folder)\n";
  const char HERE_MARK[] = "@HERE@";  // the run's current folder, as the system names it
  const std::string HERE =
      std::string("  names are taken from the current folder, ") + HERE_MARK + "\n";
  const std::string IN_PART = "  numbers read only in part (what follows a number is ignored):\n";
  // 25 points whose X is followed by a unit, in each drawing: the first 20
  // are named, the rest counted.
  std::string unitPoints;
  for (int k = 0; k < 25; ++k) unitPoints += "10\n" + std::to_string(k) + " mm\n20\n0\n30\n0\n";
  std::string unitsNamed;
  for (int k = 0; k < 20; ++k) {
    unitsNamed += "    body01_org.dxf line " + std::to_string(6 * k + 2) +
                  ", the value of group code 10, was read as " + std::to_string(k) + ": \"" +
                  std::to_string(k) + " mm\"\n";
  }
  std::string twentyUnmatched;
  for (int k = 0; k < 20; ++k) {
    char line[96];
    snprintf(line, sizeof line,
             "  vertex %4d :   0.%03d00000,   0.00000000,   0.00000000  (line %d)\n", k, k,
             6 * k + 1);
    twentyUnmatched += std::string(line) +
                       "    nearest record    1 :   9.00000000,   9.00000000,   9.00000000, "
                       "largest axis difference 9\n";
  }
  // clang-format off
  const std::vector<Case> CASES = {
      {"path", {}, {"-d", "sub\\body01"}, 1, "Can not include the path into file name.\n",
       "  the name \"sub\\body01\" holds '\\' (character 4), which makes it a path\n"
       "  run vxmend in the model's folder and give the name alone, as in: vxmend body01\n"},
      {"path, -d after the refused name", {}, {"c:body01", "-d"}, 1,
       "Can not include the path into file name.\n",
       "  the name \"c:body01\" holds ':' (character 2), which makes it a path\n"
       "  run vxmend in the model's folder and give the name alone, as in: vxmend body01\n"},
      {"path, ranges read in part", {}, {"-d", "-eabc", "-e0.25mm", "-e", "c:body01"}, 1,
       "Can not include the path into file name.\n",
       "  the name \"c:body01\" holds ':' (character 2), which makes it a path\n"
       "  run vxmend in the model's folder and give the name alone, as in: vxmend body01\n"
       + IN_PART +
       "    option \"-eabc\" holds no number and was ignored; the range is 0.25\n"
       "    option \"-e0.25mm\" was read as 0.25, the rest ignored; the range is 0.25\n"
       "    option \"-e\" holds no number and was ignored; the range is 0.25\n"},
      {"drawing missing", {{"body01_mod.dxf", DROP}}, {"-d", "body01"}, 2, "DXF file read error.\n",
       "  modified drawing: body01_mod.dxf\n  " + NOT_FOUND + HERE},
      {"drawing is a folder", {{"body01_org.dxf", FOLDER}}, {"-d", "body01"}, 2,
       "DXF file read error.\n",
       "  original drawing: body01_org.dxf\n"
       "  it cannot be opened: it is a folder, not a file\n"},
      {"name cut to 20 characters", {}, {"-d", "abcdefghijklmnopqrstuvwxyz"}, 2,
       "DXF file read error.\n",
       "  original drawing: abcdefghijklmnopqrst_org.dxf\n  " + NOT_FOUND + HERE +
       "  the name \"abcdefghijklmnopqrstuvwxyz\" has 26 characters; only the first 20 were used: "
       "\"abcdefghijklmnopqrst\"\n"},
      {"name typed with .dxf", {}, {"-d", "body01_org.dxf"}, 2, "DXF file read error.\n",
       "  original drawing: body01_org.dxf_org.dxf\n  " + NOT_FOUND + HERE +
       "  the name ends in .dxf: give NAME alone, the part that NAME_org.dxf and NAME_mod.dxf "
       "share\n"},
      {"binary drawing", {{"body01_org.dxf", binary}}, {"-d", "body01"}, 2,
       "DXF file read error.\n",
       "  original drawing: body01_org.dxf\n"
       "  it is a binary DXF drawing, which vxmend cannot read: save it as text DXF\n"},
      {"more than 4095 vertices", {{"body01_mod.dxf", points(4100)}}, {"-d", "body01"}, 2,
       "DXF file read error.\n",
       "  modified drawing: body01_mod.dxf\n"
       "  it has more than 4095 distinct vertices: the 4096th begins at line 24571\n"
       "  option -m reads models of any size, beyond 4095 vertices and records\n"},
      {"coordinate without a number", {{"body01_org.dxf", "10\n1\n20\n  1 mm\n20\nabc\n"}},
       {"-d", "body01"}, 2, "DXF file read error.\n",
       "  original drawing: body01_org.dxf\n"
       "  line 6, the value of group code 20, holds no number: \"abc\"\n"
       + IN_PART +
       "    body01_org.dxf line 4, the value of group code 20, was read as 1: \"  1 mm\"\n"},
      {"vertex absorbed by another", {{"body01_mod.dxf", model.drawing(absorbed)}},
       {"-d", "body01"}, 3, "Illegal DXF file. 4 - 3\n",
       "  body01_org.dxf has 4 distinct vertices, body01_mod.dxf has 3\n"
       "  the lists part ways at vertex 1:\n"
       "    original    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    original    1 :   1.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    original    2 :   0.10000000,   1.20000000,   0.30000000  (line 21)\n"
       "    modified    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    modified    1 :   0.10000000,   1.20000000,   0.30000000  (line 21)\n"
       "    modified    2 :   0.10000000,   0.25050000,   1.80000000  (line 49)\n"
       "  body01_mod.dxf dropped a point as within the tolerance 0 of its vertex 0:\n"
       "    point           0.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    vertex      0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"},
      {"points outside ENTITIES",
       {{"body01_mod.dxf", withHeaderPoint(model.drawing(model.modified))}},
       {"-d", "body01"}, 3, "Illegal DXF file. 4 - 5\n",
       "  body01_org.dxf has 4 distinct vertices, body01_mod.dxf has 5\n"
       "  the lists part ways at vertex 0:\n"
       "    original    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    original    1 :   1.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    modified    0 :   0.00000000,   0.00000000,   0.00000000  (line 7)\n"
       "    modified    1 :   0.10000000,   0.20000000,   0.30000000  (line 23)\n"
       "  the counts would agree with -s (4 - 4)\n"},
      {"tolerance merges in one drawing", {}, {"-d", "-e1.2", "body01"}, 3,
       "Illegal DXF file. 1 - 3\n",
       "  body01_org.dxf has 1 distinct vertices, body01_mod.dxf has 3\n"
       "  the lists part ways at vertex 1:\n"
       "    original    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    original    1 : (none: the list ends)\n"
       "    modified    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    modified    1 :   1.35000000,   0.20000000,   0.30000000  (line 15)\n"
       "    modified    2 :   0.10000000,   0.25050000,   1.80000000  (line 49)\n"
       "  body01_org.dxf dropped a point as within the tolerance 1.2 of its vertex 0:\n"
       "    point           1.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    vertex      0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "  the counts would agree with tolerance 0 (4 - 4), with -s and tolerance 0 (4 - 4)\n"},
      {"table missing", {{"body01.lst", DROP}}, {"-d", "body01"}, 4,
       "Model information file read error. : -1\n",
       "  model information file: body01.lst\n  " + NOT_FOUND + HERE},
      {"table missing, coordinates read in part",
       {{"body01.lst", DROP}, {"body01_org.dxf", unitPoints}, {"body01_mod.dxf", unitPoints}},
       {"-d", "body01"}, 4, "Model information file read error. : -1\n",
       "  model information file: body01.lst\n  " + NOT_FOUND + HERE + IN_PART + unitsNamed +
       "    and 30 more\n"},
      {"table is a folder", {{"body01.lst", FOLDER}}, {"-d", "body01"}, 4,
       "Model information file read error. : -1\n",
       "  model information file: body01.lst\n"
       "  it cannot be opened: it is a folder, not a file\n"},
      {"table full", {{"body01.lst", fullTable}}, {"-d", "body01"}, 4,
       "Model information file read error. : -2\n",
       "  model information file: body01.lst\n"
       "  it has 4096 lines or more: line 4096 is one more than the 4095 records it can hold "
       "(every line takes one, a heading or a blank line too)\n"
       "  option -m reads models of any size, beyond 4095 vertices and records\n"},
      {"record off by a rounding", {{"body01.lst", nearMiss}}, {"-d", "body01"}, 5,
       "Some vertexes were not found in model information file.\n",
       "  1 of the 4 vertices of body01_org.dxf have no record in body01.lst (a record must agree "
       "within 1e-08 on every axis):\n"
       "  vertex    1 :   1.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    nearest record    2 :   1.10000002,   0.20000000,   0.30000000, "
       "largest axis difference 2e-08\n"},
      {"header point without a record",
       {{"body01_org.dxf", withHeaderPoint(model.drawing(model.original))},
        {"body01_mod.dxf", withHeaderPoint(model.drawing(model.modified))}},
       {"-d", "body01"}, 5, "Some vertexes were not found in model information file.\n",
       "  1 of the 5 vertices of body01_org.dxf have no record in body01.lst (a record must agree "
       "within 1e-08 on every axis):\n"
       "  vertex    0 :   0.00000000,   0.00000000,   0.00000000  (line 7)\n"
       "    nearest record    1 :   0.10000000,   0.20000000,   0.30000000, "
       "largest axis difference 0.3\n"
       "  with -s every vertex would have a record (4 vertices)\n"},
      {"more than 20 without a record",
       {{"body01_org.dxf", points(25)}, {"body01_mod.dxf", points(25)},
        {"body01.lst", "x\n0 9 0 9 0 9 0\n"}},
       {"-d", "body01"}, 5, "Some vertexes were not found in model information file.\n",
       "  25 of the 25 vertices of body01_org.dxf have no record in body01.lst (a record must "
       "agree within 1e-08 on every axis):\n"
       + twentyUnmatched +
       "  and 5 more vertices without a record\n"},
      {"table of commas",
       {{"body01.lst", "offset,x,cat0,y,cat1,z,cat2\n0010,0.1,0,0.2,0,0.3,0\n0010,1.1,0,0.2,0,0.3,0\n"}},
       {"-d", "body01"}, 5, "Some vertexes were not found in model information file.\n",
       "  4 of the 4 vertices of body01_org.dxf have no record in body01.lst (a record must agree "
       "within 1e-08 on every axis):\n"
       "  no line of body01.lst holds the seven fields of a record (offset, x, word, y, word, z, "
       "word, separated by blanks); line 2 is \"0010,0.1,0,0.2,0,0.3,0\"\n"
       "  its fields are separated by commas: separate them by blanks or tabs\n"},
      {"empty table", {{"body01.lst", ""}}, {"-d", "body01"}, 5,
       "Some vertexes were not found in model information file.\n",
       "  4 of the 4 vertices of body01_org.dxf have no record in body01.lst (a record must agree "
       "within 1e-08 on every axis):\n"
       "  body01.lst holds no line, so no record\n"},
      {"drawing with CR line ends", {{"body01_mod.dxf", crOnly}}, {"-d", "body01"}, 3,
       "Illegal DXF file. 4 - 0\n",
       "  body01_org.dxf has 4 distinct vertices, body01_mod.dxf has 0\n"
       "  the lists part ways at vertex 0:\n"
       "    original    0 :   0.10000000,   0.20000000,   0.30000000  (line 9)\n"
       "    original    1 :   1.10000000,   0.20000000,   0.30000000  (line 15)\n"
       "    modified    0 : (none: the list ends)\n"
       "  body01_mod.dxf has lines that end in CR alone, which vxmend does not take as line "
       "ends: save it with LF or CR LF line ends\n"},
      {"range given apart from -e", {}, {"-d", "-e", "5"}, 2, "DXF file read error.\n",
       "  original drawing: 5_org.dxf\n  " + NOT_FOUND + HERE + IN_PART +
       "    option \"-e\" holds no number and was ignored; the range is 0\n"
       "    the argument after the bare -e, \"5\", was read as a file name, not as the range: "
       "give the range in the same argument, as -e5, or as --range 5\n"},
      {"XPR image missing", {{"body.xpr", DROP}}, {"-d", "body01"}, 6,
       "XPR file read error. : -1\n",
       "  image: body.xpr\n"
       "  its size cannot be looked up: not found (no such file or folder)\n"},
      {"XPR image is a folder", {{"body.xpr", FOLDER}}, {"-d", "body01"}, 6,
       "XPR file read error. : -3\n",
       "  image: body.xpr\n"
       "  it cannot be opened: it is a folder, not a file\n"},
      {"CAT image missing, -c", {{"body.cat", DROP}}, {"-d", "-c", "body01"}, 9,
       "CAT file read error. : -1\n",
       "  image: body.cat\n"
       "  its size cannot be looked up: not found (no such file or folder)\n"
       "  body.xpr has already been rewritten; that stands\n"},
      {"CAT image missing, -i", {{"body.cat", DROP}}, {"-d", "-i", "body01"}, 9,
       "CAT file read error. : -1\n",
       "  image: body.cat\n"
       "  its size cannot be looked up: not found (no such file or folder)\n"},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<InProcessRun> runs;
    for (bool describe : {false, true}) {
      TempDir dir;
      model.write(dir.path(), "body01");
      for (const auto& file : c.files) {
        ::remove(dir.file(file.first).c_str());
        if (file.second == FOLDER) {
          ASSERT_TRUE(makeDirectory(dir.file(file.first)));
        } else if (file.second != DROP) {
          writeFile(dir.file(file.first), file.second);
        }
      }
      std::vector<std::string> args;
      for (const std::string& a : c.args) {
        if (describe || a != "-d") args.push_back(a);
      }
      runs.push_back(runInProcess(dir.path(), args));
    }
    const InProcessRun& plain = runs[0];
    const InProcessRun& described = runs[1];
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.err, c.message);
    EXPECT_EQ(described.status, c.status);
    EXPECT_EQ(described.out, plain.out);
    ASSERT_EQ(described.err.compare(0, c.message.size(), c.message), 0) << described.err;
    const std::string added = described.err.substr(c.message.size());
    std::string expected = c.described;
    for (size_t at; (at = expected.find(HERE_MARK)) != std::string::npos;) {
      expected.replace(at, strlen(HERE_MARK), runs.back().folder);
    }
    EXPECT_EQ(added, expected);
  }
}

}  // namespace

namespace {

// After a run that ended 0, -d sums up on standard output, after all else,
// what the run changed; the rest of the output is that of the run without
// -d, and so are the images.
TEST(RunVxmendTest, DescribeSumsUpWhatARunChanged) {
  const ModelFixture model = ModelFixture::tetrahedron();
  const std::string counts =
      "  drawings: 4 vertices in each of body01_org.dxf and body01_mod.dxf; 2 of them moved\n"
      "  body01.lst: 6 records: 5 matched, 0 match no vertex, 1 incomplete\n";
  // The bytes in which the image of the modified vertices differs.
  const std::string before = model.xprImage(model.original);
  const std::string after = model.xprImage(model.modified);
  int differ = 0;
  for (size_t i = 0; i < before.size(); ++i) differ += before[i] != after[i];
  const std::string xprWritten = "  body.xpr: 5 records written, " + std::to_string(differ) +
                                 " bytes changed, 0 records skipped as out of range\n";
  const std::string MOVE = IS_WINDOWS ? "move /y" : "mv";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int runsBefore;       // runs of -c made first on the same files
    bool patternsAbsent;  // the CAT image lacks every pattern
    std::string summary;
  };
  // clang-format off
  const Case CASES[] = {
      {"rewrite both images", {"-c", "body01"}, 0, false,
       "What the run changed:\n" + counts +
       xprWritten +
       "  body.cat: 8 occurrences rewritten (4 of them to other bytes); records whose pattern is "
       "not in the image: 1 (record 5 for vertex 1)\n"},
      {"XPR image only", {"body01"}, 0, false,
       "What the run changed:\n" + counts +
       xprWritten +
       "  body.cat: not rewritten (without -c)\n"},
      {"check mode", {"-i", "body01"}, 0, false,
       "What the run would change (check mode: nothing was written):\n" + counts +
       "  body.xpr: not read in check mode; 5 records would be written\n"
       "  body.cat: 8 occurrences found (4 of them to other bytes); records whose pattern is "
       "not in the image: 1 (record 5 for vertex 1)\n"},
      {"second run changes nothing", {"-c", "body01"}, 1, false,
       "What the run changed:\n" + counts +
       "  body.xpr: 5 records written, 0 bytes changed, 0 records skipped as out of range\n"
       // The unmoved vertices' patterns are there still, rewritten with themselves.
       "  body.cat: 4 occurrences rewritten (0 of them to other bytes); records whose pattern is "
       "not in the image: 3 (record 2 for vertex 1, record 4 for vertex 3, record 5 for vertex 1)\n"
       "  nothing changed: the images hold the bytes they held before\n"},
      {"backups kept", {"-b", "-c", "body01"}, 0, false,
       "What the run changed:\n" + counts +
       xprWritten +
       "  body.cat: 8 occurrences rewritten (4 of them to other bytes); records whose pattern is "
       "not in the image: 1 (record 5 for vertex 1)\n"
       "  the previous content is kept in body.xpr.bak\n"
       "  the previous content is kept in body.cat.bak\n"
       "  to undo this run: " + MOVE + " body.xpr.bak body.xpr\n"
       "  to undo this run: " + MOVE + " body.cat.bak body.cat\n"},
      {"patterns not in the CAT image", {"-c", "body01"}, 0, true,
       "What the run changed:\n" + counts +
       xprWritten +
       "  body.cat: 0 occurrences rewritten (0 of them to other bytes); records whose pattern is "
       "not in the image: 5 (record 1 for vertex 0, record 2 for vertex 1, record 3 for vertex 2, "
       "record 4 for vertex 3, record 5 for vertex 1)\n"},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<InProcessRun> runs;
    std::vector<std::map<std::string, std::string>> after;
    for (bool describe : {false, true}) {
      TempDir dir;
      model.write(dir.path(), "body01");
      if (c.patternsAbsent) writeFile(dir.file("body.cat"), std::string(100, '\x33'));
      for (int k = 0; k < c.runsBefore; ++k) runInProcess(dir.path(), c.args);
      std::vector<std::string> args = c.args;
      if (describe) args.insert(args.begin(), "-d");
      runs.push_back(runInProcess(dir.path(), args));
      after.push_back(snapshot(dir.path()));
    }
    EXPECT_EQ(runs[1].status, 0);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].out, runs[0].out + c.summary);
    EXPECT_EQ(after[1], after[0]);
  }
}

// The model's lock, as runs meet it: refused by the file system, held by
// another run, and guarding the temporaries beside both images.
class ModelLockTest : public ::testing::Test {
 protected:
  // Every test of this fixture starts with the tetrahedron's files, images unmodified, in a folder
  // of its own.
  void SetUp() override { model_.write(dir_.path(), "body01"); }
  std::string file(const std::string& name) { return readFile(dir_.file(name)); }

  TempDir dir_;
  ModelFixture model_ = ModelFixture::tetrahedron();
};

TEST_F(ModelLockTest, LockRefusedByTheFileSystemRunsUnlockedAndDescribeSaysSo) {
  FaultyFileSystem fs;
  // The same file system serves both runs below, and the second expects the refusal as well, so
  // the fault has to last beyond the first lock.
  fs.fail("lock", 0, ENOLCK);
  RunOptions defaults;
  defaults.fs = &fs;
  InProcessRun r = runInProcess(dir_.path(), {"-c", "body01"}, nullptr, defaults);
  // Shows that the lock was asked for and refused. Without this the test would pass just as well
  // on a run that never tried to lock.
  EXPECT_TRUE(fs.allFired());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(file("body.xpr") == model_.xprImage(model_.modified));
  EXPECT_TRUE(file("body.cat") == model_.catImage(model_.modified));

  // The first run rewrote both images; this puts the original ones back, so the second starts from
  // the same state.
  model_.write(dir_.path(), "body01");
  r = runInProcess(dir_.path(), {"-d", "body01"}, nullptr, defaults);
  EXPECT_EQ(r.status, 0);
  const std::string line =
      "  the model's lock on body.xpr was refused: the file system does not support it; the run "
      "went on unlocked\n";
  // Asserted first because the subtraction below is unsigned: an output shorter than the line
  // would wrap around, and substr would throw.
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
}

TEST_F(ModelLockTest, WaitForAHeldLockIsAnnouncedOnceAndEndsWithSeven) {
  FileLock other;
  // The run happens in this same process, so the lock has to keep out a second FileLock here just
  // as it would one held by another process.
  ASSERT_TRUE(other.acquire(dir_.file("body.xpr")).ok());
  const std::string before = file("body.xpr");
  struct Case {
    // How long the run may wait before it gives up. At 300 ms it ends without a notice, at 1400 ms
    // it has announced the wait once; the moment of the notice lies between the two and is not
    // pinned further.
    int waitMs;
    const char* err;
  };
  const Case CASES[] = {
      {300, "XPR file write error. : -1\n"},
      {1400, "Waiting for another run to finish with body.xpr.\nXPR file write error. : -1\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.waitMs);
    RunOptions defaults;
    defaults.lockWaitMs = c.waitMs;
    InProcessRun r = runInProcess(dir_.path(), {"-c", "body01"}, nullptr, defaults);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // A run that never got the lock must leave the image byte for byte as it was.
    EXPECT_TRUE(file("body.xpr") == before);
  }
  // Let go while the run waits: it goes on, having said once that it waited.
  std::thread release([&] {
    // Longer than the 1400 ms that proved long enough for the notice, so the run has announced its
    // wait before the lock is let go. The 20 seconds it is allowed leave ample room on a slow
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    other.release();
  });
  RunOptions defaults;
  defaults.lockWaitMs = 20000;
  InProcessRun r = runInProcess(dir_.path(), {"body01"}, nullptr, defaults);
  // The thread uses other by reference and has to be finished before that goes out of scope.
  // Destroying a thread that was not joined would also end the whole process.
  release.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Waiting for another run to finish with body.xpr.\n");
  EXPECT_TRUE(file("body.xpr") == model_.xprImage(model_.modified));
}

TEST_F(ModelLockTest, StaleTemporariesBesideBothImagesGoUnderTheLock) {
  // This temporary is named by the hash of the image's name, in eight hex digits, instead of the
  // name itself. That makes 8 + 8 + 9 = 25 characters, which fit with the terminator.
  char earlier[40];
  snprintf(earlier, sizeof earlier, ".vxmend-%08x-0000beef", fnv1a32("body.cat"));
  const std::vector<std::string> stale = {".vxmend-body.cat-0000beef", ".vxmend-body.xpr-0000beef",
                                          earlier};
  for (const std::string& name : stale) writeFile(dir_.file(name), "stale");
  // The older CAT backup of a save killed between its renames.
  writeFile(dir_.file(".vxmend-body.cat.bak~0000beef"), "older backup");
  // Check mode takes no lock: nothing goes.
  InProcessRun r = runInProcess(dir_.path(), {"-i", "body01"});
  EXPECT_EQ(r.status, 0);
  // The three stale temporaries and the set-aside backup, four in all, are untouched by a run that
  // only checks.
  EXPECT_EQ(tempFilesIn(dir_.path()).size(), 4u);
  // A writing run, without -c too, cleans beside both images.
  r = runInProcess(dir_.path(), {"body01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  // The set-aside backup is not deleted like the others but gets its proper name back, as no
  // body.cat.bak stood there. Deleting it would lose the user's only copy of the older content.
  EXPECT_EQ(file("body.cat.bak"), "older backup");
  // Without -c the CAT image keeps its bytes, although the cleaning reached the files beside it.
  EXPECT_TRUE(file("body.cat") == model_.catImage(model_.original));
}

// Only the files a save makes are its to clear: a folder, a link or a pipe
// of such a name is the user's, and -d names it. An older backup held
// aside beside a .bak that is a second name of the image (a save killed
// between its two renames) is the backup still.
TEST_F(ModelLockTest, CleanUpTouchesOnlyTheFilesASaveMakes) {
  const std::string folder = dir_.file(".vxmend-body.cat.bak~0badf00d");
  ASSERT_TRUE(makeDirectory(folder));
  writeFile(folder + "/work", "the user's");
  ASSERT_TRUE(makeDirectory(dir_.file(".vxmend-body.xpr-0badf00d")));
  std::vector<std::string> alone = {".vxmend-body.cat.bak~0badf00d", ".vxmend-body.xpr-0badf00d"};
#ifndef _WIN32
  {
    writeFile(dir_.file("elsewhere"), "the user's");
    std::filesystem::create_symlink("elsewhere", dir_.file(".vxmend-body.xpr.bak~0badf00d"));
    ASSERT_EQ(mkfifo(dir_.file(".vxmend-body.cat-0badf00d").c_str(), 0600), 0);
    alone.push_back(".vxmend-body.xpr.bak~0badf00d");
    alone.push_back(".vxmend-body.cat-0badf00d");
  }
#endif
  InProcessRun r = runInProcess(dir_.path(), {"-d", "-c", "-b", "body01"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& n : alone) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir_.file(n))));
    EXPECT_NE(r.out.find("  " + n +
                         " has a temporary's name but is not a file a run makes: left "
                         "as it is\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
  EXPECT_EQ(readFile(folder + "/work"), "the user's");
  EXPECT_TRUE(file("body.cat.bak") == model_.catImage(model_.original));
  EXPECT_TRUE(file("body.xpr.bak") == model_.xprImage(model_.original));
  EXPECT_TRUE(file("body.cat") == model_.catImage(model_.modified));

  // The killed save's .bak is the image itself; its older backup is aside.
  TempDir dir;
  model_.write(dir.path(), "body01");
  std::filesystem::create_hard_link(dir.file("body.xpr"), dir.file("body.xpr.bak"));
  writeFile(dir.file(".vxmend-body.xpr.bak~0000beef"), "older backup");
  r = runInProcess(dir.path(), {"body01"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("body.xpr.bak")), "older backup");
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST_F(ModelLockTest, FailuresNameTheirCause) {
  // A folder in the place of the backup makes keeping the old content impossible. With -b the save
  // must then fail before the image is replaced, and leave neither a changed image nor a
  // temporary.
  ASSERT_TRUE(makeDirectory(dir_.file("body.xpr.bak")));
  const std::string before = file("body.xpr");
  InProcessRun r = runInProcess(dir_.path(), {"-d", "-b", "body01"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err,
            "XPR file write error. : -2\n"
            "  image: body.xpr\n"
            "  writing it failed: body.xpr.bak is a folder; the image is as it was\n");
  EXPECT_TRUE(file("body.xpr") == before);
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());

  // A reason taken at the failing call, where the old layer had none.
  FaultyFileSystem fs;
  // The first read of the run is that of the original drawing, so that is the file the description
  // has to name, together with the reason the failing call gave.
  fs.fail("read", 1, EIO);
  RunOptions defaults;
  defaults.fs = &fs;
  r = runInProcess(dir_.path(), {"-d", "body01"}, nullptr, defaults);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "DXF file read error.\n"
            "  original drawing: body01_org.dxf\n"
            "  it cannot be opened: an input/output error\n");
}

// Another run's save replaced the image between this run's lock and its
// load (where a lock cannot move with a rename): the run waits for the new
// image's lock and loads again.
TEST_F(ModelLockTest, LockOnAReplacedImageIsTakenAgain) {
  if (IS_WINDOWS)
    GTEST_SKIP() << "wine replaces no file whose lock is open, so the case cannot arise";
  FaultyFileSystem fs;
  // The load's open of the image (the lock opens it for writing, through
  // openIn): before it, the image is replaced.
  fs.before(Call::Open, "body.xpr", 1, [&] {
    writeFile(dir_.file("replacement"), model_.xprImage(model_.original));
    std::filesystem::rename(dir_.file("replacement"), dir_.file("body.xpr"));
  });
  RunOptions defaults;
  defaults.fs = &fs;
  InProcessRun r = runInProcess(dir_.path(), {"body01"}, nullptr, defaults);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(file("body.xpr") == model_.xprImage(model_.modified));
  // The model's lock twice, then the replacement's before its rename.
  EXPECT_EQ(fs.count("lock"), 3);
}

TEST_F(ModelLockTest, NameOutsideAsciiWithBackups) {
  // "böde01": the wide calls on Windows, the bytes on Linux.
  TempDir dir;
  // The name is split into two literals because a hex escape takes in as many hex digits as
  // follow: in one piece, the d, e, 0 and 1 would become part of the escape.
  model_.write(dir.path(),
               "b\xC3\xB6"
               "de01");
  InProcessRun r = runInProcess(dir.path(), {"-b", "-c",
                                             "b\xC3\xB6"
                                             "de01"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The base is the name without its last two characters, here the plain digits 01, so the cut
  // does not fall inside the two-byte letter.
  const std::string base = dir.file(
      "b\xC3\xB6"
      "de");
  EXPECT_TRUE(readFile(base + ".xpr.bak") == model_.xprImage(model_.original));
  EXPECT_TRUE(readFile(base + ".cat.bak") == model_.catImage(model_.original));
  EXPECT_TRUE(readFile(base + ".cat") == model_.catImage(model_.modified));
}

// A -c run under -b that fails at the CAT stage has replaced the XPR image
// only: the CAT image's .bak is an older run's. What -d prints to undo the
// run, run as printed, gives both images back as they were before it.
TEST_F(ModelLockTest, UndoAfterAFailedCatStageRestoresBothImages) {
  ASSERT_EQ(runInProcess(dir_.path(), {"-b", "-c", "body01"}).status, 0);
  // A second edit: vertex 2 moves too.
  ModelFixture second = model_;
  second.modified[2][2] += 100.0;
  writeFile(dir_.file("body01_mod.dxf"), second.drawing(second.modified));
  const std::map<std::string, std::string> before = snapshot(dir_.path());

  // The CAT image's replacement fails to take its name.
  FaultyFileSystem fs;
  fs.fail(Call::Rename, "body.cat", 1, EIO);
  RunOptions defaults;
  defaults.fs = &fs;
  InProcessRun r = runInProcess(dir_.path(), {"-b", "-c", "-d", "body01"}, nullptr, defaults);
  ASSERT_TRUE(fs.allFired());
  ASSERT_EQ(r.status, 10) << r.err;
  ASSERT_TRUE(file("body.xpr") != before.at("body.xpr"));
  ASSERT_TRUE(file("body.cat") == before.at("body.cat"));
  const std::string older =
      "  body.cat.bak is older than this run, which did not replace body.cat: it is no part of "
      "the undo\n";
  EXPECT_NE(r.err.find(older), std::string::npos) << r.err;

  const std::string UNDO = "  to undo this run: ";
  std::vector<std::string> commands;
  for (size_t at = r.err.find(UNDO); at != std::string::npos; at = r.err.find(UNDO, at + 1)) {
    const size_t begin = at + UNDO.size();
    commands.push_back(r.err.substr(begin, r.err.find('\n', begin) - begin));
  }
  ASSERT_EQ(commands, std::vector<std::string>{IS_WINDOWS ? "move /y body.xpr.bak body.xpr"
                                                          : "mv body.xpr.bak body.xpr"});
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const int undone = system((commands[0] + (IS_WINDOWS ? " >NUL" : "")).c_str());
  std::filesystem::current_path(home);
  ASSERT_EQ(undone, 0);
  EXPECT_TRUE(file("body.xpr") == before.at("body.xpr"));
  EXPECT_TRUE(file("body.cat") == before.at("body.cat"));
}

// Out of memory after the image's rename (the backup's name, the facts -d
// keeps): the image has been replaced, so the run must not say that
// nothing was written, nor skip to a read error as if the save had not
// happened.
TEST_F(ModelLockTest, OutOfMemoryAfterTheRenameIsNotReportedAsNothingWritten) {
  FaultyFileSystem fs;
  // Tells whether the hook ran. If the order of flushes changed and it did not, the checks below
  // would pass without any shortage of memory, which the assertion on it prevents.
  bool thrown = false;
  // Without -b the folder's only flush follows the image's rename.
  fs.before("flushFolder", 1, [&] {
    thrown = true;
    throw std::bad_alloc();
  });
  RunOptions defaults;
  defaults.fs = &fs;
  InProcessRun r = runInProcess(dir_.path(), {"-d", "body01"}, nullptr, defaults);
  ASSERT_TRUE(thrown);
  ASSERT_TRUE(file("body.xpr") == model_.xprImage(model_.modified));  // it was replaced
  EXPECT_EQ(r.err.find("nothing was written"), std::string::npos) << r.err;
  // Code 6 stands for an XPR image that could not be read, which would be untrue once it has been
  // replaced. Which other code the run ends with is left open here.
  EXPECT_NE(r.status, 6) << r.err;
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

}  // namespace
