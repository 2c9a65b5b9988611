// Whole runs with -p: the picture is the one thing they add.
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "model_fixture.h"
#include "test_util.h"

namespace {

// The picture a run on "body01" draws. The tests give that name to both the model and the tool, so
// it must change with them.
const char PICTURE[] = "body01_edit.svg";

// Counts matches that overlap as well, since the search resumes one character on: "aa" is found
// twice in "aaa". The class attributes counted here cannot overlap.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class PictureRunTest : public ::testing::Test {
 protected:
  // Empties the folder between the runs of one test, so that nothing an earlier run wrote can pass
  // for the work of the next.
  void clear() {
    for (const auto& file : snapshot(dir_.path())) removeFile(dir_.file(file.first));
  }
  TempDir dir_;
};

}  // namespace

// Every run prints, writes and ends as without -p; the picture is drawn
// once the vertices are matched, however that ends, and not before.
TEST_F(PictureRunTest, OnlyAddsThePicture) {
  ModelFixture good = ModelFixture::tetrahedron();
  ModelFixture unmatched = good;
  unmatched.records = {0, 1, 2, 1};  // vertex 3 (moved) has no record
  ModelFixture counts = good;
  counts.modified[1] = counts.modified[0];  // 3 distinct vertices against 4
  struct Case {
    const char* name;
    const ModelFixture* model;
    std::vector<std::string> args;
    bool noTable;
    bool drawn;
    // An unmatched vertex counts as that alone, moved or not. Vertex 3 of the tetrahedron is
    // moved, so without its record the 2 still, 2 moved, 0 unmatched become 2, 1, 1.
    int still, moved, unmatched;  // elements per view
  };
  const Case CASES[] = {
      {"check", &good, {"-i"}, false, true, 2, 2, 0},
      {"check, listed", &good, {"-i", "-v", "-d"}, false, true, 2, 2, 0},
      {"writing", &good, {}, false, true, 2, 2, 0},
      {"writing both, backups, described", &good, {"-c", "-b", "-d"}, false, true, 2, 2, 0},
      {"a vertex without a record", &unmatched, {"-c"}, false, true, 2, 1, 1},
      {"a vertex without a record, check", &unmatched, {"-i", "-d"}, false, true, 2, 1, 1},
      {"counts differ", &counts, {"-i"}, false, false, 0, 0, 0},
      {"no table", &good, {"-c"}, true, false, 0, 0, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool picture) {
      clear();
      c.model->write(dir_.path(), "body01");
      if (c.noTable) removeFile(dir_.file("body01.lst"));
      std::vector<std::string> args = c.args;
      // Puts -p in the middle, so its place varies with the case: before "-i" when that stands
      // alone, between "-i" and "-v" when "-d" follows.
      if (picture) args.insert(args.begin() + static_cast<long>(args.size() / 2), "-p");
      args.push_back("body01");
      return runTool(dir_.path(), args);
    };
    const RunResult plain = run(false);
    // Taken now because the second run clears the folder first.
    const std::map<std::string, std::string> plainFiles = snapshot(dir_.path());
    const RunResult drawn = run(true);
    std::map<std::string, std::string> files = snapshot(dir_.path());
    EXPECT_EQ(drawn.status, plain.status);
    EXPECT_EQ(drawn.out, plain.out);
    EXPECT_EQ(drawn.err, plain.err);
    // Must come before files[PICTURE], which inserts an empty entry when there is no picture. The
    // erase then leaves just the files to compare with the plain run.
    EXPECT_EQ(files.count(PICTURE), c.drawn ? 1u : 0u);
    const std::string svg = files[PICTURE];
    files.erase(PICTURE);
    EXPECT_EQ(files, plainFiles);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
    if (!c.drawn) continue;
    // The picture holds three views, so 2 still vertices make 6 elements.
    EXPECT_EQ(countOf(svg, "class=\"still\""), 3 * c.still);
    EXPECT_EQ(countOf(svg, "class=\"moved\""), 3 * c.moved);
    EXPECT_EQ(countOf(svg, "class=\"unmatched\""), 3 * c.unmatched);
    // The summary counts a moved vertex even if it has no record: it says 2 moved and 1 unmatched
    // where only one vertex is drawn as moved.
    EXPECT_NE(svg.find("4 vertices, 2 moved, " + std::to_string(c.unmatched) + " unmatched"),
              std::string::npos);
  }
}

