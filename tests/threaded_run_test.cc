// Runs whose modified drawing and table are parsed beside the original
// drawing, and whose CAT image is read meanwhile: the images they write are
// the model's own, written the plain way, and whichever way the threads
// were scheduled they say what the same runs kept to one processor say,
// where every step waits for the one before, whichever file is damaged.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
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
#include <sys/statvfs.h>
#include <unistd.h>
#include <fcntl.h>
#endif

#include "app/run.h"
#include "app/memory_reserve.h"
#include "app/side_task.h"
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

TEST(ThreadedRunTest, WritesTheModelsImagesAndSaysWhatOneStepAfterTheOtherSays) {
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
    // Of a run that ends well, the images written: the original ones
    // unless the run rewrote them.
    std::string xpr = {}, cat = {};
  };
  const std::string badOrg = "10\nabc\n" + org, badMod = org + "30\nx\n";
  // Large enough to be counted in stretches side by side, and counted
  // while the drawings are read.
  const std::string cat = model.catImage(model.original);
  const std::string filler(9 << 20, '\x5A');
  const std::string largeCat = cat + filler + cat;
  const std::string movedXpr = model.xprImage(model.modified);
  const std::string movedCat = model.catImage(model.modified);
  // clang-format off
  const Case CASES[] = {
      {"check",                      {},                                    {"-i", "-v", "body01"}, 0},
      {"check, a large CAT image",   {{"body.cat", largeCat}},              {"-i", "body01"}, 0},
      {"rewrite a large CAT image",  {{"body.cat", largeCat}},              {"-c", "body01"}, 0,
                                     movedXpr, movedCat + filler + movedCat},
      {"rewrite both",               {},                                    {"-c", "-d", "body01"}, 0,
                                     movedXpr, movedCat},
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
    std::map<std::string, std::string> before, after[2];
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
      before = snapshot(dir.path());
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
    EXPECT_EQ(runs[1].status, c.status);
    // The images, of both runs, are the model's: rewritten where the row
    // says, else as they were, whatever else failed.
    std::map<std::string, std::string> expected = before;
    if (!c.xpr.empty()) expected["body.xpr"] = c.xpr;
    if (!c.cat.empty()) expected["body.cat"] = c.cat;
    EXPECT_TRUE(after[0] == expected);
    EXPECT_TRUE(after[1] == expected);
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_EQ(runs[0].err, runs[1].err);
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
      // The CAT image's replacement was written ahead, before the XPR
      // image's save was made again, and dropped; the CAT image was saved
      // after the XPR image's.
      const std::vector<std::string> calls = fs.callsAbout({"body.xpr", "body.cat"});
      auto nth = [&](const std::string& call, int n) {
        auto at = calls.begin();
        for (int k = 0; k < n && at != calls.end(); ++k) {
          at = std::find(k ? at + 1 : at, calls.end(), call);
        }
        return at;
      };
      auto last = [&](const std::string& call) {
        return std::find(calls.rbegin(), calls.rend(), call).base() - 1;
      };
      const auto secondXprWrite = nth("body.xpr write", 2);
      ASSERT_NE(secondXprWrite, calls.end());
      EXPECT_LT(nth("body.cat write", 1), secondXprWrite);
      EXPECT_LT(last("body.xpr rename"), last("body.cat write"));
      EXPECT_LT(last("body.cat write"), last("body.cat rename"));
    } else {
      EXPECT_EQ(err.text(), "XPR file write error. : -2\n");
      EXPECT_EQ(snapshot(dir.path()), before);
    }
  }
}

}  // namespace

