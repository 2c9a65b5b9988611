// Runs that write the same model's images at once take turns: the images
// end as one order of the runs left them, never a mix, and no run's read of
// an image (a read ahead of the lock, a check run) breaks another's save,
// where an open file cannot be replaced (Windows) too.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "model_fixture.h"
#include "test_util.h"

namespace {

// Large enough that a run's load and save take a while, so that the runs
// overlap.
const size_t IMAGE_SIZE = 8 << 20;

// A run of the tool started beside the test, its output thrown away.
class Started {
 public:
  Started(const std::string& dir, const std::vector<std::string>& args) {
#ifdef _WIN32
    std::string line = "vxmend";
    for (const std::string& a : args) line += " " + a;
    std::wstring wideLine(line.begin(), line.end());
    const std::string binary = VXMEND_BINARY;
    const std::wstring wideBinary(binary.begin(), binary.end());
    const std::wstring wideDir(dir.begin(), dir.end());
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(wideBinary.c_str(), &wideLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                       wideDir.c_str(), &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
    }
    CloseHandle(nul);
#else
    std::vector<std::string> argv = {"vxmend"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      execv(VXMEND_BINARY, pointers.data());
      _exit(127);
    }
#endif
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started(Started&& other) noexcept { *this = std::move(other); }
  Started& operator=(Started&& other) noexcept {
#ifdef _WIN32
    std::swap(process_, other.process_);
#else
    std::swap(pid_, other.pid_);
#endif
    return *this;
  }
  ~Started() { (void)wait(); }

  // The run's exit status; -1 where it did not start or end with one.
  int wait() {
#ifdef _WIN32
    if (!process_) return -1;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return static_cast<int>(code);
#else
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

using Images = std::pair<std::string, std::string>;  // XPR, CAT

class ConcurrentRunsTest : public ::testing::Test {
 protected:
  // body01 moves vertices 1 and 3, body02 vertices 0 and 2; both share the
  // images body.xpr and body.cat. Drawings long enough are read side by
  // side, and the images read ahead of the lock.
  void writeModels(bool readAhead) {
    ModelFixture first = ModelFixture::tetrahedron();
    ModelFixture second = first;
    second.modified = second.original;
    second.modified[0] = {-400, 200, 300};
    second.modified[2] = {100, 1700, 350.25};
    first.write(dir_.path(), "body01");
    second.write(dir_.path(), "body02");
    if (readAhead) {
      const std::string note = "999\n" + std::string(64 << 10, '#') + "\n";
      for (const char* name :
           {"body01_org.dxf", "body01_mod.dxf", "body02_org.dxf", "body02_mod.dxf"}) {
        writeFile(dir_.file(name), note + readFile(dir_.file(name)));
      }
    }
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

  // What the runs leave one after the other, in that order.
  Images inTurn(const std::vector<std::string>& names) {
    auto it = inTurn_.find(names);
    if (it != inTurn_.end()) return it->second;
    reset();
    for (const std::string& name : names) {
      EXPECT_EQ(Started(dir_.path(), {"-c", name}).wait(), 0) << name;
    }
    return inTurn_[names] = images();
  }

  TempDir dir_;
  Images original_;
  std::map<std::vector<std::string>, Images> inTurn_;
};

TEST_F(ConcurrentRunsTest, WritingRunsTakeTurns) {
  writeModels(false);
  const Images firstThenSecond = inTurn({"body01", "body02"});
  const Images secondThenFirst = inTurn({"body02", "body01"});
  ASSERT_NE(firstThenSecond, secondThenFirst);
  for (int trial = 0; trial < (IS_WINDOWS ? 6 : 30); ++trial) {
    SCOPED_TRACE(trial);
    reset();
    Started a(dir_.path(), {"-c", "body01"});
    Started b(dir_.path(), {"-c", "body02"});
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    const Images now = images();
    ASSERT_TRUE(now == firstThenSecond || now == secondThenFirst)
        << "the images are from no one order of the two runs";
  }
}

// Two to four writers, each reading both images ahead of the model's lock,
// and a check run reading them alongside: every save goes through, where a
// read holds an image open as its replacement takes its name too.
TEST_F(ConcurrentRunsTest, ReadsAheadAndCheckRunsNeverBreakAWritersSave) {
  writeModels(true);
  const int TRIALS = IS_WINDOWS ? 4 : 10;
  for (int writers = 2; writers <= 4; ++writers) {
    std::vector<std::string> names;
    for (int w = 0; w < writers; ++w) names.push_back(w % 2 ? "body02" : "body01");
    std::sort(names.begin(), names.end());
    std::vector<Images> orders;
    do {
      orders.push_back(inTurn(names));
    } while (std::next_permutation(names.begin(), names.end()));
    for (int trial = 0; trial < TRIALS; ++trial) {
      SCOPED_TRACE(std::to_string(writers) + " writers, trial " + std::to_string(trial));
      reset();
      std::vector<Started> runs;
      for (const std::string& name : names)
        runs.emplace_back(dir_.path(), std::vector<std::string>{"-c", name});
      Started check(dir_.path(), {"-i", "body01"});
      for (Started& run : runs) EXPECT_EQ(run.wait(), 0);
      EXPECT_EQ(check.wait(), 0);
      const Images now = images();
      EXPECT_TRUE(std::find(orders.begin(), orders.end(), now) != orders.end())
          << "the images are from no one order of the runs";
      EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
    }
  }
}

}  // namespace
