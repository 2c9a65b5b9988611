#include "app/command_line.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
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
       {"-xmodel01", "b"},                  false, false, false, 0.0,
       "Unrecognized option 'x' - ignored.\n"},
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

TEST(CommandLineTest, HelpAndDescribeOptions) {
  EXPECT_EQ(parseArgs({"-h"}).result, COMMAND_HELP);
  EXPECT_EQ(parseArgs({"b", "-hx"}).result, COMMAND_HELP);
  EXPECT_EQ(parseArgs({"--help", "-q"}).err, "");
  EXPECT_EQ(parseArgs({"--helpx", "b"}).result, COMMAND_REFUSED);
  EXPECT_FALSE(parseArgs({"b"}).options.describe);
  EXPECT_TRUE(parseArgs({"-dx", "b"}).options.describe);
}

// An -e argument is kept for -d when it gives the range nothing, or only
// the number before more than blanks.
TEST(CommandLineTest, RangesReadInPartAreKept) {
  struct Case {
    const char* arg;
    double tolerance;
    bool kept;
  };
  const Case CASES[] = {
      {"-e0.5", 0.5, false},   {"-e 0.5\t ", 0.5, false}, {"-e0.5x", 0.5, true},
      {"-e0.5 mm", 0.5, true}, {"-eabc", 0.0, true},      {"-e", 0.0, true},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.arg);
    Parsed p = parseArgs({c.arg, "b"});
    EXPECT_EQ(p.options.tolerance, c.tolerance);
    std::vector<RangeArgument> kept;
    if (c.kept) kept.push_back({c.arg, c.arg + 2});
    EXPECT_EQ(p.options.rangesReadInPart, kept);
    EXPECT_EQ(p.err, "");
  }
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

// The option lines that follow a refused long form: the usage without its
// first line.
const std::string OPTION_LINES = std::string(USAGE).substr(std::string(USAGE).find('\n') + 1);

TEST(CommandLineTest, LongForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* flags;  // the flags on, by their short letters
    double tolerance;
    std::string err;
  };
  // clang-format off
  const Case CASES[] = {
      {"every flag",
       {"--cat", "--list", "--check", "--entities", "--describe", "--backup", "--any-size",
        "--picture", "b"},                                         "cvisdbmp", 0.0,  ""},
      {"before and after the name, with short options",
       {"-c", "b", "--list", "-i"},                                "cvi",      0.0,  ""},
      {"--range=XXX",             {"--range=0.5", "b"},            "",         0.5,  ""},
      {"--range XXX",             {"--range", "0.25", "b"},        "",         0.25, ""},
      {"the value may look like an option",
       {"--range", "-c", "b"},                                     "",         0.0,  ""},
      {"or like a name",          {"b", "--range", "c01"},         "",         0.0,  ""},
      {"the last range counts",   {"-e1", "--range=2", "b"},       "",         2.0,  ""},
      {"--range= keeps the range", {"-e1", "--range=", "b"},       "",         1.0,  ""},
      {"-- alone is a short option",
       {"--", "b"},                                                "",         0.0,
       "Unrecognized option '-' - ignored.\n"},
      {"so is -- before a digit",
       {"--1", "b"},                                               "",         0.0,
       "Unrecognized option '-' - ignored.\n"},
      {"and before a dash",       {"---cat", "b"},                 "",         0.0,
       "Unrecognized option '-' - ignored.\n"},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.result, COMMAND_RUN);
    EXPECT_EQ(p.names.name, "b");
    const std::string on = c.flags;
    const std::pair<char, bool> flags[] = {
        {'c', p.options.modifyCat},    {'v', p.options.listVertices}, {'i', p.options.checkOnly},
        {'s', p.options.entitiesOnly}, {'d', p.options.describe},     {'b', p.options.keepBackups},
        {'m', p.options.anySize},      {'p', p.options.picture},
    };
    for (const auto& f : flags)
      EXPECT_EQ(f.second, on.find(f.first) != std::string::npos) << f.first;
    EXPECT_EQ(p.options.tolerance, c.tolerance);
    EXPECT_EQ(p.err, c.err);
  }
}

