#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "text/utf16.h"
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

const char USAGE[] =
    "Missing parameter.\n"
    "vxmend [-c] [-v] [-i] [-s] [-d] [-b] [-m] [-p] [-eXXX] filename\n"
    "    -c    : Modify vertex data not only XPR but also of CAT.\n"
    "    -v    : Output vertex data list of DXF/XPR.\n"
    "    -i    : Check vertex data without modifying.\n"
    "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"
    "    -s    : Read vertexes only from ENTITIES section of DXF.\n"
    "    -d    : Describe why a run failed, or what it changed.\n"
    "    -b    : Keep each image's previous content in a .bak file beside it.\n"
    "    -m    : Read models of any size, beyond 4095 vertices and records.\n"
    "    -p    : Draw the edit in NAME_edit.svg: what moved, what did not match.\n"
    "    -h    : Show this help; --version shows the version.\n";

const char FOUND_BOTH[] =
    "Both DXF files are probably correct.\n"
    "All vertexes were found in model information file.\n";

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// A test's name in the UTF-16 that Windows names files in. A test never
// means to write a name that is no UTF-8: no file could have it here.
std::wstring wide(const std::string& utf8) {
  std::u16string units;
  if (!utf8ToUtf16(utf8, &units)) {
    fprintf(stderr, "test name is no UTF-8, and no Windows file has it\n");
    abort();
  }
  return std::wstring(units.begin(), units.end());
}

std::string utf8(const wchar_t* name) {
  std::string text;
  utf16ToUtf8(std::u16string(name, name + wcslen(name)), '?', &text);
  return text;
}

fs::path nativePath(const std::string& path) { return fs::path(wide(path)); }
#else
fs::path nativePath(const std::string& path) { return fs::path(path); }
#endif

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) abort();
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "vxmend-test-%08x", static_cast<unsigned>(random()));
    fs::path candidate = base / name;
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = candidate.generic_u8string();
      return;
    }
  }
  abort();
}

TempDir::~TempDir() {
  // A file left read-only (on Windows its attribute) would stop the removal.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(nativePath(path), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) abort();
}

std::string readFile(const std::string& path) {
  std::ifstream f(nativePath(path), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool removeFile(const std::string& path) {
  std::error_code ec;
  return fs::remove(nativePath(path), ec);
}

bool makeDirectory(const std::string& path) {
  std::error_code ec;
  if (!fs::create_directory(path, ec)) return false;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return true;
}

#ifdef _WIN32
// The C runtime's tmpfile() names its files in one folder by a counter of
// its own, so that test programs run side by side take the same name: each
// stream gets a file of its own in a fresh folder instead.
CapturedStream::CapturedStream() : file_(nullptr) {
  static TempDir folder;  // removed when the program ends
  static int next = 0;
  name_ = folder.file("stream" + std::to_string(next++));
  file_ = fopen(name_.c_str(), "w+b");
  if (!file_) abort();
}

CapturedStream::~CapturedStream() {
  fclose(file_);
  ::remove(name_.c_str());
}
#else
CapturedStream::CapturedStream() : file_(tmpfile()) {
  if (!file_) abort();
}

CapturedStream::~CapturedStream() { fclose(file_); }
#endif

std::string CapturedStream::text() const {
  fflush(file_);
  std::string text;
  rewind(file_);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
  // Reading took the position to the end, where the next write goes.
  return text;
}

RunResult runTool(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"vxmend"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runToolArgv(dir, argv);
}

void putSingle(uint8_t* p, float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : snapshot(dir)) {
    if (entry.first.find(".vxmend-") != std::string::npos) names.push_back(entry.first);
  }
  return names;
}

void noteSkippedCase(const std::string& name, const std::string& reason) {
  printf("[   NOTE   ] case \"%s\" does not run here: %s\n", name.c_str(), reason.c_str());
}

#ifdef _WIN32

std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Names in UTF-8, as the tool derives them.
  std::map<std::string, std::string> files;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(wide(dir + "/*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    std::string name = utf8(entry.cFileName);
    if (name == "." || name == "..") continue;
    const DWORD notAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    bool regular = !(entry.dwFileAttributes & notAFile);
    files[name] = regular ? readFile(dir + "/" + name) : std::string("<not a file>");
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return files;
}

namespace {

// One argument as the C runtime's command-line parser splits it back out:
// quoted when it holds blanks or quotes (or is empty), a backslash doubled
// only where a quote follows it.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string q = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      q.append(2 * backslashes, '\\');
      break;
    }
    if (arg[i] == '"') {
      q.append(2 * backslashes + 1, '\\');
    } else {
      q.append(backslashes, '\\');
    }
    q += arg[i];
  }
  return q + "\"";
}

// The console streams of a Windows program are in text mode.
std::string withLfLineEnds(const std::string& text) {
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return lf;
}

