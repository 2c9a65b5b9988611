// Runs whose modified drawing and table are parsed beside the original
// drawing, and whose CAT image is read meanwhile, against the
// same runs kept to one processor, where every step waits for the one
// before: the same exit code, output and files, whichever way the threads
// were scheduled, and whichever file is damaged.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include "app/run.h"
#include "faulty_file_system.h"
#include "io/file_io.h"
#include "platform/usable_cores.h"
#include "model_fixture.h"
#include "test_util.h"

namespace {

// An n x n grid of vertices, two triangles a cell: texts long enough for a
// thread each. Every vertex has three records; the inner ones move.
ModelFixture gridModel(int n) {
  ModelFixture m;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m.original.push_back({100.0 * i, 100.0 * j, 7.0 * ((i * j) % 11)});
  }
  m.modified = m.original;
  for (int i = 1; i + 1 < n; ++i) {
    for (int j = 1; j + 1 < n; ++j) m.modified[static_cast<size_t>(i * n + j)][2] += 2.5;
  }
  for (int i = 0; i + 1 < n; ++i) {
    for (int j = 0; j + 1 < n; ++j) {
      const int v = i * n + j;
      m.faces.push_back({v, v + 1, v + n});
      m.faces.push_back({v + 1, v + n + 1, v + n});
    }
  }
  for (int k = 0; k < 3 * n * n; ++k) m.records.push_back(k % (n * n));
  return m;
}

// runVxmend with dir as the working directory.
int runIn(const std::string& dir, std::vector<std::string> args, FILE* out, FILE* err,
          const RunOptions& defaults = RunOptions()) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const int status = runVxmend(static_cast<int>(args.size()), argv.data(), out, err, defaults);
  std::filesystem::current_path(home);
  return status;
}

#ifdef __linux__
void keepToOneProcessor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(120);
}
#endif