// A long form that is not one of the words ends the run before anything
// else is read: warnings of the short options before it stand, nothing after
// it is looked at.
TEST(CommandLineTest, UnknownLongFormsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // before the option lines
  };
  const std::string q = "Unrecognized option 'q' - ignored.\n";
  // clang-format off
  const Case CASES[] = {
      {{"--chek", "b"},             "Unrecognized option '--chek'.\n"},
      {{"b", "--Cat"},              "Unrecognized option '--Cat'.\n"},
      {{"--cat=1", "b"},            "Unrecognized option '--cat=1'.\n"},
      {{"--ch", "b"},               "Unrecognized option '--ch'.\n"},
      {{"--checks", "b"},           "Unrecognized option '--checks'.\n"},
      {{"--any_size", "b"},         "Unrecognized option '--any_size'.\n"},
      {{"--rang=1", "b"},           "Unrecognized option '--rang=1'.\n"},
      {{"--range1", "b"},           "Unrecognized option '--range1'.\n"},
      {{"--helpx", "b"},            "Unrecognized option '--helpx'.\n"},
      {{"--version=1"},             "Unrecognized option '--version=1'.\n"},
      {{"-q", "--x", "-q", "c:b"},  q + "Unrecognized option '--x'.\n"},
      {{"b", "--range"},            "Option '--range' needs a value.\n"},
      {{"-q", "--range"},           q + "Option '--range' needs a value.\n"},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.result, COMMAND_REFUSED);
    EXPECT_EQ(p.err, c.err + OPTION_LINES);
  }
  // A refused name ends the run first; so do the help and the version,
  // wherever they stand, but as the value of --range.
  EXPECT_EQ(parseArgs({"c:b", "--chek"}).result, COMMAND_PATH);
  EXPECT_EQ(parseArgs({"--chek", "b", "-h"}).result, COMMAND_HELP);
  EXPECT_EQ(parseArgs({"--chek", "--version"}).result, COMMAND_VERSION);
  EXPECT_EQ(parseArgs({"--range", "-h", "b"}).result, COMMAND_RUN);
  EXPECT_EQ(parseArgs({"--range", "--version", "b"}).result, COMMAND_RUN);
  EXPECT_EQ(parseArgs({"--range", "--help"}).result, COMMAND_USAGE);
  // -d after a refused name still describes it, but as a range's value.
  EXPECT_TRUE(parseArgs({"c:b", "--describe"}).options.describe);
  EXPECT_FALSE(parseArgs({"c:b", "--range", "-d"}).options.describe);
}

TEST(CommandLineTest, RangeSlipsAreKeptForDescribe) {
  Parsed p = parseArgs({"--range=0.5mm", "--range", "x", "-e", "5"});
  const std::vector<RangeArgument> partly = {
      {"--range=0.5mm", "0.5mm"}, {"--range x", "x"}, {"-e", ""}};
  EXPECT_EQ(p.options.rangesReadInPart, partly);
  EXPECT_EQ(p.names.name, "5");
  EXPECT_EQ(p.options.nameAfterBareRange, "5");
  EXPECT_EQ(parseArgs({"-e0", "5"}).options.nameAfterBareRange, "");
  EXPECT_EQ(parseArgs({"-e", "body01"}).options.nameAfterBareRange, "");
  EXPECT_EQ(parseArgs({"--range", "-e", "5"}).options.nameAfterBareRange, "");
}

TEST(CommandLineTest, HelpEndsWithTheLongForms) {
  const std::string help = helpText();
  const std::string lines =
      "Long forms: -c --cat, -v --list, -i --check, -eXXX --range=XXX, -s --entities,\n"
      "-d --describe, -b --backup, -m --any-size, -p --picture, -h --help.\n";
  ASSERT_GE(help.size(), lines.size());
  EXPECT_EQ(help.substr(help.size() - lines.size()), lines);
}

// ---- Whole runs with long forms, against the same runs with short options

