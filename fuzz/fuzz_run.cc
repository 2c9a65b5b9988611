// Whole runs of the tool on any command line and any five files, in a fresh
// directory: a run may fail, but only with one of its exit codes and the
// message that goes with it, and it may change nothing but the images it was
// asked to rewrite.
//
// What a run may do is checked against the plain references of
// tests/reference, which read the same files the obvious way: the exit code
// of the first reader step that fails (2 to 5), the images a writing run
// that ends 0 leaves, byte for byte, and a check run's report. Which files
// a run may change follows from its exit code: none below 9 but 0, and at
// 9 and 10 the XPR image only. The run is made with a low threshold for
// the work done beside it, so that small inputs take the threaded paths
// (the reads and parses side by side, the images read ahead, the census
// taken while the CAT image is read, its replacement written ahead).
//
// The input is sections split by SEPARATOR: first the arguments, one a line,
// then the original drawing, the modified drawing, the model information
// file, the XPR image and the CAT image. A missing section leaves its file
// out; a section of the single byte DIRECTORY makes a directory of that name.
// The files are written under the names the tool derives from its last file
// name argument, so that most runs get past the readers. With -b, a run may
// also leave IMAGE.bak beside each image it replaced, holding the image's
// old content.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/run.h"
#include "fuzz_input.h"
#include "fuzz_targets.h"
#include "modelinfo/model_info_table.h"
#include "reference.h"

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

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}
void removeTree(const std::string& path) {
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

const char SCRATCH_PREFIX[] = "vxmend-run-";

// Removes the scratch folders of processes that have ended: their lock is free.
void removeAbandoned(const std::string& root) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, SCRATCH_PREFIX, sizeof SCRATCH_PREFIX - 1) != 0) continue;
    const std::string path = root + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) removeTree(path);
    close(fd);
  }
  closedir(d);
}