// The command line as the tool's wmain gets it. A surrogate's code in the
// test's UTF-8 (ED A0 80 to ED BF BF), which no UTF-8 holds, stands for that
// surrogate alone, so that a test can pass an unpaired one.
std::wstring wideCommandLine(const std::string& text) {
  std::wstring line;
  size_t from = 0;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    unsigned char c2 = static_cast<unsigned char>(text[i + 2]);
    if (static_cast<unsigned char>(text[i]) != 0xED || c1 < 0xA0 || c1 > 0xBF || c2 < 0x80 ||
        c2 > 0xBF) {
      continue;
    }
    line += wide(text.substr(from, i - from));
    line += static_cast<wchar_t>(0xD000 | (c1 & 0x3F) << 6 | (c2 & 0x3F));
    from = i + 3;
    i += 2;
  }
  return line + wide(text.substr(from));
}

HANDLE inheritableFile(const std::string& name, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(wide(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

RunResult runToolArgv(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild) {
  if (inChild) {
    fprintf(stderr, "runToolArgv: a hook in the child needs fork(), which Windows lacks\n");
    abort();
  }
  TempDir outputs;
  std::string outPath = outputs.file("stdout");
  std::string errPath = outputs.file("stderr");
  HANDLE out = inheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
    abort();
  }
  std::string commandLine;
  for (const std::string& a : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(a);
  // The wide call, as a user's shell starts the tool: the arguments reach
  // it in UTF-16, whatever the ANSI code page.
  std::wstring wideLine = wideCommandLine(commandLine);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessW(wide(VXMEND_BINARY).c_str(), &wideLine[0], nullptr, nullptr, TRUE,
                                0, nullptr, wide(dir).c_str(), &startup, &process);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  RunResult r;
  r.status = 127;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // exit(-1) leaves 0xFFFFFFFF where POSIX keeps the low 8 bits; an
    // exception (0xC0000005 and the like) is no exit status at all.
    int32_t value = static_cast<int32_t>(code);
    r.status = value >= -128 && value <= 255 ? (value & 0xFF) : 256;
  }
  r.out = withLfLineEnds(readFile(outPath));
  r.err = withLfLineEnds(readFile(errPath));
  return r;
}

void dropFileCapabilities() {
  // Nothing lets an administrator write a read-only file: nothing to drop.
}

std::function<void()> dropCapabilitiesInChild() { return nullptr; }

int runInChild(const std::function<int()>&) {
  fprintf(stderr, "runInChild needs fork(), which Windows lacks\n");
  abort();
}

bool limitFileSize(uint64_t) { return false; }

std::string whyNoMemoryLimit() { return "Windows has no address-space limit"; }

bool canLimitMemory() { return false; }

bool underValgrind() { return false; }

void limitMemory(uint64_t) {}

uint32_t fileAttributes(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

bool setFileAttributes(const std::string& path, uint32_t attributes) {
  return SetFileAttributesW(wide(path).c_str(), attributes) != 0;
}

#else  // POSIX

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    // A link is not a file here, whatever it points to.
    files[name] = fs::is_regular_file(it->symlink_status(ignored)) ? readFile(dir + "/" + name)
                                                                   : std::string("<not a file>");
  }
  return files;
}

RunResult runToolArgv(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& inChild) {
  TempDir outputs;
  std::string outPath = outputs.file("stdout");
  std::string errPath = outputs.file("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    if (inChild) inChild();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(VXMEND_BINARY, args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

void dropFileCapabilities() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  // From the bounding set, so that a program started later cannot regain
  // them; this fails for an ordinary user, who has none to lose.
  for (int cap : caps) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : caps) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
    data[cap / 32].inheritable &= ~(1u << (cap % 32));
  }
  syscall(SYS_capset, &header, data);
}

std::function<void()> dropCapabilitiesInChild() {
  return [] { dropFileCapabilities(); };
}

int runInChild(const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn() & 0xFF);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool limitFileSize(uint64_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool underValgrind() {
  const char* preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "vgpreload");
}

#if defined(__SANITIZE_ADDRESS__)
#define VXMEND_TEST_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define VXMEND_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VXMEND_TEST_ASAN 1
#elif __has_feature(thread_sanitizer)
#define VXMEND_TEST_TSAN 1
#endif
#endif

std::string whyNoMemoryLimit() {
#if defined(VXMEND_TEST_ASAN)
  return "AddressSanitizer's shadow memory needs more address space than any limit leaves";
#elif defined(VXMEND_TEST_TSAN)
  return "ThreadSanitizer's runtime cannot start under an address-space limit";
#else
  return underValgrind() ? "valgrind's own memory counts against the limit" : "";
#endif
}

bool canLimitMemory() { return whyNoMemoryLimit().empty(); }

void limitMemory(uint64_t bytes) {
  struct rlimit limit = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
}

uint32_t fileAttributes(const std::string&) { return 0; }

bool setFileAttributes(const std::string&, uint32_t) { return false; }

#endif  // _WIN32
