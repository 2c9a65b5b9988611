// Whole runs on broken inputs: each of the five files missing, empty, a
// directory or garbage, and odd command lines. Every run ends with its exit
// code and message, and afterwards the directory holds exactly what it held,
// but for the images the run was meant to rewrite.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/run.h"
#include "text/utf16.h"
#include "model_fixture.h"
#include "reference.h"
#include "test_util.h"

namespace {

enum Damage {
  MISSING,
  EMPTY,
  DIRECTORY,
  RANDOM_BYTES,
  NUL_ENDS_EVERY_LINE,  // "10\0junk": the C library reads the line up to the NUL
  NUL_OPENS_A_LINE,     // the first X value (drawing) or the first record (table)
  LONG_LINE,            // 10 MB without a line end: a comment, a heading, or image bytes
  EOF_MARKER_FIRST,     // 0x1A as the first byte
  BINARY_DRAWING,       // the binary DXF form's sentinel
};

// What the run is meant to have rewritten when it ends.
enum Writes { NOTHING, XPR, XPR_AND_CAT };

const size_t LONG = size_t(10) << 20;

// What the model's run prints of the records whose XPR offsets lie past the
// end of its small XPR image.
const char XPR_SKIPS[] =
    "XPR offset 0x10 of record 1 is out of range - ignored.\n"
    "XPR offset 0x1C of record 2 is out of range - ignored.\n"
    "XPR offset 0x28 of record 3 is out of range - ignored.\n"
    "XPR offset 0x34 of record 4 is out of range - ignored.\n"
    "XPR offset 0x40 of record 5 is out of range - ignored.\n";

// 4 KiB from a fixed seed; the generator's raw output is the same everywhere.
std::string randomBytes() {
  std::mt19937 random(20240601);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string damaged(const std::string& good, const std::string& file, Damage damage) {
  const bool drawing = file.size() > 4 && file.compare(file.size() - 4, 4, ".dxf") == 0;
  const bool table = file.size() > 4 && file.compare(file.size() - 4, 4, ".lst") == 0;
  switch (damage) {
    case EMPTY: return "";
    case RANDOM_BYTES: return randomBytes();
    case NUL_ENDS_EVERY_LINE: {
      std::string text;
      for (char c : good) text += c == '\n' ? std::string("\0junk\n", 6) : std::string(1, c);
      return text;
    }
    case NUL_OPENS_A_LINE: {
      size_t at = drawing ? good.find("\n10\n") + 4 : good.find('\n') + 1;
      return good.substr(0, at) + std::string(1, '\0') + good.substr(at);
    }
    case LONG_LINE:
      if (drawing) return "999\n" + std::string(LONG, 'x') + "\n" + good;
      if (table) return std::string(LONG, 'x') + "\n" + good;
      return good + std::string(LONG, 'x');
    case EOF_MARKER_FIRST: return "\x1a" + good.substr(1);
    case BINARY_DRAWING: return std::string("AutoCAD Binary DXF\r\n\x1a\0", 22) + good;
    case MISSING:
    case DIRECTORY: break;
  }
  return good;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override { model_ = ModelFixture::tetrahedron(); }

  // The XPR image as the run leaves it: each record whose 12 bytes fit gets
  // its modified vertex at its offset.
  std::string rewrittenXpr(std::string image) const {
    for (size_t r = 0; r < model_.records.size(); ++r) {
      size_t at = ModelFixture::xprOffset(static_cast<int>(r));
      if (at + 12 > image.size()) continue;
      image.replace(
          at, 12,
          ModelFixture::imageBytes(model_.modified[static_cast<size_t>(model_.records[r])]));
    }
    return image;
  }

  // The CAT image as the run leaves it: the plain scan, record after
  // record, of the original vertex's bytes, which give way to the modified
  // vertex's.
  std::string rewrittenCat(const std::string& image) const {
    std::vector<PatchJob> jobs;
    for (int v : model_.records) {
      const std::string from = ModelFixture::imageBytes(model_.original[static_cast<size_t>(v)]);
      const std::string to = ModelFixture::imageBytes(model_.modified[static_cast<size_t>(v)]);
      PatchJob job;
      memcpy(job.pattern, from.data(), PATTERN_SIZE);
      memcpy(job.replacement, to.data(), PATTERN_SIZE);
      jobs.push_back(job);
    }
    std::vector<uint8_t> bytes(image.begin(), image.end());
    plainPatchScan(&bytes, jobs);
    return std::string(bytes.begin(), bytes.end());
  }

  // The directory as a run that rewrote writes will leave it.
  std::map<std::string, std::string> expectedAfter(Writes writes,
                                                   const std::string& base = "body") const {
    auto expected = snapshot(dir_.path());
    if (writes != NOTHING) expected[base + ".xpr"] = rewrittenXpr(expected[base + ".xpr"]);
    if (writes == XPR_AND_CAT) expected[base + ".cat"] = rewrittenCat(expected[base + ".cat"]);
    return expected;
  }

  // Checks a run's outcome, and every file against expected.
  void expectOutcome(const RunResult& r, int status, const std::string& err, const std::string& out,
                     const std::map<std::string, std::string>& expected) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, out);
    // Compared entry by entry, so that a failure does not print 10 MB.
    auto after = snapshot(dir_.path());
    EXPECT_EQ(after.size(), expected.size());
    for (const auto& entry : expected) {
      SCOPED_TRACE(entry.first);
      auto now = after.find(entry.first);
      ASSERT_NE(now, after.end());
      EXPECT_TRUE(now->second == entry.second) << "content differs (" << now->second.size()
                                               << " bytes, expected " << entry.second.size() << ")";
    }
  }