// A picture that cannot be written is said in one line; the run goes on
// and writes what it writes without -p, and ends 8 where it would end 0.
TEST_F(PictureRunTest, PictureInTheWayEndsWithEight) {
  const char LINE[] = "Picture write error. : body01_edit.svg: it is a folder, not a file\n";
  ModelFixture good = ModelFixture::tetrahedron();
  ModelFixture unmatched = good;
  unmatched.records = {0, 1, 2, 1};
  struct Case {
    const char* name;
    const ModelFixture* model;
    std::vector<std::string> args;
    int status;
    std::string err;  // after the picture's line
  };
  // 8 takes the place of 0 only. The run that ends with 5 keeps its status, and its own message
  // follows the picture's line.
  const Case CASES[] = {
      {"writing both", &good, {"-c"}, 8, ""},
      {"check", &good, {"-i", "-v"}, 8, ""},
      {"described", &good, {"-c", "-d"}, 8, ""},
      {"a vertex without a record",
       &unmatched,
       {"-c"},
       5,
       "Some vertexes were not found in model information file.\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool picture) {
      clear();
      c.model->write(dir_.path(), "body01");
      std::vector<std::string> args = c.args;
      if (picture) args.push_back("-p");
      args.push_back("body01");
      return runTool(dir_.path(), args);
    };
    const RunResult plain = run(false);
    const std::map<std::string, std::string> plainFiles = snapshot(dir_.path());
    // Made after the plain snapshot, which must not contain it. The folder has to outlast the
    // clear() of the second run as well as the run itself; the file inside shows that it did.
    ASSERT_TRUE(makeDirectory(dir_.file(PICTURE)));
    writeFile(dir_.file(PICTURE) + "/inside", "kept");
    const RunResult drawn = run(true);
    EXPECT_EQ(drawn.status, c.status);
    EXPECT_EQ(drawn.out, plain.out);
    EXPECT_EQ(drawn.err, LINE + c.err);
    std::map<std::string, std::string> files = snapshot(dir_.path());
    files.erase(PICTURE);
    EXPECT_EQ(files, plainFiles);
    EXPECT_EQ(readFile(dir_.file(PICTURE) + "/inside"), "kept");
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
    // The file goes first, as a folder must be empty to be removed. The next case's plain run
    // needs the name free.
    removeFile(dir_.file(std::string(PICTURE) + "/inside"));
    removeFile(dir_.file(PICTURE));
  }
}

// Models made here at random, of a few to 4095 vertices: in each view the
// picture has one element per vertex of its kind, counted from how each
// model was made.
TEST_F(PictureRunTest, GeneratedModelsAreDrawnVertexForVertex) {
  struct Case {
    int vertices;
    double moved, unmatched;  // shares
    unsigned seed;
  };
  // The shares 0 are exact: random() is never below 0, so no vertex moves in the third model and
  // each one has a record in the first.
  for (const Case& c : {Case{7, 0.5, 0, 1}, Case{300, 0.3, 0.02, 2}, Case{1000, 0, 0.5, 3},
                        Case{4095, 0.9, 0.001, 4}}) {
    SCOPED_TRACE(std::to_string(c.vertices) + " vertices, seed " + std::to_string(c.seed));
    unsigned s = c.seed;
    auto random = [&s] {
      // A linear congruential generator on unsigned arithmetic, which wraps by definition, so a
      // seed gives the same model on every platform. The low 8 bits are dropped, as they repeat
      // after short periods; the next 16 give a value from 0 to just under 1. Seed 1 starts with
      // 50814 / 65536, about 0.775.
      s = s * 1103515245u + 12345u;
      return static_cast<double>((s >> 8) & 0xFFFF) / 65536.0;
    };
    ModelFixture model;
    int still = 0, moved = 0, unmatched = 0;
    for (int k = 0; k < c.vertices; ++k) {
      // A jittered grid 100 units a step; a move stays within 40 units,
      // so that no vertex lands on another.
      const Corner o = {(k % 64) * 100 + random() * 50, (k / 64) * 100 + random() * 50,
                        random() * 2000 - 1000};
      Corner d = o;
      const bool moves = random() < c.moved;
      // In column c, x stays from 100c - 20 to below 100c + 70, and the next column starts at 100c
      // + 80 at the lowest, so more than 10 units remain between them. y is left alone, which
      // keeps the rows apart.
      if (moves) d = {o[0] + random() * 40 - 20, o[1], o[2] + random() * 40};
      const bool recorded = random() >= c.unmatched;
      model.original.push_back(o);
      model.modified.push_back(d);
      if (recorded) model.records.push_back(k);
      // The three counts exclude one another, and being unmatched comes before moved, as in the
      // picture.
      unmatched += !recorded;
      moved += recorded && moves;
      still += recorded && !moves;
    }
    for (int k = 0; k + 2 < c.vertices; k += 3) model.faces.push_back({k, k + 1, k + 2});
    // Brings in the one or two vertices left over, since a vertex in no face would be missing from
    // the mesh. With 7 vertices the loop makes 0-1-2 and 3-4-5, and this face is 4-5-6, sharing
    // two corners.
    if (c.vertices % 3 != 0)
      model.faces.push_back({c.vertices - 3, c.vertices - 2, c.vertices - 1});
    clear();
    model.write(dir_.path(), "body01");
    const RunResult r = runTool(dir_.path(), {"-i", "-p", "body01"});
    // Goes by the vertices really left without a record, not by the share, as a small share could
    // by chance leave none.
    EXPECT_EQ(r.status, unmatched > 0 ? 5 : 0);
    const std::string svg = readFile(dir_.file(PICTURE));
    EXPECT_EQ(countOf(svg, "class=\"still\""), 3 * still);
    EXPECT_EQ(countOf(svg, "class=\"moved\""), 3 * moved);
    EXPECT_EQ(countOf(svg, "class=\"unmatched\""), 3 * unmatched);
    EXPECT_NE(svg.find(std::to_string(c.vertices) + " vertices, "), std::string::npos);
  }
}