struct WholeRun {
  int status;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

// Runs the tool in this process on a fresh copy of the tetrahedron in dir.
WholeRun runOnFreshModel(const TempDir& dir, std::vector<std::string> args) {
  for (const auto& entry : snapshot(dir.path())) removeFile(dir.file(entry.first));
  ModelFixture::tetrahedron().write(dir.path(), "body01");
  args.insert(args.begin(), "vxmend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  CapturedStream out, err;
  WholeRun r;
  r.status = runVxmend(static_cast<int>(args.size()), argv.data(), out.get(), err.get());
  std::filesystem::current_path(home);
  r.out = out.text();
  r.err = err.text();
  r.files = snapshot(dir.path());
  return r;
}

// One piece of a random command line: its arguments, the same with short
// options, and whether it is a long form that ends the run.
struct Piece {
  std::vector<std::string> args;
  std::vector<std::string> shortArgs;
  const char* refusal;  // the message of a refused long form, or null
};

Piece randomPiece(std::mt19937* random, bool last) {
  static const char* const FLAGS[][2] = {
      {"--cat", "-c"},      {"--list", "-v"},   {"--check", "-i"},    {"--entities", "-s"},
      {"--describe", "-d"}, {"--backup", "-b"}, {"--any-size", "-m"}, {"--picture", "-p"},
  };
  static const char* const SAME[] = {"-c",  "-i", "-d",      "-b",     "-q",     "-",      "--",
                                     "--1", "-e", "-e0.001", "body01", "body01", "nope01", "c:x"};
  static const char* const VALUES[] = {"0.001",  "2",  "",   "abc",        "1e-3x", " 0.5",
                                       "body01", "-c", "-h", "--describe", "--cat"};
  static const char* const NEAR_MISSES[] = {
      "--chek",  "--Cat",      "--cat=1",        "--rang",     "--range-1",
      "--helpx", "--Check",    "--lists",        "--any_size", "--backup ",
      "--d",     "--versions", "--describe=yes", "--picturex", "--Range=1"};
  auto pick = [random](size_t n) { return static_cast<size_t>((*random)() % n); };
  switch (pick(last ? 9 : 8)) {
    case 0:
    case 1:
    case 5:
    case 7: {
      const auto& f = FLAGS[pick(sizeof FLAGS / sizeof FLAGS[0])];
      return {{f[0]}, {f[1]}, nullptr};
    }
    case 2:
    case 6: {
      const std::string v = VALUES[pick(sizeof VALUES / sizeof VALUES[0])];
      if (pick(2)) return {{"--range=" + v}, {"-e" + v}, nullptr};
      return {{"--range", v}, {"-e" + v}, nullptr};
    }
    case 3: {
      const char* same = SAME[pick(sizeof SAME / sizeof SAME[0])];
      return {{same}, {same}, nullptr};
    }
    case 4: {
      const char* miss = NEAR_MISSES[pick(sizeof NEAR_MISSES / sizeof NEAR_MISSES[0])];
      return {{miss}, {}, "Unrecognized option '%s'.\n"};
    }
    default: return {{"--range"}, {}, "Option '%s' needs a value.\n"};
  }
}

// The warning a short option gives, as it always has.
std::string shortWarning(const std::string& arg) {
  if (arg.size() >= 2 && std::string("cvisdbmpe").find(arg[1]) != std::string::npos) return "";
  return std::string("Unrecognized option '") + (arg.size() >= 2 ? arg[1] : '\0') +
         "' - ignored.\n";
}

// A command line of long forms runs as the same one with short options,
// byte for byte, in what it prints and in the files it leaves; one with a
// long form that is not a word, or --range with no value, ends with -1 and
// the refusal, reading and writing nothing, unless a refused name came
// first.
TEST(CommandLineTest, RandomRunsWithLongFormsRunAsWithShortOptions) {
  TempDir dir;
  const WholeRun untouched = runOnFreshModel(dir, {"--version"});
  std::mt19937 random(34);
  int refused = 0, ran = 0;
  for (int n = 0; n < 250; ++n) {
    std::vector<Piece> pieces;
    const size_t count = 1 + random() % 5;
    for (size_t k = 0; k < count; ++k) pieces.push_back(randomPiece(&random, k + 1 == count));
    // Most runs get the model's name, before a --range that ends the line.
    if (random() % 8 != 0) {
      const size_t at = random() % count;
      pieces.insert(pieces.begin() + static_cast<long>(at), Piece{{"body01"}, {"body01"}, nullptr});
    }
    // The run ends at the first refused long form or refused name; the
    // warnings of the short options before it stand.
    std::vector<std::string> args, reference;
    std::string expectedErr;
    const Piece* refusal = nullptr;
    bool decided = false;
    for (const Piece& p : pieces) {
      args.insert(args.end(), p.args.begin(), p.args.end());
      const std::vector<std::string>& same = p.refusal ? p.args : p.shortArgs;
      reference.insert(reference.end(), same.begin(), same.end());
      if (decided) continue;
      if (p.refusal) refusal = &p;
      decided = p.refusal || p.args[0] == "c:x";
      for (const std::string& a : p.shortArgs) {
        if (a[0] == '-') expectedErr += shortWarning(a);
      }
    }
    std::string line;
    for (const std::string& a : args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    const WholeRun got = runOnFreshModel(dir, args);
    if (refusal) {
      ++refused;
      char message[64];
      snprintf(message, sizeof message, refusal->refusal, refusal->args[0].c_str());
      EXPECT_EQ(got.status, -1);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, expectedErr + message + OPTION_LINES);
      EXPECT_TRUE(got.files == untouched.files);
      continue;
    }
    ++ran;
    WholeRun want = runOnFreshModel(dir, reference);
    // -d names a range read only in part as it was typed.
    for (const Piece& p : pieces) {
      if (p.shortArgs.empty() || p.args[0].compare(0, 7, "--range") != 0) continue;
      std::string given = p.args[0];
      if (p.args.size() == 2) given += " " + p.args[1];
      for (std::string* text : {&want.out, &want.err}) {
        const std::string from = "option \"" + p.shortArgs[0] + "\"";
        const size_t at = text->find(from);
        if (at != std::string::npos) text->replace(at, from.size(), "option \"" + given + "\"");
      }
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_TRUE(got.files == want.files);
  }
  // Both kinds came up often enough to mean something.
  EXPECT_GT(refused, 25);
  EXPECT_GT(ran, 25);
}

}  // namespace
