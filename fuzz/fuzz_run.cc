// Whole runs of the tool on any command line and any five files, in a fresh
// directory: a run may fail, but only with one of its exit codes and the
// message that goes with it, and it may change nothing but the images it was
// asked to rewrite.
//
// The input is sections split by SEPARATOR: first the arguments, one a line,
// then the original drawing, the modified drawing, the model information
// file, the XPR image and the CAT image. A missing section leaves its file
// out; a section of the single byte DIRECTORY makes a directory of that name.
// The files are written under the names the tool derives from its last file
// name argument, so that most runs get past the readers.
#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/run.h"
#include "fuzz_input.h"
#include "fuzz_targets.h"

namespace {

const char SEPARATOR[] = "\n=vx=\n";
const char DIRECTORY = '\x02';
const size_t MAX_ARGUMENTS = 16;

std::vector<std::string> split(const std::string& text, const std::string& by) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(by, from);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(from, at - from));
    from = at + by.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

// The tool reads and writes relative to its working directory; an absolute
// name or a way up could reach files outside the run's own directory.
std::string keepInside(std::string arg) {
  if (!arg.empty() && arg[0] == '/') arg[0] = '_';
  for (size_t at; (at = arg.find("..")) != std::string::npos;) arg[at + 1] = '_';
  return arg;
}

const char* scratchRoot() {
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";  // no disk behind the flushes
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void makeParents(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

bool writeWhole(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == content.size();
}

std::string readWhole(const char* path) {
  std::string content;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
  close(fd);
  return content;
}

// Everything under the working directory: path -> content ("<dir>" for a directory).
std::map<std::string, std::string>* treeBeingTaken;
int takeEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D) {
    (*treeBeingTaken)[path] = "<dir>";
  } else if (S_ISREG(st->st_mode)) {
    (*treeBeingTaken)[path] = readWhole(path);
  } else {
    (*treeBeingTaken)[path] = "<other>";
  }
  return 0;
}
std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> files;
  treeBeingTaken = &files;
  nftw(".", takeEntry, 16, FTW_PHYS);
  return files;
}

