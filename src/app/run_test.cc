#include "app/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  const Case CASES[] = {
      {"none", {"b"}, false, false, false, 0.0, ""},
      {"all, before and after the name",
       {"-c", "b", "-v", "-i", "-e0.5"},
       true,
       true,
       true,
       0.5,
       ""},
      {"only the second character counts", {"-cv", "-ix", "b"}, true, false, true, 0.0, ""},
      {"upper case is unrecognized",
       {"-V", "b"},
       false,
       false,
       false,
       0.0,
       "Unrecognized option 'V' - ignored.\n"},
      {"lone dash prints NUL",
       {"-", "b"},
       false,
       false,
       false,
       0.0,
       std::string("Unrecognized option '\0' - ignored.\n", 35)},
      {"dash-name is an option",
       {"-body01", "b"},
       false,
       false,
       false,
       0.0,
       "Unrecognized option 'b' - ignored.\n"},
      {"-e without a number keeps the tolerance",
       {"-e0.25", "-e", "-ex", "b"},
       false,
       false,
       false,
       0.25,
       ""},
      {"last -e wins", {"-e0.01", "-e0.02", "b"}, false, false, false, 0.02, ""},
      {"-e reads like %lf", {"-e  1e-3xyz", "b"}, false, false, false, 1e-3, ""},
  };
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