namespace {

// Allocations that fail on one kind of the run's threads: its own, a side
// task's (a read ahead, the patch and the save ahead), or a helper's (a
// part of a read, a counting stretch). Armed in a child only, so the
// Windows build, which starts no such child, never arms them.
namespace allocations {

enum Kind { RUN_THREAD, SIDE_TASK, HELPER, KINDS };
const char* const KIND_NAMES[] = {"the run's thread", "a side task", "a helper"};
std::atomic<bool> armed{false};
std::thread::id runThread;
int failKind = -1;
long failFrom = 0;  // the allocations of that kind fail from this one on
std::atomic<long> counts[KINDS];

[[maybe_unused]] void arm(int kind, long from) {
  runThread = std::this_thread::get_id();
  failKind = kind;
  failFrom = from;
  for (auto& c : counts) c = 0;
  armed.store(true, std::memory_order_release);
}

[[maybe_unused]] void disarm() { armed.store(false, std::memory_order_release); }

bool refused() {
  if (!armed.load(std::memory_order_acquire)) return false;
  const Kind k = std::this_thread::get_id() == runThread ? RUN_THREAD
                 : onSideTaskThread                      ? SIDE_TASK
                                                         : HELPER;
  const long n = ++counts[k];
  return k == failKind && n >= failFrom;
}

// Whether an exception could be made: not on a thread whose allocations
// fail, beside the run's, as if it alone had no memory left.
[[maybe_unused]] bool roomLeft() {
  if (!armed.load(std::memory_order_acquire) || failKind == RUN_THREAD) return true;
  const Kind k = std::this_thread::get_id() == runThread ? RUN_THREAD
                 : onSideTaskThread                      ? SIDE_TASK
                                                         : HELPER;
  return k != failKind || counts[k] < failFrom;
}

}  // namespace allocations

}  // namespace