// Whether two names reach one file ("a//b.xpr" and "./a/b.xpr", say).
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// What a run wrote to a stream, which is then emptied.
std::string takeText(FILE* f) {
  fflush(f);
  std::string text;
  rewind(f);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  rewind(f);
  if (ftruncate(fileno(f), 0) != 0) abort();
  return text;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Whether the last line of err is the message of exit status, and every
// line before it a warning that lets the run go on. With -d the lines that
// describe a failure, each indented, follow the message.
bool messageFits(int status, const std::string& err, bool describe) {
  std::vector<std::string> lines = split(err, "\n");
  if (lines.back().empty()) lines.pop_back();  // after the final line end
  if (describe && status > 0) {
    while (!lines.empty() && startsWith(lines.back(), "  ")) lines.pop_back();
  }
  if (status == -1) {
    // The usage text, after any warnings about options.
    return std::find(lines.begin(), lines.end(), "Missing parameter.") != lines.end();
  }
  std::string last;
  if (status != 0) {
    if (lines.empty()) return false;
    last = lines.back();
    lines.pop_back();
  }
  for (const std::string& line : lines) {
    if (!startsWith(line, "Unrecognized option '") && !startsWith(line, "XPR offset 0x"))
      return false;
  }
  auto codeOf = [&](const char* text, std::initializer_list<const char*> codes) {
    for (const char* c : codes) {
      if (last == std::string(text) + c) return true;
    }
    return false;
  };
  switch (status) {
    case 0: return true;
    case 1: return last == "Can not include the path into file name.";
    case 2: return last == "DXF file read error.";
    case 3: return startsWith(last, "Illegal DXF file. ");
    case 4: return codeOf("Model information file read error. : ", {"-1", "-2"});
    case 5: return last == "Some vertexes were not found in model information file.";
    case 6: return codeOf("XPR file read error. : ", {"-1", "-2", "-3", "-4"});
    case 7: return codeOf("XPR file write error. : ", {"-1", "-2"});
    case 9: return codeOf("CAT file read error. : ", {"-1", "-2", "-3", "-4"});
    case 10: return codeOf("CAT file write error. : ", {"-1", "-2"});
    default: return false;
  }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

int fuzzRun(const uint8_t* data, size_t size) {
  std::vector<std::string> sections =
      split(std::string(reinterpret_cast<const char*>(data), size), SEPARATOR);
  std::vector<std::string> args = split(sections[0], "\n");
  if (args.size() > MAX_ARGUMENTS) args.resize(MAX_ARGUMENTS);
  for (std::string& a : args) a = keepInside(a);
  args.insert(args.begin(), "vxmend");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  // What the tool will make of the command line, to know where the files go
  // and what it may change.
  RunOptions options;
  RunNames names;
  CommandLine command = parseCommandLine(argc, argv.data(), &options, &names, nullStream());
  const std::string xprName = names.base + ".xpr";
  const std::string catName = names.base + ".cat";

  std::string dir = std::string(scratchRoot()) + "/vxmend-fuzz-XXXXXX";
  if (!mkdtemp(&dir[0])) abort();
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || chdir(dir.c_str()) != 0) abort();

  if (command == COMMAND_RUN) {
    const std::string files[5] = {names.org + ".dxf", names.mod + ".dxf", names.name + ".lst",
                                  xprName, catName};
    for (size_t f = 0; f < 5 && f + 1 < sections.size(); ++f) {
      makeParents(files[f]);
      const std::string& content = sections[f + 1];
      if (content.size() == 1 && content[0] == DIRECTORY) {
        mkdir(files[f].c_str(), 0700);
      } else {
        writeWhole(files[f], content);
      }
    }
  }

  const std::map<std::string, std::string> before = tree();
  // The tool parses its argv again, as main would hand it over.
  static FILE* out = tmpfile();
  static FILE* err = tmpfile();
  if (!out || !err) abort();
  int status = runVxmend(argc, argv.data(), out, err);
  const std::map<std::string, std::string> after = tree();
  const std::string outText = takeText(out);
  const std::string errText = takeText(err);

  FUZZ_CHECK(messageFits(status, errText, options.describe));
  // Only the images may change, each keeping its size, and only when the
  // run was asked to rewrite them; nothing appears and nothing goes.
  FUZZ_CHECK(after.size() == before.size());
  for (const auto& entry : before) {
    auto now = after.find(entry.first);
    FUZZ_CHECK(now != after.end());
    if (now->second == entry.second) continue;
    bool mayChange = !options.checkOnly && (sameFile(entry.first, xprName) ||
                                            (options.modifyCat && sameFile(entry.first, catName)));
    FUZZ_CHECK(mayChange);
    FUZZ_CHECK(now->second.size() == entry.second.size());
  }

  // -d only adds lines: the same run without it, on the same files, ends
  // alike, prints the start of what it printed and changes the same bytes.
  if (options.describe) {
    for (const auto& entry : before) {
      if (entry.second != "<dir>" && after.at(entry.first) != entry.second) {
        writeWhole(entry.first, entry.second);
      }
    }
    std::vector<char*> plain;
    for (char* a : argv) {
      if (!a || a[0] != '-' || a[1] != 'd') plain.push_back(a);
    }
    FUZZ_CHECK(runVxmend(static_cast<int>(plain.size()) - 1, plain.data(), out, err) == status);
    FUZZ_CHECK(startsWith(outText, takeText(out)));
    FUZZ_CHECK(startsWith(errText, takeText(err)));
    FUZZ_CHECK(tree() == after);
  }

  if (fchdir(home) != 0) abort();
  close(home);
  nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzRun(data, size);
}
#endif