TEST(ThreadedRunTest, SameAsOneStepAfterTheOther) {
#ifndef __linux__
  GTEST_SKIP() << "a child's processors are set here on Linux only";
#else
  const ModelFixture model = gridModel(24);
  const std::string org = model.drawing(model.original);
  const std::string lst = model.modelInfo();
  ASSERT_GT(org.size(), 64u << 10);
  ASSERT_GT(lst.size(), 64u << 10);
  std::string fullTable;
  for (int j = 0; j < 4096; ++j) fullTable += "0 0 0 0 0 0 0\n";
  const std::string DROP = "\x01";    // as a file's content: remove the file
  const std::string FOLDER = "\x02";  // put a folder in its place
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string> > damage;  // file, its new content
    std::vector<std::string> args;
    int status;
  };
  const std::string badOrg = "10\nabc\n" + org, badMod = org + "30\nx\n";
  // Large enough to be counted in stretches side by side, and counted
  // while the drawings are read.
  const std::string cat = model.catImage(model.original);
  const std::string largeCat = cat + std::string(9 << 20, '\x5A') + cat;
  // clang-format off
  const Case CASES[] = {
      {"check",                      {},                                    {"-i", "-v", "body01"}, 0},
      {"check, a large CAT image",   {{"body.cat", largeCat}},              {"-i", "body01"}, 0},
      {"rewrite a large CAT image",  {{"body.cat", largeCat}},              {"-c", "body01"}, 0},
      {"rewrite both",               {},                                    {"-c", "-d", "body01"}, 0},
      {"original holds no number",   {{"body01_org.dxf", badOrg}},          {"-i", "-d", "body01"}, 2},
      {"original missing",           {{"body01_org.dxf", DROP}},            {"-i", "-d", "body01"}, 2},
      {"original a folder",          {{"body01_org.dxf", FOLDER}},          {"-i", "-d", "body01"}, 2},
      {"modified a folder",          {{"body01_mod.dxf", FOLDER}},          {"-c", "-d", "body01"}, 2},
      {"modified missing",           {{"body01_mod.dxf", DROP}},            {"-i", "-d", "body01"}, 2},
      {"modified holds no number",   {{"body01_mod.dxf", badMod}},          {"-i", "-d", "body01"}, 2},
      {"original bad, modified read in part", {{"body01_org.dxf", badOrg},
                                      {"body01_mod.dxf", org + "10\n5x\n"}}, {"-i", "-d", "body01"}, 2},
      {"both read in part",          {{"body01_org.dxf", org + "10\n5x\n"}, {"body01_mod.dxf", org + "20\n7,5\n"}},
                                                                            {"-i", "-d", "body01"}, 0},
      {"both hold no number",        {{"body01_org.dxf", badOrg}, {"body01_mod.dxf", badMod}},
                                                                            {"-i", "-d", "body01"}, 2},
      {"original bad, table missing", {{"body01_org.dxf", badOrg}, {"body01.lst", DROP}},
                                                                            {"-c", "-d", "body01"}, 2},
      {"counts differ, table full",  {{"body01_mod.dxf", org + "10\n9\n20\n9\n30\n9\n"},
                                      {"body01.lst", fullTable}},           {"-i", "-d", "body01"}, 3},
      {"table missing",              {{"body01.lst", DROP}},                {"-c", "-d", "body01"}, 4},
      {"table full, CAT missing",    {{"body01.lst", fullTable}, {"body.cat", DROP}},
                                                                            {"-i", "-d", "body01"}, 4},
      {"a vertex without a record",  {{"body01.lst", lst.substr(0, lst.size() / 4)}},
                                                                            {"-i", "-d", "body01"}, 5},
      {"CAT image missing",          {{"body.cat", DROP}},                  {"-i", "-d", "body01"}, 9},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    RunResult runs[2];
    std::map<std::string, std::string> after[2];
    for (int one = 0; one < 2; ++one) {
      TempDir dir;
      model.write(dir.path(), "body01");
      for (const auto& d : c.damage) {
        if (d.second == DROP || d.second == FOLDER) {
          ASSERT_TRUE(removeFile(dir.file(d.first)));
          if (d.second == FOLDER) {
            ASSERT_TRUE(makeDirectory(dir.file(d.first)));
          }
        } else {
          writeFile(dir.file(d.first), d.second);
        }
      }
      std::vector<std::string> argv = {"vxmend"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      runs[one] = runToolArgv(dir.path(), argv, one ? keepToOneProcessor : std::function<void()>());
      after[one] = snapshot(dir.path());
      // -d names the folder, a new one for each run.
      for (size_t at; (at = runs[one].err.find(dir.path())) != std::string::npos;) {
        runs[one].err.replace(at, dir.path().size(), "FOLDER");
      }
    }
    EXPECT_EQ(runs[0].status, c.status);
    EXPECT_EQ(runs[0].status, runs[1].status);
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(after[0], after[1]);
  }
#endif
}

