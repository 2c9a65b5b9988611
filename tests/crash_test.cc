// The XPR image survives the tool being killed at any moment of a run.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(CrashTest, KilledRunLeavesImageOldOrNew) {
  GTEST_SKIP() << "kills a run with SIGKILL at random moments (fork and kill are POSIX)";
}

#else

#include <chrono>
#include <csignal>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_fixture.h"
#include "test_util.h"

namespace {

const size_t IMAGE_SIZE = 16 << 20;

pid_t startTool(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execl(VXMEND_BINARY, "vxmend", "body01", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::string padded(std::string image) {
  image.resize(IMAGE_SIZE, '\x5A');
  return image;
}

TEST(CrashTest, KilledRunLeavesImageOldOrNew) {
  TempDir dir;
  ModelFixture model = ModelFixture::tetrahedron();
  model.write(dir.path(), "body01");
  const std::string oldImage = padded(model.xprImage(model.original));
  const std::string newImage = padded(model.xprImage(model.modified));
  const std::string image = dir.file("body.xpr");

  // Time one whole run, to spread the kills over it.
  writeFile(image, oldImage);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(startTool(dir.path()), &status, 0);
  auto runTime = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(readFile(image) == newImage);
  // Kills spread over the run; the range follows how long runs take now,
  // shrinking when a run ended before its kill, so most kills land.
  double maxDelay =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(runTime).count());

  std::mt19937 random(12345);
  int killed = 0, sawOld = 0, sawNew = 0, leftovers = 0;
  for (int round = 0; round < 150; ++round) {
    writeFile(image, oldImage);
    pid_t pid = startTool(dir.path());
    usleep(static_cast<useconds_t>(std::uniform_real_distribution<double>(0, maxDelay)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed;
      maxDelay *= 1.05;
    } else {
      maxDelay *= 0.8;
    }
    std::string now = readFile(image);
    bool isOld = now == oldImage;
    bool isNew = now == newImage;
    ASSERT_TRUE(isOld || isNew) << "round " << round << ": image is neither old nor new, size "
                                << now.size();
    sawOld += isOld;
    sawNew += isNew;
    // A kill between naming the temporary file and the rename leaves it.
    for (const std::string& name : tempFilesIn(dir.path())) {
      ++leftovers;
      ::remove(dir.file(name).c_str());
    }
  }
  // The kills must really have landed during runs.
  EXPECT_GT(killed, 50);
  EXPECT_GT(sawOld, 0);
  RecordProperty("killed", killed);
  RecordProperty("new", sawNew);
  RecordProperty("leftovers", leftovers);
  printf("killed %d of 150 runs; image old %d, new %d; temporary files left %d\n", killed, sawOld,
         sawNew, leftovers);
}

}  // namespace

#endif  // _WIN32