// The test binary's own allocator: malloc, with the failures above.
void* operator new(size_t size) {
  for (;;) {
    if (!allocations::refused()) {
      if (void* p = malloc(size ? size : 1)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

// What a run that ended as status may leave: each image old with its
// older backup, or new with its old content as backup; the XPR image new
// before the CAT image; the images as the run's step says; no temporary.
void expectEndedAsItsStep(const ModelFixture& model, const TempDir& dir, int status,
                          const std::string& err) {
  const std::string xpr = readFile(dir.file("body.xpr"));
  const std::string cat = readFile(dir.file("body.cat"));
  const bool xprNew = xpr == model.xprImage(model.modified);
  const bool catNew = cat == model.catImage(model.modified);
  EXPECT_TRUE(xprNew || xpr == model.xprImage(model.original));
  EXPECT_TRUE(catNew || cat == model.catImage(model.original));
  EXPECT_TRUE(readFile(dir.file("body.xpr.bak")) ==
              (xprNew ? model.xprImage(model.original) : "older XPR backup"));
  EXPECT_TRUE(readFile(dir.file("body.cat.bak")) ==
              (catNew ? model.catImage(model.original) : "older CAT backup"));
  EXPECT_TRUE(xprNew || !catNew);
  const std::set<int> STAGE_CODES = {0, 2, 4, 6, 7, 9, 10};
  EXPECT_TRUE(STAGE_CODES.count(status)) << status << "\n" << err;
  if (status == 0) {
    EXPECT_TRUE(xprNew && catNew);
  } else if (status >= 2 && status <= 6) {
    EXPECT_FALSE(xprNew) << status << "\n" << err;
  } else if (status == 9) {
    EXPECT_TRUE(xprNew && !catNew) << err;
  } else if (status == 10) {
    EXPECT_TRUE(xprNew) << err;
  }
  for (const std::string& name : tempFilesIn(dir.path())) ADD_FAILURE() << name;
}

void writeWithOlderBackups(const ModelFixture& model, const TempDir& dir) {
  model.write(dir.path(), "body01");
  writeFile(dir.file("body.xpr.bak"), "older XPR backup");
  writeFile(dir.file("body.cat.bak"), "older CAT backup");
}

// Out of memory on any thread, from any allocation on: the run ends with
// the code of the step the work belongs to, -d says why, and every image
// is old with its older backup or new with its backup.
TEST(ThreadedRunTest, OutOfMemoryOnAnyThreadEndsWithItsOwnStep) {
#ifdef _WIN32
  GTEST_SKIP() << "the runs are made in forked children";
#else
  if (usableCores() < 2) GTEST_SKIP() << "the side tasks run beside a second processor";
  if (underValgrind()) GTEST_SKIP() << "valgrind's allocator stands in for the test's";
  const ModelFixture model = gridModel(24);
  const std::vector<std::string> ARGS = {"vxmend", "-c", "-b", "-d", "body01"};
  long total[allocations::KINDS];
  {
    TempDir dir;
    writeWithOlderBackups(model, dir);
    CapturedStream out, err;
    allocations::arm(-1, 0);
    const int status = runIn(dir.path(), ARGS, out.get(), err.get());
    allocations::disarm();
    ASSERT_EQ(status, 0) << err.text();
    for (int k = 0; k < allocations::KINDS; ++k) total[k] = allocations::counts[k];
  }
  ASSERT_GT(total[allocations::SIDE_TASK], 0);
  const long STEPS = 24;
  for (int kind = 0; kind < allocations::KINDS; ++kind) {
    std::set<int> seen;
    for (long step = 0; step <= STEPS && total[kind] > 0; ++step) {
      const long from = 1 + step * total[kind] / STEPS;
      SCOPED_TRACE(std::string(allocations::KIND_NAMES[kind]) + ", from allocation " +
                   std::to_string(from));
      TempDir dir, streams;
      writeWithOlderBackups(model, dir);
      const int status = runInChild([&] {
        FILE* out = fopen(streams.file("out").c_str(), "wb");
        FILE* err = fopen(streams.file("err").c_str(), "wb");
        // Nothing of the harness allocates while armed.
        std::vector<std::string> args = ARGS;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::filesystem::current_path(dir.path());
        setRoomProbe(allocations::roomLeft);
        allocations::arm(kind, from);
        const int s = runVxmend(static_cast<int>(args.size()), argv.data(), out, err);
        allocations::disarm();
        fclose(out);
        fclose(err);
        return s;
      });
      const std::string err = readFile(streams.file("err"));
      expectEndedAsItsStep(model, dir, status, err);
      // -d says why, after the message.
      if (status != 0) {
        EXPECT_NE(err.find("\n  "), std::string::npos) << err;
      }
      seen.insert(status);
    }
    std::string codes;
    for (int s : seen) codes += " " + std::to_string(s);
    printf("out of memory on %s: the runs ended with%s\n", allocations::KIND_NAMES[kind],
           codes.c_str());
  }
#endif
}

// Every address-space limit from where the tool starts to where the whole
// run fits, with the threads on: each run ends as its step says.
TEST(ThreadedRunTest, MemoryLimitSweepWithTheThreadsOn) {
  if (!canLimitMemory()) GTEST_SKIP() << whyNoMemoryLimit();
  if (usableCores() < 2) GTEST_SKIP() << "the side tasks run beside a second processor";
  const ModelFixture model = gridModel(24);
  int completed = 0;
  const int LOADER_REFUSED = 127;
  for (uint64_t kib = 4096; kib <= 98304; kib += 512) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    TempDir dir;
    writeWithOlderBackups(model, dir);
    RunResult r = runToolArgv(dir.path(), {"vxmend", "-c", "-b", "-d", "body01"},
                              [&] { limitMemory(kib << 10); });
    if (r.status == LOADER_REFUSED) continue;
    expectEndedAsItsStep(model, dir, r.status, r.err);
    completed += r.status == 0;
  }
  EXPECT_GT(completed, 0);  // the sweep reaches a limit the whole run fits in
}

}  // namespace

namespace {

#ifdef __linux__
// A file system of its own for a test, mounted on a fresh folder: a tmpfs,
// or an ext4 of 1 KiB blocks on a loop device. Needs root, and a kernel
// that lets it mount; mounted() says whether it could.
class SmallDisk {
 public:
  SmallDisk(const std::string& type, uint64_t bytes) {
    const std::string image = where_.file("disk.img");
    mountPoint_ = where_.file("mnt");
    if (geteuid() != 0 || !makeDirectory(mountPoint_)) return;
    std::string command;
    if (type == "tmpfs") {
      command = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs '" + mountPoint_ + "'";
    } else {
      command = "truncate -s " + std::to_string(bytes) + " '" + image +
                "' && mkfs.ext4 -q -m 0 -b 1024 -F '" + image + "' && mount -o loop '" + image +
                "' '" + mountPoint_ + "'";
    }
    mounted_ = system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) {
      (void)system(("umount '" + mountPoint_ + "' >/dev/null 2>&1").c_str());
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return mountPoint_; }
  std::string file(const std::string& name) const { return mountPoint_ + "/" + name; }
  // Fills the disk up to where `left` bytes are free.
  bool leaveFree(uint64_t left) {
    sync();
    struct statvfs s;
    if (statvfs(mountPoint_.c_str(), &s) != 0) return false;
    const uint64_t free = uint64_t(s.f_bavail) * s.f_frsize;
    if (free < left) return false;
    FILE* filler = fopen(file("filler").c_str(), "wb");
    if (!filler) return false;
    const int fd = fileno(filler);
    const bool filled = free == left || posix_fallocate(fd, 0, off_t(free - left)) == 0;
    fclose(filler);
    sync();
    return filled;
  }

 private:
  TempDir where_;
  std::string mountPoint_;
  bool mounted_ = false;
};
#endif

// A disk with just the room one save after the other needs: the CAT
// image's replacement, written while the XPR image is saved, must not make
// a run end other than the same run on one processor, with both saves one
// after the other, on a tmpfs and on an ext4 whose freed blocks come back
// only with its journal.
TEST(ThreadedRunTest, AJustFullDiskEndsAsOneSaveAfterTheOther) {
#ifndef __linux__
  GTEST_SKIP() << "the disks are mounted here on Linux only";
#else
  if (usableCores() < 2) GTEST_SKIP() << "the CAT image is saved ahead beside a second processor";
  const ModelFixture model = gridModel(24);
  const uint64_t xprSize = model.xprImage(model.original).size();
  const uint64_t catSize = model.catImage(model.original).size();
  struct Outcome {
    int status;
    std::string xpr = {}, cat = {};
  };
  for (const char* type : {"tmpfs", "ext4"}) {
    const uint64_t block = std::string(type) == "tmpfs" ? 4096 : 1024;
    int runs = 0;
    std::set<int> statuses;
    for (const char* args : {"-c", "-c -b"}) {
      // Room for the XPR image's replacement, or for both, and a few
      // blocks either side.
      for (int64_t trial = 0; trial < 12; ++trial) {
        const uint64_t room = trial < 6 ? xprSize : xprSize + catSize;
        const int64_t extra = trial % 6 - 2;
        const uint64_t left = (room + block - 1) / block * block + extra * block;
        SCOPED_TRACE(std::string(type) + " " + args + ", free " + std::to_string(left));
        Outcome outcomes[2];
        bool ran = true;
        // ext4 gives the blocks of a file let go back when its journal
        // commits, so on a busy machine a run at the edge may find a few
        // blocks fewer than it left: a pair that differs is run again, and
        // only a difference that holds in every try fails.
        for (int attempt = 0; attempt < 3 && ran; ++attempt) {
          for (int serial = 0; serial < 2 && ran; ++serial) {
            SmallDisk disk(type, 4 * (xprSize + catSize) + (2 << 20));
            if (!disk.mounted()) {
              ran = false;
              break;
            }
            model.write(disk.path(), "body01");
            if (!disk.leaveFree(left)) {
              ran = false;
              break;
            }
            std::vector<std::string> argv = {"vxmend"};
            if (std::string(args) == "-c -b") argv.push_back("-b");
            argv.push_back("-c");
            argv.push_back("body01");
            RunResult r = runToolArgv(disk.path(), argv, serial ? keepToOneProcessor : nullptr);
            const std::string xpr = readFile(disk.file("body.xpr"));
            const std::string cat = readFile(disk.file("body.cat"));
            outcomes[serial] = {r.status, xpr == model.xprImage(model.modified) ? "new" : "old",
                                cat == model.catImage(model.modified) ? "new" : "old"};
            EXPECT_TRUE(tempFilesIn(disk.path()).empty());
          }
          if (!ran) break;
          if (outcomes[0].status == outcomes[1].status && outcomes[0].xpr == outcomes[1].xpr &&
              outcomes[0].cat == outcomes[1].cat) {
            break;
          }
        }
        if (!ran) continue;
        ++runs;
        statuses.insert(outcomes[1].status);
        EXPECT_EQ(outcomes[0].status, outcomes[1].status);
        EXPECT_EQ(outcomes[0].xpr, outcomes[1].xpr);
        EXPECT_EQ(outcomes[0].cat, outcomes[1].cat);
      }
    }
    if (runs == 0) {
      noteSkippedCase(type, "no such disk could be mounted here (root, a loop device)");
      continue;
    }
    // The room asked for spans the edge between a save that fits and one
    // that does not.
    EXPECT_GT(statuses.size(), 1u);
    printf("%s:", type);
    for (int s : statuses) printf(" %d", s);
    printf("\n");
  }
#endif
}

}  // namespace