// A writing run reads both images ahead, before it holds the model's lock.
// Another run's save that lands while it waits for the lock makes those
// copies stale: the run must load the images again under the lock, and end
// as it would have had it waited first, not with a failed save. The CAT
// image is large enough to be counted as it is read: that count is of the
// stale copy, which holds no vertex, while the one saved meanwhile, of the
// same size, holds them all. A record of a vertex that no drawing holds
// leaves that count standing after the patch ahead, whose jobs' patterns
// are fewer.
TEST(ThreadedRunTest, ImagesReadAheadAreLoadedAgainWhenTheyChangedBeforeTheLock) {
  const ModelFixture model = gridModel(24);
  TempDir dir;
  model.write(dir.path(), "body01");
  ModelFixture table = model;
  table.original.push_back({-900.0, -900.0, 33.0});
  table.records.push_back(static_cast<int>(table.original.size()) - 1);
  writeFile(dir.file("body01.lst"), table.modelInfo());
  const std::string filler(9 << 20, '\x5A');
  const std::string cat = model.catImage(model.original);
  const std::string saved = "shifted" + cat + filler + cat + "another run's save";
  writeFile(dir.file("body.cat"), std::string(saved.size(), '\x5A'));
  ASSERT_EQ(readFile(dir.file("body.cat")).size(), saved.size());
  const std::string savedXpr = model.xprImage(model.original) + "another run's save";
  FileLock other;
  ASSERT_TRUE(other.acquire(dir.file("body.xpr")).ok());
  // Unbuffered, so that the run's notice that it waits is seen at once;
  // binary, so that its line end is LF on Windows too.
  FILE* err = fopen(dir.file("err.txt").c_str(), "wb+");
  ASSERT_NE(err, nullptr);
  setvbuf(err, nullptr, _IONBF, 0);
  CapturedStream out;
  int status = -1;
  std::thread run([&] { status = runIn(dir.path(), {"vxmend", "-c", "body01"}, out.get(), err); });
  const std::string WAITING = "Waiting for another run to finish with body.xpr.\n";
  for (int tries = 0; readFile(dir.file("err.txt")) != WAITING && tries < 6000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(dir.file("err.txt")), WAITING);
  writeFile(dir.file("body.cat"), saved);
  writeFile(dir.file("body.xpr"), savedXpr);
  other.release();
  run.join();
  fclose(err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir.file("err.txt")), WAITING);
  const std::string moved = model.catImage(model.modified);
  EXPECT_TRUE(readFile(dir.file("body.cat")) ==
              "shifted" + moved + filler + moved + "another run's save");
  EXPECT_TRUE(readFile(dir.file("body.xpr")) ==
              model.xprImage(model.modified) + "another run's save");
}

// The CAT image's replacement, written while the XPR image's save goes on,
// takes room on the disk: where that leaves too little for the XPR image's,
// it goes and the XPR image is saved again, then the CAT image, as one save
// after the other would have gone; another failure ends the run with both
// images as they were. The faults meet the XPR image's save wherever the
// run's threads are by then.
TEST(ThreadedRunTest, CatImageWrittenAheadGivesWayToTheXprImageOnAFullDisk) {
  if (usableCores() < 2) GTEST_SKIP() << "the CAT image is read ahead beside a second processor";
  const ModelFixture model = gridModel(24);
  struct Case {
    const char* name;
    Call call;  // the XPR image's save's first of its kind fails
    int error;
    int status;
  };
  // A rename that fails has let the model's lock go: the save is not made
  // again without it.
  const Case CASES[] = {
      {"disk full", Call::Write, ENOSPC, 0},
      {"another failure", Call::Write, EIO, 7},
      {"no room for the rename", Call::Rename, ENOSPC, 7},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    model.write(dir.path(), "body01");
    auto before = snapshot(dir.path());
    FaultyFileSystem fs;
    fs.fail(c.call, "body.xpr", 1, c.error);
    RunOptions defaults;
    defaults.fs = &fs;
    CapturedStream out, err;
    const int status =
        runIn(dir.path(), {"vxmend", "-c", "body01"}, out.get(), err.get(), defaults);
    EXPECT_EQ(status, c.status) << err.text();
    EXPECT_TRUE(tempFilesIn(dir.path()).empty());
    if (c.status == 0) {
      EXPECT_EQ(err.text(), "");
      EXPECT_TRUE(readFile(dir.file("body.xpr")) == model.xprImage(model.modified));
      EXPECT_TRUE(readFile(dir.file("body.cat")) == model.catImage(model.modified));
      // The CAT image's replacement was written ahead, dropped, and written
      // again after the XPR image's save.
      const std::vector<std::string> catCalls = fs.callsOn("body.cat");
      const auto firstWrite = std::find(catCalls.begin(), catCalls.end(), "write");
      ASSERT_NE(firstWrite, catCalls.end());
      EXPECT_GE(std::count(catCalls.begin(), catCalls.end(), "createUnnamed") +
                    std::count(catCalls.begin(), catCalls.end(), "create"),
                2);
    } else {
      EXPECT_EQ(err.text(), "XPR file write error. : -2\n");
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

}  // namespace
