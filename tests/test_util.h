// Helpers shared by the tests: temporary directories, files, and runs of the
// built tool in a directory of its own.
#ifndef VXMEND_TESTS_TEST_UTIL_H_
#define VXMEND_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Tests of POSIX behaviour skip where it does not exist, saying why.
#ifdef _WIN32
constexpr bool IS_WINDOWS = true;
#else
constexpr bool IS_WINDOWS = false;
#endif

// The tool reads numbers as glibc's formatted input does, on every system;
// where the C library is glibc, its own sscanf is the reference.
#ifdef __GLIBC__
constexpr bool LIBRARY_IS_GLIBC = true;
#else
constexpr bool LIBRARY_IS_GLIBC = false;
#endif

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
// Removes a file. Returns false when it cannot. Names are UTF-8 on Windows
// too, as the tool's are.
bool removeFile(const std::string& path);
// Creates a directory (mode 0700 where there are modes). Returns false when
// it cannot.
bool makeDirectory(const std::string& path);

// Every file directly in dir, by name, with its content.
std::map<std::string, std::string> snapshot(const std::string& dir);

// A stream in memory (a temporary file) for what code under test writes,
// and the text written to it.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  FILE* get() const { return file_; }
  // Everything written so far; later writes add to it.
  std::string text() const;

 private:
  FILE* file_;
  std::string name_;  // where the file has a name of its own (Windows)
};

// What the tool prints without a file name, and in check mode once both
// drawings and every vertex's record are found.
extern const char USAGE[];
extern const char FOUND_BOTH[];

struct RunResult {
  int status;       // the exit status (0-255), or 128 + the signal number;
                    // on Windows 256 for an end by an exception
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built vxmend with args in dir as its working directory. On
// Windows the tool's streams are in text mode, so CR LF in its output is
// given back as LF: the same text as on POSIX.
RunResult runTool(const std::string& dir, const std::vector<std::string>& args);

// Runs the built vxmend with the whole argv given, argv[0] included. On
// Windows it gets the arguments' UTF-8 in UTF-16, as a shell passes them, and
// a surrogate's code in them (ED A0 80 to ED BF BF) as that surrogate alone.
// inChild, when given, runs in the child just before the tool starts (POSIX
// only: Windows starts no child that could run it).
RunResult runToolArgv(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild = nullptr);

// Takes away the capabilities that let root ignore permission bits
// (dac_override, dac_read_search, fowner), for this process and whatever it
// starts. Call it in a child only. Harmless for an ordinary user.
void dropFileCapabilities();

// The inChild hook that makes a read-only file bind root too; none on
// Windows, where the read-only attribute binds everyone.
std::function<void()> dropCapabilitiesInChild();

// Runs fn in a forked child and returns what it returned (0-255), or
// 128 + the signal that ended the child. POSIX only.
int runInChild(const std::function<int()>& fn);

// Makes writes past bytes fail (EFBIG, not a signal) in this process and
// what it starts. Call it in a child only. Returns false where there is no
// such limit (Windows).
bool limitFileSize(uint64_t bytes);

// Whether the tests run under valgrind, which starts the tool under it
// too, with files of its own that take the numbers of closed streams.
bool underValgrind();

// Whether limitMemory() binds the tool alone: not on Windows (no such
// limit), not in a build with AddressSanitizer (its shadow memory needs
// terabytes of address space) or ThreadSanitizer (its runtime cannot
// even start under such a limit), and not under valgrind.
bool canLimitMemory();

// Why limitMemory() does not bind the tool alone here, for a test that
// skips; empty where it does.
std::string whyNoMemoryLimit();

// Makes allocations past bytes of address space fail in this process and
// what it starts. Call it in a child only.
void limitMemory(uint64_t bytes);

// Windows file attributes (FILE_ATTRIBUTE_*): the read-only one, and those
// an image keeps.
enum : uint32_t {
  ATTRIBUTE_READONLY = 0x1,
  ATTRIBUTE_HIDDEN = 0x2,
  ATTRIBUTE_SYSTEM = 0x4,
  ATTRIBUTE_ARCHIVE = 0x20,
};

// The file's Windows attributes; 0 on POSIX, which has none.
uint32_t fileAttributes(const std::string& path);
// Returns false where it cannot (always on POSIX).
bool setFileAttributes(const std::string& path, uint32_t attributes);

// Says that one case of a table does not run on this system, and why.
void noteSkippedCase(const std::string& name, const std::string& reason);

// Names in dir that the tool's temporary files would have.
std::vector<std::string> tempFilesIn(const std::string& dir);

// Stores single-precision value f at p, little-endian.
void putSingle(uint8_t* p, float f);

#endif  // VXMEND_TESTS_TEST_UTIL_H_
