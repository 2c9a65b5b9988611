// The XPR image survives the tool being killed at any moment of a run.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(CrashTest, KilledRunLeavesImageOldOrNew) {
  GTEST_SKIP() << "kills a run with SIGKILL at random moments (fork and kill are POSIX)";
}

TEST(CrashTest, KilledRunWithBackupLeavesImageOldOrNewWithItsBackup) {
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

pid_t startTool(const std::string& dir, bool backup) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    if (backup) {
      execl(VXMEND_BINARY, "vxmend", "-b", "body01", static_cast<char*>(nullptr));
    } else {
      execl(VXMEND_BINARY, "vxmend", "body01", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  return pid;
}

std::string padded(std::string image) {
  image.resize(IMAGE_SIZE, '\x5A');
  return image;
}

// Kills runs at random moments; with backup, each starts beside an older
// backup, which a run that replaced the image must have replaced with the
// old image.
void killRuns(bool backup) {
  TempDir dir;
  ModelFixture model = ModelFixture::tetrahedron();
  model.write(dir.path(), "body01");
  const std::string oldImage = padded(model.xprImage(model.original));
  const std::string newImage = padded(model.xprImage(model.modified));
  const std::string image = dir.file("body.xpr");
  const std::string bak = dir.file("body.xpr.bak");
  const std::string olderBackup = "older backup";

  // Time one whole run, to spread the kills over it.
  writeFile(image, oldImage);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  waitpid(startTool(dir.path(), backup), &status, 0);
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
    // Written afresh: a run killed between its backup's rename and the
    // image's leaves the two names on one file.
    ::remove(bak.c_str());
    ::remove(image.c_str());
    writeFile(image, oldImage);
    if (backup) writeFile(bak, olderBackup);
    pid_t pid = startTool(dir.path(), backup);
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
    if (backup) {
      // Killed after its backup took the name, a run leaves an old image
      // with the old image as its backup too.
      std::string kept = readFile(bak);
      ASSERT_TRUE(kept == oldImage || (isOld && kept == olderBackup))
          << "round " << round << ": backup is neither old image nor older backup, size "
          << kept.size();
    }
    // A kill between naming the temporary file and the rename leaves it.
    for (const std::string& name : tempFilesIn(dir.path())) {
      ++leftovers;
      ::remove(dir.file(name).c_str());
    }
  }
  // The kills must really have landed during runs.
  EXPECT_GT(killed, 50);
  EXPECT_GT(sawOld, 0);
  ::testing::Test::RecordProperty("killed", killed);
  ::testing::Test::RecordProperty("new", sawNew);
  ::testing::Test::RecordProperty("leftovers", leftovers);
  printf("killed %d of 150 runs; image old %d, new %d; temporary files left %d\n", killed, sawOld,
         sawNew, leftovers);
}

TEST(CrashTest, KilledRunLeavesImageOldOrNew) { killRuns(false); }

TEST(CrashTest, KilledRunWithBackupLeavesImageOldOrNewWithItsBackup) { killRuns(true); }

}  // namespace

#endif  // _WIN32
