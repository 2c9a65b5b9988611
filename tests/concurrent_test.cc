// Two runs that write the same model's images at once take turns: the
// images end as one order of the two runs left them, never a mix.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(ConcurrentRunsTest, WritingRunsTakeTurns) {
  GTEST_SKIP() << "starts two runs side by side with fork and exec (POSIX)";
}

#else

#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_fixture.h"
#include "test_util.h"

namespace {

// Large enough that a run's load and save take a while, so that the two
// runs overlap.
const size_t IMAGE_SIZE = 8 << 20;

pid_t startTool(const std::string& dir, const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execl(VXMEND_BINARY, "vxmend", "-c", name, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool endedWell(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Images = std::pair<std::string, std::string>;  // XPR, CAT

class ConcurrentRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // body01 moves vertices 1 and 3, body02 vertices 0 and 2; both share
    // the images body.xpr and body.cat.
    ModelFixture first = ModelFixture::tetrahedron();
    ModelFixture second = first;
    second.modified = second.original;
    second.modified[0] = {-400, 200, 300};
    second.modified[2] = {100, 1700, 350.25};
    first.write(dir_.path(), "body01");
    second.write(dir_.path(), "body02");
    std::string xpr = first.xprImage(first.original);
    std::string cat = first.catImage(first.original);
    xpr.resize(IMAGE_SIZE, '\x5A');
    cat.resize(IMAGE_SIZE, '\x5A');
    original_ = {xpr, cat};
  }

  void reset() {
    writeFile(dir_.file("body.xpr"), original_.first);
    writeFile(dir_.file("body.cat"), original_.second);
  }
  Images images() { return {readFile(dir_.file("body.xpr")), readFile(dir_.file("body.cat"))}; }

  Images oneAfterTheOther(const char* a, const char* b) {
    reset();
    EXPECT_TRUE(endedWell(startTool(dir_.path(), a)));
    EXPECT_TRUE(endedWell(startTool(dir_.path(), b)));
    return images();
  }

  TempDir dir_;
  Images original_;
};

TEST_F(ConcurrentRunsTest, WritingRunsTakeTurns) {
  const Images firstThenSecond = oneAfterTheOther("body01", "body02");
  const Images secondThenFirst = oneAfterTheOther("body02", "body01");
  ASSERT_NE(firstThenSecond, secondThenFirst);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    reset();
    pid_t a = startTool(dir_.path(), "body01");
    pid_t b = startTool(dir_.path(), "body02");
    EXPECT_TRUE(endedWell(a));
    EXPECT_TRUE(endedWell(b));
    const Images now = images();
    ASSERT_TRUE(now == firstThenSecond || now == secondThenFirst)
        << "the images are from no one order of the two runs";
  }
}

}  // namespace

#endif  // _WIN32