  // Runs argv in the directory and checks the outcome and every file.
  void expectRun(const std::vector<std::string>& argv, int status, const std::string& err,
                 const std::string& out, Writes writes, const std::string& base = "body") {
    const auto expected = expectedAfter(writes, base);
    expectOutcome(runToolArgv(dir_.path(), argv), status, err, out, expected);
  }

  TempDir dir_;
  ModelFixture model_;
};

const char* const REPORT = TETRAHEDRON_REPORT;

const char NOT_FOUND[] =
    "vertex[  0] was NOT found in CAT file.\n"
    "vertex[  1] was NOT found in CAT file.\n"
    "vertex[  2] was NOT found in CAT file.\n"
    "vertex[  3] was NOT found in CAT file.\n"
    "vertex[  1] was NOT found in CAT file.\n";

const char DXF_CHECKED[] = "Both DXF files are probably correct.\n";
const std::string CHECKED_REPORT = std::string(FOUND_BOTH) + REPORT;
const std::string CHECKED_NOT_FOUND = std::string(FOUND_BOTH) + NOT_FOUND;

const char DXF_READ[] = "DXF file read error.\n";
const char NOT_IN_TABLE[] = "Some vertexes were not found in model information file.\n";

// Each file damaged in each way (a file missing is a row of the exit-code
// table below). With -c the run goes as far as it can and rewrites both
// images; with -i it reports and writes nothing; -s reads the drawings'
// ENTITIES sections only.
TEST_F(BadInputTest, DamagedFiles) {
  struct Case {
    const char* file;
    Damage damage;
    std::vector<std::string> options;  // before the name
    int status;
    std::string err;
    std::string out;
    Writes writes;
  };
  // clang-format off
  const Case CASES[] = {
      // file            damage                options        status
      //   err                                          out                writes
      // The drawings: unreadable ones fail the run; a line's text stops at a
      // NUL; 0x1A ends the text, so nothing is left of the drawing.
      {"body01_org.dxf", EMPTY,                {"-c"},        3,
       "Illegal DXF file. 0 - 4\n",                 "",                NOTHING},
      {"body01_org.dxf", DIRECTORY,            {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_org.dxf", RANDOM_BYTES,         {"-c"},        3,
       "Illegal DXF file. 0 - 4\n",                 "",                NOTHING},
      {"body01_org.dxf", NUL_ENDS_EVERY_LINE,  {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body01_org.dxf", NUL_OPENS_A_LINE,     {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_org.dxf", LONG_LINE,            {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body01_org.dxf", EOF_MARKER_FIRST,     {"-c"},        3,
       "Illegal DXF file. 0 - 4\n",                 "",                NOTHING},
      {"body01_org.dxf", BINARY_DRAWING,       {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_org.dxf", NUL_ENDS_EVERY_LINE,  {"-c", "-s"},  0,
       "",                                          "",                XPR_AND_CAT},
      {"body01_org.dxf", LONG_LINE,            {"-c", "-s"},  0,
       "",                                          "",                XPR_AND_CAT},
      {"body01_org.dxf", BINARY_DRAWING,       {"-c", "-s"},  2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_mod.dxf", EMPTY,                {"-i"},        3,
       "Illegal DXF file. 4 - 0\n",                 "",                NOTHING},
      {"body01_mod.dxf", DIRECTORY,            {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_mod.dxf", RANDOM_BYTES,         {"-c"},        3,
       "Illegal DXF file. 4 - 0\n",                 "",                NOTHING},
      {"body01_mod.dxf", NUL_ENDS_EVERY_LINE,  {"-i"},        0,
       "",                                          CHECKED_REPORT,    NOTHING},
      {"body01_mod.dxf", NUL_OPENS_A_LINE,     {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      {"body01_mod.dxf", LONG_LINE,            {"-i"},        0,
       "",                                          CHECKED_REPORT,    NOTHING},
      {"body01_mod.dxf", EOF_MARKER_FIRST,     {"-c"},        3,
       "Illegal DXF file. 4 - 0\n",                 "",                NOTHING},
      {"body01_mod.dxf", BINARY_DRAWING,       {"-c"},        2,
       DXF_READ,                                    "",                NOTHING},
      // The table: a line that is not a record takes a place but matches
      // nothing, so garbage leaves vertices without records.
      {"body01.lst",     EMPTY,                {"-c"},        5,
       NOT_IN_TABLE,                                "",                NOTHING},
      {"body01.lst",     DIRECTORY,            {"-c"},        4,
       "Model information file read error. : -1\n", "",                NOTHING},
      {"body01.lst",     RANDOM_BYTES,         {"-c"},        5,
       NOT_IN_TABLE,                                "",                NOTHING},
      {"body01.lst",     NUL_ENDS_EVERY_LINE,  {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body01.lst",     NUL_OPENS_A_LINE,     {"-i"},        5,
       NOT_IN_TABLE,                                DXF_CHECKED,       NOTHING},
      {"body01.lst",     LONG_LINE,            {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body01.lst",     EOF_MARKER_FIRST,     {"-c"},        5,
       NOT_IN_TABLE,                                "",                NOTHING},
      // The XPR image: its structure is not read, so any bytes will do; only
      // offsets past its end are skipped. A failed read leaves the CAT image.
      {"body.xpr",       EMPTY,                {"-c"},        0,
       XPR_SKIPS,                                    "",                XPR_AND_CAT},
      {"body.xpr",       DIRECTORY,            {"-c"},        6,
       "XPR file read error. : -3\n",               "",                NOTHING},
      {"body.xpr",       RANDOM_BYTES,         {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body.xpr",       LONG_LINE,            {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body.xpr",       EOF_MARKER_FIRST,     {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      // The CAT image: read after the XPR image was saved, which stands.
      {"body.cat",       EMPTY,                {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body.cat",       EMPTY,                {"-i"},        0,
       "",                                          CHECKED_NOT_FOUND, NOTHING},
      {"body.cat",       DIRECTORY,            {"-c"},        9,
       "CAT file read error. : -3\n",               "",                XPR},
      {"body.cat",       RANDOM_BYTES,         {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body.cat",       RANDOM_BYTES,         {"-i"},        0,
       "",                                          CHECKED_NOT_FOUND, NOTHING},
      {"body.cat",       LONG_LINE,            {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
      {"body.cat",       LONG_LINE,            {"-i"},        0,
       "",                                          CHECKED_REPORT,    NOTHING},
      {"body.cat",       EOF_MARKER_FIRST,     {"-c"},        0,
       "",                                          "",                XPR_AND_CAT},
  };
  // clang-format on
  const char* DAMAGE_NAMES[] = {
      "missing",          "empty",      "directory",  "random bytes",  "NUL ends every line",
      "NUL opens a line", "10 MB line", "0x1A first", "binary drawing"};
  for (const Case& c : CASES) {
    std::string options;
    for (const std::string& o : c.options) options += " " + o;
    SCOPED_TRACE(std::string(c.file) + ", " + DAMAGE_NAMES[c.damage] + "," + options);
    model_.write(dir_.path(), "body01");
    const std::string path = dir_.file(c.file);
    const std::string good = readFile(path);
    ASSERT_EQ(::remove(path.c_str()), 0);
    if (c.damage == DIRECTORY) {
      ASSERT_TRUE(makeDirectory(path));
    } else if (c.damage != MISSING) {
      writeFile(path, damaged(good, c.file, c.damage));
    }
    if (c.damage == RANDOM_BYTES) {
      // The check-mode report above takes it that no pattern is in them.
      for (const Corner& v : model_.original) {
        ASSERT_EQ(randomBytes().find(ModelFixture::imageBytes(v)), std::string::npos);
      }
    }
    std::vector<std::string> argv = {"vxmend"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("body01");
    expectRun(argv, c.status, c.err, c.out, c.writes);
    rmdir(path.c_str());
    ::remove(path.c_str());
  }
}

// Runs the tool's driver in this process, in dir as the working directory,
// with the whole argv given, argv[0] included; the status as the process's
// (-1 is 255).
RunResult runInProcess(const std::string& dir, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  CapturedStream out, err;
  const int status = runVxmend(static_cast<int>(argv.size()), args.data(), out.get(), err.get());
  std::filesystem::current_path(home);
  return RunResult{status & 0xFF, out.text(), err.text()};
}

// Every exit code a run reaches without a write failing, with its message,
// what comes before it on standard output (-v lists nothing on a failed
// check) and what the run wrote, from the built tool and from its driver
// called in this process alike. The write failures (7, 8 and 10) need
// permissions, limits or a closed stream that bind a whole process: the
// child-process tests in end_to_end_test.cc have them.
TEST_F(BadInputTest, ExitCodesInProcessAndAsAChild) {
  struct Case {
    const char* name;
    const char* file;  // the file of the model replaced, or none
    bool missing;      // the file removed, not replaced
    std::string content;
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
    Writes writes;
  };
  std::string fullTable;
  for (int j = 0; j < 4096; ++j) fullTable += "0 0 0 0 0 0 0\n";
  const std::string warnQ = "Unrecognized option 'q' - ignored.\n";
  const char PATH[] = "Can not include the path into file name.\n";
  const char TABLE_MISSING[] = "Model information file read error. : -1\n";
  const char CAT_MISSING[] = "CAT file read error. : -1\n";
  // clang-format off
  const Case CASES[] = {
      // name                           file              missing  content
      //   argv                                     status out                err              writes
      {"no argument",                   nullptr,          false,   "",
       {"vxmend"},                                  255,   "",                USAGE,           NOTHING},
      {"options, no name",              nullptr,          false,   "",
       {"vxmend", "-c", "-v"},                      255,   "",                USAGE,           NOTHING},
      {"unknown option, no name",       nullptr,          false,   "",
       {"vxmend", "-q"},                            255,   "",                warnQ + USAGE,   NOTHING},
      {"path: a drive",                 nullptr,          false,   "",
       {"vxmend", "c:body01"},                      1,     "",                PATH,            NOTHING},
      {"path: a drive, option after",   nullptr,          false,   "",
       {"vxmend", "-i", "c:body01", "-q"},          1,     "",                PATH,            NOTHING},
      {"path: a backslash",             nullptr,          false,   "",
       {"vxmend", "-i", "sub\\body01", "-q"},       1,     "",                PATH,            NOTHING},
      {"original drawing missing",      "body01_org.dxf", true,    "",
       {"vxmend", "-v", "-i", "body01"},            2,     "",                DXF_READ,        NOTHING},
      {"modified drawing missing",      "body01_mod.dxf", true,    "",
       {"vxmend", "-c", "body01"},                  2,     "",                DXF_READ,        NOTHING},
      {"coordinate without a number",   "body01_mod.dxf", false,   "10\n1\n20\n\n30\n3\n",
       {"vxmend", "-v", "-i", "body01"},            2,     "",                DXF_READ,        NOTHING},
      {"counts differ",                 "body01_mod.dxf", false,   "10\n1\n20\n2\n30\n3\n",
       {"vxmend", "-v", "-i", "body01"},            3,     "",                "Illegal DXF file. 4 - 1\n", NOTHING},
      {"table missing, -i",             "body01.lst",     true,    "",
       {"vxmend", "-v", "-i", "body01"},            4,     DXF_CHECKED,       TABLE_MISSING,   NOTHING},
      {"table missing, -c",             "body01.lst",     true,    "",
       {"vxmend", "-c", "body01"},                  4,     "",                TABLE_MISSING,   NOTHING},
      {"table full",                    "body01.lst",     false,   fullTable,
       {"vxmend", "-v", "-i", "body01"},            4,     DXF_CHECKED,       "Model information file read error. : -2\n", NOTHING},
      {"vertex without record",         "body01.lst",     false,   "10 0.1 0 0.2 0 0.3 0\n",
       {"vxmend", "-v", "-i", "body01"},            5,     DXF_CHECKED,       NOT_IN_TABLE,    NOTHING},
      {"XPR image missing",             "body.xpr",       true,    "",
       {"vxmend", "-c", "body01"},                  6,     "",                "XPR file read error. : -1\n", NOTHING},
      {"XPR image empty",               "body.xpr",       false,   "",
       {"vxmend", "body01"},                        0,     "",                XPR_SKIPS,        XPR},
      {"CAT image missing, -c",         "body.cat",       true,    "",
       {"vxmend", "-c", "body01"},                  9,     "",                CAT_MISSING,     XPR},
      {"CAT image missing, -i",         "body.cat",       true,    "",
       {"vxmend", "-i", "body01"},                  9,     FOUND_BOTH,        CAT_MISSING,     NOTHING},
      {"check mode",                    nullptr,          false,   "",
       {"vxmend", "-i", "body01"},                  0,     CHECKED_REPORT,    "",              NOTHING},
      {"XPR image rewritten",           nullptr,          false,   "",
       {"vxmend", "body01"},                        0,     "",                "",              XPR},
      {"both images rewritten",         nullptr,          false,   "",
       {"vxmend", "-c", "body01"},                  0,     "",                "",              XPR_AND_CAT},
  };
  // clang-format on
  const struct {
    const char* name;
    RunResult (*run)(const std::string& dir, std::vector<std::string> argv);
  } WAYS[] = {
      {"as a child", [](const std::string& dir,
                        std::vector<std::string> argv) { return runToolArgv(dir, argv); }},
      {"in process", runInProcess},
  };
  for (const Case& c : CASES) {
    for (const auto& way : WAYS) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      model_.write(dir_.path(), "body01");
      if (c.file && c.missing) {
        ASSERT_EQ(::remove(dir_.file(c.file).c_str()), 0);
      } else if (c.file) {
        writeFile(dir_.file(c.file), c.content);
      }
      const auto expected = expectedAfter(c.writes);
      expectOutcome(way.run(dir_.path(), c.argv), c.status, c.err, c.out, expected);
    }
  }
}

// Long arguments, bytes outside ASCII, and a name cut in the middle of a
// character: only the first 20 bytes of a name count, and only the byte
// after a dash selects an option.
TEST_F(BadInputTest, OddCommandLines) {
  struct Case {
    const char* name;
    std::string model;  // the name the five files are written under
    std::vector<std::string> args;
    int status;
    std::string err;
    Writes writes;
  };
  const std::string twenty = "abcdefghijklmnopqr01";
  // Well within one argument's limit of 128 KiB; on Windows within that of
  // the whole command line, 32767 characters.
  const std::string huge(IS_WINDOWS ? 30000 : 100000, 'z');
  // clang-format off
  // A hexadecimal escape ends at the first character that is no hex digit,
  // hence the split literals.
  const std::string bodyUtf8 = "b\xc3\xb6" "dy01";
  const std::string notUtf8 = "\xff\xfe\x80" "01";
  const std::string cutChar = std::string(19, 'n') + "\xc3";
  const std::string cutName = cutChar + "\xa9" "01";
  const std::string euroName = "\xe2\x82\xac" "01";
  const std::string longRange = "-e0." + std::string(huge.size() - 10, '0') + "1";
  const std::string warnQ = "Unrecognized option 'q' - ignored.\n";
  const std::string warnC3 = "Unrecognized option '\xc3' - ignored.\n";
  const Case CASES[] = {
      // name
      //  model     args                           status err       writes
      {"very long name, cut to 20 bytes",
       twenty,      {"-c", twenty + huge},         0,     "",       XPR_AND_CAT},
      {"very long name that fits no model",
       "body01",    {huge},                        2,     DXF_READ, NOTHING},
      {"very long option, only its letter counts",
       "body01",    {"-c" + huge, "body01"},       0,     "",       XPR_AND_CAT},
      {"very long unknown option",
       "body01",    {"-q" + huge, "body01"},       0,     warnQ,    XPR},
      {"very long range, rounding to zero",
       "body01",    {longRange, "body01"},         0,     "",       XPR},
      {"very long range that is no number",
       "body01",    {"-e" + huge, "-c", "body01"}, 0,     "",       XPR_AND_CAT},
      {"name in UTF-8",
       bodyUtf8,    {"-c", bodyUtf8},              0,     "",       XPR_AND_CAT},
      {"name of bytes that are no UTF-8",
       notUtf8,     {notUtf8},                     0,     "",       XPR},
      {"20-byte cut through a character",
       cutChar,     {"-c", cutName},               0,     "",       XPR_AND_CAT},
      {"option letter outside ASCII",
       "body01",    {"-\xc3\xa9", "body01"},       0,     warnC3,   XPR},
      {"name outside ASCII that fits no model",
       "body01",    {"-c", euroName},              2,     DXF_READ, NOTHING},
      {"empty name",
       "body01",    {""},                          2,     DXF_READ, NOTHING},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::u16string wide;
    if (IS_WINDOWS && !utf8ToUtf16(c.model, &wide)) {
      noteSkippedCase(c.name, "a Windows file name is UTF-16, and these bytes are no UTF-8");
      continue;
    }
    model_.write(dir_.path(), c.model);
    std::vector<std::string> argv = {"vxmend"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string base = c.model.substr(0, c.model.size() - 2);
    expectRun(argv, c.status, c.err, "", c.writes, base);
    for (const auto& entry : snapshot(dir_.path())) removeFile(dir_.file(entry.first));
  }
}

// What a decoy for a name that is no UTF-8 is called on Windows: each byte
// that starts no character there as U+FFFD, the name that a lenient
// conversion would open in its place.
std::string windowsLookalike(const std::string& name) {
  std::string like;
  std::u16string unused;
  for (size_t i = 0; i < name.size();) {
    size_t length = 1;
    while (length <= 4 && !utf8ToUtf16(name.substr(i, length), &unused)) ++length;
    if (length > 4 || i + length > name.size()) {
      like += "\xef\xbf\xbd";
      i += 1;
    } else {
      like += name.substr(i, length);
      i += length;
    }
  }
  return like;
}

// Names in any script run as ASCII ones do, on both builds: the 20-byte cut,
// the path check and the derived names go by the same bytes of UTF-8 (BASE
// loses two bytes, not two characters). A cut through a character leaves a
// name that Linux looks up as bytes and that names no file on Windows: the
// run fails there as for a missing file, and no lookalike opens in its place.
TEST_F(BadInputTest, NamesOutsideAsciiAreCutAndDerivedByTheirUtf8) {
  struct Case {
    const char* name;
    std::string arg;
    std::string model;  // NAME, as derived
    std::string base;   // BASE, as derived
    int windowsStatus;  // where Windows cannot name NAME's or BASE's files
    std::string windowsErr;
  };
  // clang-format off
  const std::string zhe = "\xd0\xb6";       // Cyrillic zhe, 2 bytes
  const std::string table = "\xe8\xa1\xa8";  // U+8868, 0x95 0x5C in Shift-JIS
  std::string nineZhe, sixTables;
  for (int i = 0; i < 9; ++i) nineZhe += zhe;
  for (int i = 0; i < 6; ++i) sixTables += table;
  const std::string mixed = zhe + "\xce\xbb" + table + "\xc3\xa9";  // Cyrillic, Greek, CJK, Latin
  const std::string clef = "\xf0\x9d\x84\x9e";                     // U+1D11E, a surrogate pair
  const std::string nineteen(19, 'n');
  const Case CASES[] = {
      // name
      //  arg                        model                   base
      //  windowsStatus windowsErr
      {"Cyrillic, Greek, CJK and accented Latin",
       mixed + "01",                 mixed + "01",           mixed,
       0, ""},
      {"CJK with 0x5C in its Shift-JIS form",
       table + "01",                 table + "01",           table,
       0, ""},
      {"outside the Basic Multilingual Plane",
       clef + "01",                  clef + "01",            clef,
       0, ""},
      {"cut at 20 bytes between characters, BASE a character less",
       "ab" + nineZhe + "zzz",       "ab" + nineZhe,         "ab" + nineZhe.substr(0, 16),
       0, ""},
      {"cut at 20 bytes of three-byte characters",
       sixTables + "01xx",           sixTables + "01",       sixTables,
       0, ""},
      {"cut at 20 bytes through a character",
       nineteen + "\xc3\xa9" "01",   nineteen + "\xc3",      nineteen.substr(0, 18),
       2, DXF_READ},
      {"BASE two bytes short of a character's end",
       "ab" + table,                 "ab" + table,           "ab\xe8",
       6, "XPR file read error. : -1\n"},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const bool failsHere = IS_WINDOWS && c.windowsStatus != 0;
    // Where the name is no UTF-8, Windows gets the decoy in its place.
    auto named = [](const std::string& n) { return IS_WINDOWS ? windowsLookalike(n) : n; };
    writeFile(dir_.file(named(c.model) + "_org.dxf"), model_.drawing(model_.original));
    writeFile(dir_.file(named(c.model) + "_mod.dxf"), model_.drawing(model_.modified));
    writeFile(dir_.file(named(c.model) + ".lst"), model_.modelInfo());
    writeFile(dir_.file(named(c.base) + ".xpr"), model_.xprImage(model_.original));
    writeFile(dir_.file(named(c.base) + ".cat"), model_.catImage(model_.original));
    if (failsHere) {
      expectRun({"vxmend", "-c", c.arg}, c.windowsStatus, c.windowsErr, "", NOTHING);
    } else {
      expectRun({"vxmend", "-c", c.arg}, 0, "", "", XPR_AND_CAT, c.base);
      // The listings name the files in UTF-8, the bytes of the name.
      RunResult listed = runTool(dir_.path(), {"-i", "-v", c.arg});
      EXPECT_EQ(listed.status, 0);
      EXPECT_NE(listed.out.find("=== DXF file : " + c.model + "_org.dxf ===\n"), std::string::npos);
      EXPECT_NE(listed.out.find("=== Model information file : " + c.model + ".lst ===\n"),
                std::string::npos);
    }
    for (const auto& entry : snapshot(dir_.path())) removeFile(dir_.file(entry.first));
  }
}

// A Windows argument with an unpaired surrogate has no UTF-8, and names no
// file the run could derive: the name is refused as one with a path, as a
// colon in its place would be, and past the 20th byte it is cut away as the
// rest is.
TEST_F(BadInputTest, UnpairedSurrogateInNameIsRefusedAsAPath) {
  if (!IS_WINDOWS) GTEST_SKIP() << "a POSIX argument is bytes: there is no surrogate to pair";
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> args;  // a surrogate's code stands for it alone
    int status;
    std::string err;
    Writes writes;
  };
  const std::string path = "Can not include the path into file name.\n";
  const std::string twenty = "abcdefghijklmnopqr01";
  // clang-format off
  const Case CASES[] = {
      {"a high one in the name",      "body01", {"-c", "body\xed\xa0\x80" "01"}, 1, path, NOTHING},
      {"a low one opening the name",  "body01", {"\xed\xb0\x80" "body01"},     1, path, NOTHING},
      {"past the 20th byte",          twenty,   {twenty + "\xed\xa0\x80"},     0, "",   XPR},
      {"in an option, after its letter", "body01", {"-c\xed\xa0\x80", "body01"}, 0, "", XPR_AND_CAT},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    model_.write(dir_.path(), c.model);
    std::vector<std::string> argv = {"vxmend"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expectRun(argv, c.status, c.err, "", c.writes, c.model.substr(0, c.model.size() - 2));
    for (const auto& entry : snapshot(dir_.path())) removeFile(dir_.file(entry.first));
  }
}

}  // namespace
