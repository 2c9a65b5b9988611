// Helpers shared by the tests: temporary directories, files, and runs of the
// built tool in a directory of its own.
#ifndef VXMEND_TESTS_TEST_UTIL_H_
#define VXMEND_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Every file directly in dir, by name, with its content.
std::map<std::string, std::string> snapshot(const std::string& dir);

struct RunResult {
  int status;        // the exit status (0-255), or 128 + the signal number
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs the built vxmend with args in dir as its working directory.
RunResult runTool(const std::string& dir, const std::vector<std::string>& args);

// Runs the built vxmend with the whole argv given, argv[0] included.
// inChild, when given, runs in the child just before the tool starts.
RunResult runToolArgv(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild = nullptr);

// Takes away the capabilities that let root ignore permission bits
// (dac_override, dac_read_search, fowner), for this process and whatever it
// starts. Call it in a child only. Harmless for an ordinary user.
void dropFileCapabilities();

// Runs fn in a forked child and returns what it returned (0-255), or
// 128 + the signal that ended the child.
int runInChild(const std::function<int()>& fn);

// Names in dir that the tool's temporary files would have.
std::vector<std::string> tempFilesIn(const std::string& dir);

// Stores single-precision value f at p, little-endian.
void putSingle(uint8_t* p, float f);

#endif  // VXMEND_TESTS_TEST_UTIL_H_