// Runs killed at random moments leave the picture as it was (or none) or
// whole, never a part of it.
TEST_F(PictureRunTest, KilledRunLeavesOldOrWholePicture) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a run with SIGKILL at random moments (fork and kill are POSIX)";
#else
  ModelFixture model = ModelFixture::tetrahedron();
  // Enough vertices for the picture to take a while to write.
  for (int k = 4; k < 4000; ++k) {
    model.original.push_back({(k % 60) * 50.0, (k / 60) * 50.0, 7});
    model.modified.push_back(model.original.back());
    model.records.push_back(k);
  }
  for (int k = 4; k + 2 < 4000; k += 3) model.faces.push_back({k, k + 1, k + 2});
  model.write(dir_.path(), "body01");
  auto start = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir_.path().c_str()) != 0) {
        // _exit rather than exit: the child must not flush its copy of the test's output buffers
        // or run its exit handlers. The status 127 makes the first, unkilled run fail its check
        // below.
        _exit(127);
      }
      // The argument list is variadic, so the closing null needs its pointer type spelt out.
      execl(VXMEND_BINARY, "vxmend", "-i", "-p", "body01", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // One undisturbed run gives both the time to spread the kills over, in microseconds, and the
  // picture to compare with. That comparison needs the tool to draw the same model byte for byte
  // alike each time.
  auto began = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(start(), &status, 0);
  double longest = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string whole = readFile(dir_.file(PICTURE));
  ASSERT_NE(whole.find("</svg>"), std::string::npos);
  std::mt19937 random(33);
  int killed = 0, sawWhole = 0;
  for (int round = 0; round < 60; ++round) {
    // Even rounds start with an old picture and odd ones with none, so both replacing and creating
    // are interrupted.
    const bool old = round % 2 == 0;
    removeFile(dir_.file(PICTURE));
    if (old) writeFile(dir_.file(PICTURE), "old");
    const pid_t pid = start();
    usleep(static_cast<useconds_t>(std::uniform_real_distribution<double>(0, longest)(random)));
    // A run that has already ended keeps its process id until waitpid, so a late signal cannot
    // reach another process.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed;
      // Keeps the kills within the run's length as the machine's speed varies: a window of 20 ms
      // becomes 21 after a kill and 16 after a run that finished. Between four and five kills
      // balance one finish, so both outcomes keep occurring.
      longest *= 1.05;
    } else {
      longest *= 0.8;
    }
    const std::map<std::string, std::string> files = snapshot(dir_.path());
    const auto picture = files.find(PICTURE);
    if (picture == files.end()) {
      EXPECT_FALSE(old) << "round " << round << ": the old picture is gone";
    } else {
      EXPECT_TRUE(picture->second == whole || (old && picture->second == "old"))
          << "round " << round << ": a picture of " << picture->second.size() << " bytes";
      // A killed run may count here too, if the picture was in place before the signal came.
      sawWhole += picture->second == whole;
    }
    // A kill between naming the temporary and its rename may leave it; the
    // next run clears it.
    for (const std::string& name : tempFilesIn(dir_.path())) removeFile(dir_.file(name));
  }
  // Without enough kills and at least one whole picture, the checks in the loop could pass having
  // shown nothing.
  EXPECT_GT(killed, 20);
  EXPECT_GT(sawWhole, 0);
#endif
}