// The folder one process runs its inputs in, locked for as long as the
// process lives. libFuzzer ends a run that crashed, failed a check or hung
// with _Exit, which removes nothing; the next process removes what it left.
class ScratchFolder {
 public:
  ScratchFolder() {
    const std::string root = scratchRoot();
    removeAbandoned(root);
    // Another process may take a new folder for abandoned before it is
    // locked, and remove it: then another is made.
    for (int tries = 0;; ++tries) {
      if (tries == 100) abort();
      path_ = root + "/" + SCRATCH_PREFIX + "XXXXXX";
      if (!mkdtemp(&path_[0])) abort();
      fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) continue;
      struct stat held, named;
      if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        break;
      close(fd_);
    }
  }
  ~ScratchFolder() {
    removeTree(path_);
    close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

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

// The name under which a tree holds the file that path reaches.
std::string pathIn(const std::map<std::string, std::string>& files, const std::string& path) {
  for (const auto& entry : files) {
    if (sameFile(entry.first, path)) return entry.first;
  }
  return std::string();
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

// An image before the run: whether the run replaces it (a save renames a
// new file over it) shows afterwards in the file its name reaches.
struct ImageBefore {
  std::string name;
  bool present;
  struct stat st;
};
ImageBefore imageBefore(const std::string& name) {
  ImageBefore image;
  image.name = name;
  image.present = stat(name.c_str(), &image.st) == 0 && S_ISREG(image.st.st_mode);
  return image;
}
bool replaced(const ImageBefore& image) {
  struct stat now;
  return image.present && stat(image.name.c_str(), &now) == 0 &&
         (now.st_dev != image.st.st_dev || now.st_ino != image.st.st_ino);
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
    // The usage text, or a refused long form and the option lines, after
    // any warnings about options.
    return std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line == "Missing parameter." || line == "Option '--range' needs a value." ||
                    (startsWith(line, "Unrecognized option '--") && line.back() == '.');
           }) != lines.end();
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

// What the plain references make of a run's files.
struct PlainRun {
  int status = 0;  // the first reader step's failure (2 to 5), or 0 where they all pass
  std::vector<Vertex3> original, modified;
  std::unique_ptr<ModelInfoTable> table;
  std::vector<int> vertexOf;  // per record, the original vertex it matches, or -1
};

// The content a tree took of name, or null where it is no regular file.
const std::string* fileIn(const std::map<std::string, std::string>& files,
                          const std::string& name) {
  const std::string path = pathIn(files, name);
  if (path.empty()) return nullptr;
  const std::string& content = files.at(path);
  return content == "<dir>" || content == "<other>" ? nullptr : &content;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

PlainRun plainRun(const std::map<std::string, std::string>& files, const RunOptions& options,
                  const RunNames& names) {
  PlainRun p;
  const std::string* org = fileIn(files, names.org + ".dxf");
  const std::string* mod = fileIn(files, names.mod + ".dxf");
  const std::string* lst = fileIn(files, names.name + ".lst");
  if (!org || plainReadDrawing(bytes(*org), org->size(), options.tolerance, options.entitiesOnly,
                               &p.original) < 0) {
    p.status = 2;
    return p;
  }
  if (!mod || plainReadDrawing(bytes(*mod), mod->size(), options.tolerance, options.entitiesOnly,
                               &p.modified) < 0) {
    p.status = 2;
    return p;
  }
  if (p.original.size() != p.modified.size()) {
    p.status = 3;
    return p;
  }
  // The table's lines, each read as sscanf reads it, are fuzz_model_info's
  // to check against plainLines and sscanfRecord.
  p.table.reset(new ModelInfoTable(names.name));
  if (!lst || p.table->parse(lst->data(), lst->size()) < 0) {
    p.status = 4;
    return p;
  }
  std::vector<PlainRecord> records;
  for (int j = 0; j < p.table->count(); ++j) {
    const ModelInfoRecord& r = p.table->record(j);
    records.push_back(PlainRecord{Vertex3{r.x, r.y, r.z}, r.complete});
  }
  bool allFound = false;
  p.vertexOf = plainMatch(p.original, records, &allFound);
  if (!allFound) p.status = 5;
  return p;
}

// A vertex as the images store it: three little-endian singles of
// hundredths of the table's unit.
void putPlainVertex(uint8_t* at, const Vertex3& v) {
  const double coordinates[3] = {v.x * 0.01, v.y * 0.01, v.z * 0.01};
  for (int axis = 0; axis < 3; ++axis) {
    const float single = static_cast<float>(coordinates[axis]);
    uint32_t bits;
    memcpy(&bits, &single, 4);
    for (int k = 0; k < 4; ++k) at[4 * axis + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
}

// The XPR image with each matched record's vertex at its offset, where it
// fits, a later record over an earlier one.
std::string plainXpr(std::string image, const PlainRun& p) {
  for (int j = 0; j < p.table->count(); ++j) {
    const int v = p.vertexOf[static_cast<size_t>(j)];
    const uint64_t at = p.table->record(j).xprOffset;
    if (v < 0 || at + 12 > image.size()) continue;
    putPlainVertex(reinterpret_cast<uint8_t*>(&image[at]), p.modified[static_cast<size_t>(v)]);
  }
  return image;
}

// The CAT image with each matched record's pattern rewritten wherever it
// occurs, records in table order; *hits is each one's count.
std::string plainCat(const std::string& image, const PlainRun& p, std::vector<uint64_t>* hits) {
  std::vector<PatchJob> jobs;
  for (int j = 0; j < p.table->count(); ++j) {
    const int v = p.vertexOf[static_cast<size_t>(j)];
    if (v < 0) continue;
    const ModelInfoRecord& r = p.table->record(j);
    PatchJob job;
    for (int k = 0; k < 12; ++k) {
      job.pattern[k] = static_cast<uint8_t>(r.catWords[k / 4] >> (24 - 8 * (k % 4)));
    }
    putPlainVertex(job.replacement, p.modified[static_cast<size_t>(v)]);
    jobs.push_back(job);
  }
  std::vector<uint8_t> patched(image.begin(), image.end());
  *hits = plainPatchScan(&patched, jobs);
  return std::string(patched.begin(), patched.end());
}

// A check run's report of the counts, as the plain scan makes them.
std::string plainReport(const PlainRun& p, const std::vector<uint64_t>& hits) {
  std::string report =
      "Both DXF files are probably correct.\nAll vertexes were found in model information "
      "file.\n";
  size_t k = 0;
  for (int j = 0; j < p.table->count(); ++j) {
    const int v = p.vertexOf[static_cast<size_t>(j)];
    if (v < 0) continue;
    char line[96];
    if (hits[k] > 0) {
      snprintf(line, sizeof line, "vertex[%3d] was found in CAT file. : %llu\n", v,
               static_cast<unsigned long long>(hits[k]));
    } else {
      snprintf(line, sizeof line, "vertex[%3d] was NOT found in CAT file.\n", v);
    }
    report += line;
    ++k;
  }
  return report;
}

}  // namespace

int fuzzRun(const uint8_t* data, size_t size) {
  std::vector<std::string> sections =
      split(std::string(reinterpret_cast<const char*>(data), size), SEPARATOR);
  std::vector<std::string> args = split(sections[0], "\n");
  if (args.size() > MAX_ARGUMENTS) args.resize(MAX_ARGUMENTS);
  for (std::string& a : args) a = keepInside(a);
  args.insert(args.begin(), "vxmend");
  // Half the runs read models of any size (-m), drawn from the input's last
  // byte, so that the corpus's runs are made both ways.
  if (size > 0 && (data[size - 1] & 1) && args.size() > 1) args.insert(args.begin() + 1, "-m");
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

  static ScratchFolder scratch;
  const std::string dir = scratch.path() + "/run";
  if (mkdir(dir.c_str(), 0700) != 0) abort();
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
  const ImageBefore images[2] = {imageBefore(xprName), imageBefore(catName)};
  // The tool parses its argv again, as main would hand it over.
  static FILE* out = tmpfile();
  static FILE* err = tmpfile();
  if (!out || !err) abort();
  // Small inputs take the threaded paths too.
  RunOptions defaults;
  defaults.sideTextBytes = 64;
  int status = runVxmend(argc, argv.data(), out, err, defaults);
  const std::map<std::string, std::string> after = tree();
  const std::string outText = takeText(out);
  const std::string errText = takeText(err);

  FUZZ_CHECK(messageFits(status, errText, options.describe));
  // Only the images may change or be replaced, each keeping its size, and
  // only when the run was asked to rewrite them; nothing goes. With -b an
  // image replaced has its old content in IMAGE.bak, and that is all that
  // may appear.
  // A run that fails leaves the images as they were, but that a CAT stage
  // that fails (9, 10) comes after the XPR image's save.
  const bool saved = status == 0 || status == 9 || status == 10;
  const bool mayRewrite[2] = {!options.checkOnly && saved,
                              !options.checkOnly && options.modifyCat && status == 0};
  bool backedUp[2];
  for (int i = 0; i < 2; ++i) {
    const bool replacedNow = replaced(images[i]);
    FUZZ_CHECK(!replacedNow || mayRewrite[i]);
    backedUp[i] = replacedNow && options.keepBackups;
  }
  auto isBackup = [&](const std::string& path) {
    for (int i = 0; i < 2; ++i) {
      if (backedUp[i] && sameFile(path, images[i].name + ".bak")) return true;
    }
    return false;
  };
  for (const auto& entry : before) {
    auto now = after.find(entry.first);
    FUZZ_CHECK(now != after.end());
    if (now->second == entry.second || isBackup(entry.first)) continue;
    bool mayChange = (mayRewrite[0] && sameFile(entry.first, xprName)) ||
                     (mayRewrite[1] && sameFile(entry.first, catName));
    FUZZ_CHECK(mayChange);
    FUZZ_CHECK(now->second.size() == entry.second.size());
  }
  std::vector<std::string> appeared;
  for (const auto& entry : after) {
    if (before.count(entry.first)) continue;
    FUZZ_CHECK(isBackup(entry.first));
    appeared.push_back(entry.first);
  }
  for (int i = 0; i < 2; ++i) {
    if (!backedUp[i]) continue;
    const std::string backup = images[i].name + ".bak";
    struct stat st;
    FUZZ_CHECK(stat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK(readWhole(backup.c_str()) == before.at(pathIn(before, images[i].name)));
  }

  // The plain references: the readers' exit codes, the images a writing
  // run leaves, the report of a check run. A table of any size (-m) is
  // another reader's.
  if (command == COMMAND_RUN && !options.anySize) {
    const PlainRun plain = plainRun(before, options, names);
    if (plain.status != 0) {
      FUZZ_CHECK(status == plain.status);
    } else {
      FUZZ_CHECK(status == 0 || status >= 6);
    }
    const std::string* xprBefore = fileIn(before, xprName);
    const std::string* catBefore = fileIn(before, catName);
    if (status == 0 && !options.checkOnly && xprBefore) {
      FUZZ_CHECK(readWhole(xprName.c_str()) == plainXpr(*xprBefore, plain));
    }
    if (status == 0 && (options.checkOnly || options.modifyCat) && catBefore) {
      std::vector<uint64_t> hits;
      const std::string cat = plainCat(*catBefore, plain, &hits);
      if (!options.checkOnly) FUZZ_CHECK(readWhole(catName.c_str()) == cat);
      if (options.checkOnly && !options.listVertices && !options.describe) {
        FUZZ_CHECK(outText == plainReport(plain, hits));
      }
    }
  }

  // -d only adds lines: the same run without it, on the same files, ends
  // alike, prints the start of what it printed and changes the same bytes.
  if (options.describe) {
    for (const auto& entry : before) {
      if (entry.second != "<dir>" && after.at(entry.first) != entry.second) {
        writeWhole(entry.first, entry.second);
      }
    }
    for (const std::string& backup : appeared) remove(backup.c_str());
    // The value of --range stays, whatever it looks like.
    std::vector<char*> plain;
    for (size_t k = 0; k < argv.size(); ++k) {
      char* a = argv[k];
      if (a && strcmp(a, "--range") == 0 && k + 2 < argv.size()) {
        plain.push_back(a);
        plain.push_back(argv[++k]);
        continue;
      }
      if (!a || ((a[0] != '-' || a[1] != 'd') && strcmp(a, "--describe") != 0)) plain.push_back(a);
    }
    FUZZ_CHECK(runVxmend(static_cast<int>(plain.size()) - 1, plain.data(), out, err, defaults) ==
               status);
    FUZZ_CHECK(startsWith(outText, takeText(out)));
    FUZZ_CHECK(startsWith(errText, takeText(err)));
    FUZZ_CHECK(tree() == after);
  }

  if (fchdir(home) != 0) abort();
  close(home);
  removeTree(dir);
  return 0;
}

#ifndef VXMEND_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzRun(data, size);
}
#endif
