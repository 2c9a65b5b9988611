#include "app/run.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/describe.h"
#include "app/failure.h"
#include "app/memory_reserve.h"
#include "app/plan.h"
#include "app/side_task.h"
#include "app/version.h"
#include "drawing/dxf_vertex_list.h"
#include "image/cat_file.h"
#include "image/xpr_file.h"
#include "io/file_io.h"
#include "text/scan_number.h"
#include "platform/usable_cores.h"
#include "modelinfo/model_info_table.h"

namespace {

// The option lines, which the usage text and the help share; without their
// last line end.
#define OPTION_LINES                                                           \
  "vxmend [-c] [-v] [-i] [-s] [-d] [-b] [-eXXX] filename\n"                    \
  "    -c    : Modify vertex data not only XPR but also of CAT.\n"             \
  "    -v    : Output vertex data list of DXF/XPR.\n"                          \
  "    -i    : Check vertex data without modifying.\n"                         \
  "    -eXXX : Specify the error range of DXF's vertex coordinate.\n"          \
  "    -s    : Read vertexes only from ENTITIES section of DXF.\n"             \
  "    -d    : Describe why a run failed, or what it changed.\n"               \
  "    -b    : Keep each image's previous content in a .bak file beside it.\n" \
  "    -h    : Show this help; --version shows the version."

const char USAGE[] = "Missing parameter.\n" OPTION_LINES;
const char HELP[] = OPTION_LINES
    "\n"
    "\n"
    "filename is the model's NAME: its first 20 bytes count, and \\ or : is refused. The run\n"
    "reads NAME_org.dxf, NAME_mod.dxf and NAME.lst and rewrites BASE.xpr (with -c also\n"
    "BASE.cat), BASE being NAME without its last two characters. XXX is in the listings'\n"
    "unit (a drawing coordinate x 0.001), 0 unless given: -e0.0005 merges points within\n"
    "0.5 drawing units. Exit status 0 on success; the README lists the others.\n";
const char VERSION[] = "vxmend " VXMEND_VERSION "\n";

// What follows an exit code's message on its line.
enum Detail {
  NO_DETAIL,
  RESULT_CODE,  // " : CODE", the code of the reader or image that failed
  COUNTS,       // " ORIGINAL - MODIFIED", the two drawings' vertex counts
};

struct ExitMessage {
  int exitCode;
  const char* text;  // without its last line end
  Detail detail;
};

// The message of every exit code but 0, written to the error stream.
// clang-format off
const ExitMessage MESSAGES[] = {
    {EXIT_USAGE,     USAGE,                                                     NO_DETAIL},
    {EXIT_PATH,      "Can not include the path into file name.",                NO_DETAIL},
    {EXIT_DXF_READ,  "DXF file read error.",                                    NO_DETAIL},
    {EXIT_DXF_COUNT, "Illegal DXF file.",                                       COUNTS},
    {EXIT_INFO_READ, "Model information file read error.",                      RESULT_CODE},
    {EXIT_NOT_FOUND, "Some vertexes were not found in model information file.", NO_DETAIL},
    {EXIT_XPR_READ,  "XPR file read error.",                                    RESULT_CODE},
    {EXIT_XPR_WRITE, "XPR file write error.",                                   RESULT_CODE},
    {EXIT_OUTPUT,    "Output write error.",                                     NO_DETAIL},
    {EXIT_CAT_READ,  "CAT file read error.",                                    RESULT_CODE},
    {EXIT_CAT_WRITE, "CAT file write error.",                                   RESULT_CODE},
};
// clang-format on

Failure failure(int exitCode, int code = 0) {
  Failure f;
  f.exitCode = exitCode;
  f.code = code;
  return f;
}

// A file that could not be read or written: the system's reason goes along.
Failure ioFailure(int exitCode, int code, int systemError, const std::string& errorFile = "") {
  Failure f = failure(exitCode, code);
  f.systemError = systemError;
  f.errorFile = errorFile;
  return f;
}

Failure imageFailure(int exitCode, int code, const BinaryFile& image) {
  return ioFailure(exitCode, code, image.status().error, image.status().file);
}

// The message of a step's failure, for the last resort of a run out of
// memory, which can allocate nothing to print it.
void lastResortText(int exitCode, int code, char* text, size_t size) {
  text[0] = '\0';
  for (const ExitMessage& m : MESSAGES) {
    if (m.exitCode != exitCode) continue;
    if (m.detail == RESULT_CODE) {
      snprintf(text, size, "%s : %d\n", m.text, code);
    } else {
      snprintf(text, size, "%s\n", m.text);
    }
  }
}

// What every step of a run needs besides the objects it is handed.
struct Run {
  const RunOptions& options;
  const RunNames& names;
  FILE* out;
  FILE* err;
};

// Writes the message of f's exit code, if it has one, to err; with -d, what
// is known of the cause follows it, or, after a run that ended 0, what the
// run changed follows everything on out. Returns the exit code.
// Writes what -d adds; out of memory cuts it short, and says so, but
// changes neither the exit code nor what the run wrote.
template <typename Describe>
void describeGuarded(FILE* to, int exitCode, Describe describe) {
  const char CUT_SHORT[] = "  the description was cut short: there was not enough memory for it\n";
  armMemoryReserve();
  setLastResort(to, CUT_SHORT, exitCode);
  try {
    describe();
  } catch (const std::bad_alloc&) {
    fputs(CUT_SHORT, to);
  }
}

int endRun(const Run& run, const Model& model, const StageFacts& facts, Failure f) {
  if (!f.failed()) {
    if (run.options.describe) {
      describeGuarded(run.out, f.exitCode,
                      [&] { describeChanges(run.out, run.options, run.names, model, facts); });
    }
    // What was printed must have reached its reader: a report lost to a full
    // disk or a closed stream is no success. An earlier failure keeps its code.
    if (fflush(run.out) != 0 || ferror(run.out)) {
      const int error = errno;
      f = failure(EXIT_OUTPUT);
      f.systemError = error;
    }
  }
  for (const ExitMessage& m : MESSAGES) {
    if (m.exitCode != f.exitCode) continue;
    fputs(m.text, run.err);
    switch (m.detail) {
      case RESULT_CODE: fprintf(run.err, " : %d", f.code); break;
      case COUNTS: fprintf(run.err, " %d - %d", f.originalCount, f.modifiedCount); break;
      case NO_DETAIL: break;
    }
    fputc('\n', run.err);
    break;
  }
  if (run.options.describe && f.failed() && f.exitCode != EXIT_USAGE) {
    describeGuarded(run.err, f.exitCode,
                    [&] { describeFailure(run.err, run.options, run.names, model, facts, f); });
  }
  return f.exitCode;
}

// A text file read whole, and why not when it could not be.
struct TextRead {
  std::string text;
  bool read = false;
  int systemError = 0;  // taken right after the read that failed
};

void readText(FileSystem* fs, const std::string& name, TextRead* t) {
  const IoStatus read = readTextFile(fs, name, &t->text);
  t->read = read.ok();
  t->systemError = read.error;
}

// A text this long is worth a thread of its own for its parse.
const size_t SIDE_TEXT_BYTES = size_t(64) << 10;

// What the run reads before it parses, and what is parsed or loaded beside
// the original drawing: the modified drawing, the table and, in a run with
// a CAT stage, the CAT image. The tasks come last, so that each is joined
// before what it works on is released.
struct Inputs {
  bool beside = false;  // the process may run on more than one processor
  TextRead original, modified, table;
  bool tableOutOfMemory = false;  // its text could not be held
  int modifiedResult = 0;
  std::unique_ptr<ModelInfoTable> info;
  int infoResult = 0;
  // A writing run reads the XPR image ahead too; its stage takes it up
  // where it is still as it was read. Null when not read, or when its read
  // failed or ran out of memory.
  std::unique_ptr<XprFile> xpr;
  std::unique_ptr<CatFile> cat;  // read ahead, and how its load() ended; null when not read
  bool catAhead = false;         // its read was started
  int catResult = 0;
  bool catOutOfMemory = false;
  // A writing run patches the CAT image read ahead during the XPR stage.
  std::vector<uint64_t> hitsAhead;
  bool patchedAhead = false;
  // The table's patterns are counted in the CAT image read ahead, as it
  // arrives where the table is parsed first, while the drawings are still
  // parsed: the table's task hands them over however it ends. The count is
  // of the image as read: a writing run's patch ahead takes it, or nothing.
  bool census = false;  // asked for
  ReadCensus readCensus;
  std::promise<void> tableDone;
  std::future<void> tableDoneSeen;
  PatternCensus catCensus;
  bool censusTaken = false;
  // Set once the table's task has done its work without a throw: its
  // results may then be read before it is joined.
  std::atomic<bool> tableParsed{false};
  // The records matched to the original drawing while the modified one was
  // still parsed, for matchRecords to take in its turn.
  bool matchedAhead = false;
  int matchAheadResult = 0;
  std::vector<int> unmatchedAhead;
  // Set as the run ends: a read ahead still under way is given up.
  std::atomic<bool> stop{false};
  SideTask modifiedTask, tableTask, xprTask, catTask;
  SideTask patchTask;  // waits for catTask itself: the last to be joined
  // The CAT image's replacement, written while the XPR image's is, once
  // patched ahead: waits for patchTask itself, so is joined before it.
  SideTask saveTask;

  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  // A run that ended before its stages took the images up (a drawing or
  // the table failed) does not wait for the rest of their reads.
  ~Inputs() { stop = true; }
};

// Patches the CAT image read ahead, once it is in, beside the XPR stage; the
// CAT stage takes the result only if the image is still as it was read.
void patchAhead(const ImagePlan& plan, Inputs* in) {
  in->catTask.wait();
  if (!in->cat || in->catResult != 0 || in->stop) return;
  in->hitsAhead = in->cat->applyJobs(plan.catJobs, in->censusTaken ? &in->catCensus : nullptr);
  in->patchedAhead = true;
}

// Whether a write failed for want of room on its disk.
bool outOfRoom(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// Writes the replacement of the CAT image patched ahead beside it, for its
// stage's save to put in its place if the image is still as it was read.
void prepareCatAhead(Inputs* in) {
  in->patchTask.wait();
  if (in->patchedAhead && in->cat && !in->stop) in->cat->prepareSave();
}

Failure readFailure(int exitCode, int code, int systemError) {
  Failure f = failure(exitCode, code);
  f.systemError = systemError;
  return f;
}

// Hands the CAT image's bytes to the census as they arrive.
class CensusWatcher : public ReadWatcher {
 public:
  explicit CensusWatcher(ReadCensus* census) : census_(census) {}
  void reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts,
               size_t parts) override {
    census_->reading(data, size, partStarts, parts);
  }
  void arrived(size_t part, uint64_t to) override { census_->arrived(part, to); }

 private:
  ReadCensus* census_;
};

// Loads the CAT image ahead of its stage, while the drawings and the table
// are parsed; the stage takes it up (catStage). For a census, the image is
// read in parts of a counting stretch's size, so that each part's thread
// can count its own.
void readCatAhead(const Run& run, Inputs* in) {
  CensusWatcher watcher(&in->readCensus);
  try {
    in->cat.reset(new (std::nothrow) CatFile(run.names.base, run.options.fs));
    in->catResult = !in->cat       ? BinaryFile::LOAD_NO_MEMORY
                    : in->census ? in->cat->load(&in->stop, &watcher, BYTES_PER_THREAD)
                                 : in->cat->load(&in->stop);
  } catch (const std::bad_alloc&) {
    in->cat.reset();
    in->catOutOfMemory = true;
  }
  if (!in->census) return;
  in->tableDoneSeen.wait();
  if (!in->cat || in->catResult != 0) return;
  // Only a help: without memory for it the stage counts for itself.
  try {
    in->readCensus.finish(in->cat->data(), in->cat->size(), &in->catCensus);
    in->censusTaken = true;
  } catch (const std::bad_alloc&) {
    in->catCensus = PatternCensus();
  }
}

// Loads the XPR image ahead of its stage, which takes it up only where it
// is still as it was read once the model's lock is held.
void readXprAhead(const Run& run, Inputs* in) {
  try {
    in->xpr.reset(new (std::nothrow) XprFile(run.names.base, run.options.fs));
    if (in->xpr && in->xpr->load(&in->stop) != 0) in->xpr.reset();
  } catch (const std::bad_alloc&) {
    in->xpr.reset();
  }
}

// Parses the table's text, and hands its patterns over to the census
// however it ends: the CAT image's read waits for them.
void parseTableText(ModelInfoTable* table, Inputs* in) {
  struct Done {
    Inputs* in;
    std::vector<PatchJob> jobs;
    ~Done() {
      in->readCensus.count(std::move(jobs));
      in->tableDone.set_value();
    }
  } done{in, {}};
  if (!table || !in->table.read) return;
  in->infoResult = table->parseText(std::move(in->table.text));
  if (!in->census || in->infoResult < 0) return;
  try {
    done.jobs = censusJobs(*table);
  } catch (const std::bad_alloc&) {
    // No census: the stage counts for itself.
  }
}

// Matches the table's records to the original drawing while the modified
// drawing is still parsed, where the table is in by then; the match is
// taken in its turn (matchRecords), after the drawings' outcomes. Out of
// memory leaves it to be made then.
void matchAhead(const Run& run, const DxfVertexList& original, Inputs* in) {
  if (!in->tableParsed.load(std::memory_order_acquire) || !in->info || !in->table.read ||
      in->infoResult < 0) {
    return;
  }
  try {
    in->matchAheadResult =
        in->info->matchVertices(original, run.options.describe ? &in->unmatchedAhead : nullptr);
    in->matchedAhead = true;
  } catch (const std::bad_alloc&) {
    in->unmatchedAhead.clear();
  }
}

// Reads the three texts, the original drawing's first: a drawing that
// cannot be read ends the run before the next is read. Then parses the
// original drawing while the others are parsed beside it, and the CAT
// image is read; their outcomes are taken in the run's order,
// the original drawing's first, so that they are what one after the other
// would give.
Failure readDrawings(const Run& run, Model* m, Inputs* in) {
  const RunOptions& o = run.options;
  m->original.reset(new (std::nothrow) DxfVertexList(run.names.org, o.tolerance, o.entitiesOnly));
  m->modified.reset(new (std::nothrow) DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly));
  if (!m->original || !m->modified) return failure(EXIT_DXF_READ);
  if (o.describe) {
    m->original->keepDropped(&m->droppedOriginal);
    m->modified->keepDropped(&m->droppedModified);
    m->original->keepPartial(&m->partialOriginal);
    m->modified->keepPartial(&m->partialModified);
  }
  DxfVertexList* modified = m->modified.get();
  const std::string tableName = run.names.name + ".lst";
  in->info.reset(new (std::nothrow) ModelInfoTable(run.names.name));
  ModelInfoTable* table = in->info.get();
  auto readModified = [&o, modified, in] { readText(o.fs, modified->fileName(), &in->modified); };
  auto parseModified = [modified, in] {
    if (in->modified.read) in->modifiedResult = modified->parseText(std::move(in->modified.text));
  };
  // Out of memory for the table's text is the table's failure, in its turn.
  auto readTableText = [&o, tableName, in] {
    try {
      readText(o.fs, tableName, &in->table);
    } catch (const std::bad_alloc&) {
      in->tableOutOfMemory = true;
    }
  };
  auto parseTable = [table, in] {
    parseTableText(table, in);
    in->tableParsed.store(true, std::memory_order_release);
  };
  auto catAhead = [&run, in] { readCatAhead(run, in); };
  const bool catStage = o.checkOnly || o.modifyCat;
  in->beside = usableCores() > 1;
  in->census = catStage && in->beside;
  in->tableDoneSeen = in->tableDone.get_future();

  // The system's own files take reads from several threads at once: where
  // the drawings are worth it, each text is read by the thread that parses
  // it, and the CAT image from the start. A file system given for a test
  // gets its calls one after the other, in the run's order.
  uint64_t originalSize = 0, modifiedSize = 0;
  const bool early = !o.fs && in->beside &&
                     fileSizeByName(nullptr, m->original->fileName(), &originalSize).ok() &&
                     fileSizeByName(nullptr, modified->fileName(), &modifiedSize).ok() &&
                     originalSize + modifiedSize >= SIDE_TEXT_BYTES;
  // The CAT image's task comes after the table's, which its census waits
  // for: a task that gets no thread of its own is done in place.
  if (early) {
    in->modifiedTask.start(
        [=] {
          readModified();
          parseModified();
        },
        true);
    in->tableTask.start(
        [=] {
          readTableText();
          parseTable();
        },
        true);
    if (!o.checkOnly) in->xprTask.start([&run, in] { readXprAhead(run, in); }, true);
    if (catStage) in->catTask.start(catAhead, true);
    in->catAhead = catStage;
  }
  readText(o.fs, m->original->fileName(), &in->original);
  if (!early && in->original.read) {
    readModified();
    if (in->modified.read) readTableText();
    // The texts are in: from here on the CAT image's read ahead is the only
    // file work until the lock (runSteps).
    const size_t drawings = in->original.text.size() + in->modified.text.size();
    in->modifiedTask.start(parseModified,
                           in->beside && in->modified.text.size() >= SIDE_TEXT_BYTES);
    in->tableTask.start(parseTable, in->beside && in->table.text.size() >= SIDE_TEXT_BYTES);
    if (catStage && in->beside && drawings >= SIDE_TEXT_BYTES) {
      in->catTask.start(catAhead, true);
      in->catAhead = true;
    }
  }

  const int rc = in->original.read ? m->original->parseText(std::move(in->original.text))
                                   : DxfVertexList::DXF_CANNOT_OPEN;
  if (rc < 0) {
    // The modified drawing is left as if it had never been read.
    in->modifiedTask.abandon();
    m->droppedModified.clear();
    m->partialModified = PartialNumbers();
    m->modified.reset(new (std::nothrow) DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly));
    return readFailure(EXIT_DXF_READ, rc, in->original.read ? 0 : in->original.systemError);
  }
  matchAhead(run, *m->original, in);
  in->modifiedTask.wait();
  Failure f;
  if (!in->modified.read) {
    f = readFailure(EXIT_DXF_READ, DxfVertexList::DXF_CANNOT_OPEN, in->modified.systemError);
  } else {
    if (in->modifiedResult >= 0) return Failure();
    f = failure(EXIT_DXF_READ, in->modifiedResult);
  }
  f.modifiedFailed = true;
  return f;
}

// Vertex k of the original moved to vertex k of the modified drawing: the
// counts must agree.
Failure compareCounts(const Run& run, const Model& m) {
  if (m.original->count() != m.modified->count()) {
    Failure f = failure(EXIT_DXF_COUNT);
    f.originalCount = m.original->count();
    f.modifiedCount = m.modified->count();
    return f;
  }
  if (run.options.checkOnly) fprintf(run.out, "Both DXF files are probably correct.\n");
  return Failure();
}

// The table parsed beside the drawings, taken in its turn.
Failure readTable(Inputs* in, Model* m) {
  // The flag is the table's task's until it is joined.
  in->tableTask.wait();
  if (in->tableOutOfMemory) throw std::bad_alloc();
  m->table = std::move(in->info);
  if (!m->table) return failure(EXIT_INFO_READ, ModelInfoTable::INFO_CANNOT_OPEN);
  if (!in->table.read) {
    return readFailure(EXIT_INFO_READ, ModelInfoTable::INFO_CANNOT_OPEN, in->table.systemError);
  }
  return in->infoResult < 0 ? failure(EXIT_INFO_READ, in->infoResult) : Failure();
}

// Every original vertex must have a record.
Failure matchRecords(const Run& run, Model* m, Inputs* in) {
  std::vector<int>* unmatched = run.options.describe ? &m->unmatched : nullptr;
  int rc;
  if (in->matchedAhead) {
    rc = in->matchAheadResult;
    if (unmatched) unmatched->swap(in->unmatchedAhead);
  } else {
    rc = m->table->matchVertices(*m->original, unmatched);
  }
  if (rc != 0) return failure(EXIT_NOT_FOUND);
  if (run.options.checkOnly) {
    fprintf(run.out, "All vertexes were found in model information file.\n");
  }
  return Failure();
}

void printLists(const Run& run, const Model& m) {
  m.original->printList(run.out);
  m.modified->printList(run.out);
  m.table->printList(run.out);
}

// Runs that write a model's images take turns: every one rewrites the XPR
// image, so its lock, held until the last save, keeps them apart, and while
// it is held the temporaries that killed runs left beside either image are
// no other run's. A missing image is left to the load to report; where the
// file system refuses locks the run goes on as runs did before there were
// locks, and -d says so.
Failure lockModel(const Run& run, FileLock* lock, StageFacts* facts) {
  const RunOptions& o = run.options;
  const std::string xprName = run.names.base + ".xpr";
  auto waiting = [&] {
    fprintf(run.err, "Waiting for another run to finish with %s.\n", xprName.c_str());
  };
  const IoStatus locked = lock->acquire(xprName, o.lockWaitMs, waiting);
  if (locked.result == IO_LOCKED) {
    Failure f = failure(EXIT_XPR_WRITE, BinaryFile::SAVE_CANNOT_WRITE);
    f.lockHeld = true;
    return f;
  }
  if (locked.result == IO_WRITE_FAILED) {
    // The lock call itself failed, not for want of locks: nothing is written.
    return ioFailure(EXIT_XPR_WRITE, BinaryFile::SAVE_CANNOT_WRITE, locked.error);
  }
  if (locked.result == IO_UNLOCKABLE) {
    facts->unlocked = true;
    facts->lockError = locked.error;
  }
  if (locked.ok()) {
    removeStaleTemporaries(o.fs, xprName);
    removeStaleTemporaries(o.fs, run.names.base + ".cat");
  }
  return Failure();
}

// An image the run is done with. Where the process ends with the run, its
// memory is left for the system to take back with the rest at the end: a
// free now costs page-table work that waits on every processor the run's
// threads ran on, a millisecond for a large image.
template <typename Image>
void doneWith(const Run& run, std::unique_ptr<Image>* image) {
  if (!run.options.endsProcess) return;  // freed as it goes
  static Image* left;                    // the process's one run holds one of each kind at the end
  left = image->release();
  (void)left;  // read by no one: the system takes it back
}

// Rewrites the XPR image with the modified vertices at the matched records'
// offsets; a record past the image's end is named and skipped. With -d,
// what changed is kept in *facts; a backup the save made always is.
Failure xprStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, FileLock* lock,
                 Inputs* in, StageFacts* facts) {
  in->xprTask.wait();
  // Read before the lock was held, the image counts only as it still is.
  std::unique_ptr<XprFile> xpr = std::move(in->xpr);
  bool loaded = xpr && !xpr->changedSinceLoad();
  if (!loaded) xpr.reset(new (std::nothrow) XprFile(run.names.base, run.options.fs));
  if (!xpr) return failure(EXIT_XPR_READ, BinaryFile::LOAD_NO_MEMORY);
  for (;;) {
    int rc = loaded ? 0 : xpr->load();
    loaded = false;
    if (rc != 0) return imageFailure(EXIT_XPR_READ, rc, *xpr);
    // Where a lock cannot move with a rename, another run's save may have
    // replaced the image between this run's lock and its load: the lock is
    // then on the old file, and the run waits for the new one's.
    if (!lock->held() || lock->holds(xpr->stamp())) break;
    Failure f = lockModel(run, lock, facts);
    if (f.failed()) return f;
  }
  std::unique_ptr<ByteSnapshot> before;
  if (run.options.describe)
    before.reset(new ByteSnapshot(xpr->data(), xpr->size(), plan.xprWrites));
  const std::vector<size_t> skipped = xpr->applyWrites(plan.xprWrites);
  for (size_t k : skipped) {
    int j = plan.records[k];
    fprintf(run.err, "XPR offset 0x%X of record %d is out of range - ignored.\n",
            table.record(j).xprOffset, j);
  }
  if (before) {
    facts->xprSkipped = skipped.size();
    facts->xprBytesChanged = before->changedBytes(xpr->data());
  }
  xpr->keepBackups(run.options.keepBackups);
  // Room for the backup's name before the save: once the image is
  // replaced, keeping the name must not run out of memory.
  facts->backups.reserve(facts->backups.size() + 1);
  // The CAT image's replacement is written meanwhile, on the system's own
  // files (a file system given for a test takes its calls one at a time),
  // once the lock is the run's for good: the temporaries of its name are
  // then this run's alone.
  const RunOptions& o = run.options;
  const bool catBeside = o.modifyCat && in->catAhead && in->beside && (!o.fs || o.saveAheadInTurn);
  if (catBeside) in->saveTask.start([in] { prepareCatAhead(in); }, !o.fs);
  const bool held = lock->held();
  int rc = xpr->save(lock);
  if (rc == BinaryFile::SAVE_FAILED && catBeside && outOfRoom(xpr->status().error) &&
      lock->held() == held) {
    // The room the XPR image's replacement needed may be the CAT image's:
    // that goes, and the save is made again, as it would have been made
    // before the CAT image's was written. A failed save left the image as
    // it was, and the lock too unless its rename failed: without the lock
    // the run saves nothing more. What the CAT image's patch ahead threw
    // is still its stage's to throw.
    in->saveTask.join();
    if (in->cat) in->cat->dropPreparedSave();
    rc = xpr->save(lock);
  }
  if (!xpr->backupName().empty()) facts->backups.push_back(xpr->takeBackupName());
  if (rc != 0) return imageFailure(EXIT_XPR_WRITE, rc, *xpr);
  doneWith(run, &xpr);
  facts->xprWritten = true;
  return Failure();
}

// Writes n in decimal, right-aligned in width places at the least, as
// printf's "%*llu" would; returns the end.
char* putDecimal(char* at, unsigned long long n, int width) {
  char digits[20];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (int i = length; i < width; ++i) *at++ = ' ';
  while (length > 0) *at++ = digits[--length];
  return at;
}

// Writes the check-mode report: per matched record, how often its pattern
// occurred in the CAT image. The vertex index is named, not the record.
// The lines are made in a buffer and written in large pieces: a printf a
// line cost more than the rest of the report's step.
void printCatReport(FILE* out, const ModelInfoTable& table, const ImagePlan& plan,
                    const std::vector<uint64_t>& hits) {
  static const char START[] = "vertex[";
  static const char FOUND[] = "] was found in CAT file. : ";
  static const char NOT_FOUND[] = "] was NOT found in CAT file.\n";
  const size_t LONGEST_LINE = 96;
  char buffer[1 << 15];
  char* at = buffer;
  auto put = [&at](const char* text, size_t length) {
    memcpy(at, text, length);
    at += length;
  };
  for (size_t k = 0; k < hits.size(); ++k) {
    if (static_cast<size_t>(buffer + sizeof buffer - at) < LONGEST_LINE) {
      fwrite(buffer, 1, static_cast<size_t>(at - buffer), out);
      at = buffer;
    }
    const int vertex = table.record(plan.records[k]).vertexIndex;
    put(START, sizeof START - 1);
    if (vertex >= 0) {
      at = putDecimal(at, static_cast<unsigned long long>(vertex), 3);
    } else {
      at += snprintf(at, 16, "%3d", vertex);
    }
    if (hits[k] > 0) {
      put(FOUND, sizeof FOUND - 1);
      at = putDecimal(at, static_cast<unsigned long long>(hits[k]), 0);
      *at++ = '\n';
    } else {
      put(NOT_FOUND, sizeof NOT_FOUND - 1);
    }
  }
  fwrite(buffer, 1, static_cast<size_t>(at - buffer), out);
}

// Rewrites every occurrence of the matched records' patterns. In check mode
// the rewrites stay in memory and each record's count is reported; else
// the image is saved, its backup kept in *facts.
Failure catStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, Inputs* in,
                 StageFacts* facts) {
  const bool checkOnly = run.options.checkOnly;
  in->saveTask.wait();
  in->patchTask.wait();
  in->catTask.wait();
  if (in->catOutOfMemory && checkOnly) throw std::bad_alloc();
  std::unique_ptr<CatFile> cat = std::move(in->cat);
  int rc = in->catResult;
  // Read before the lock was held, the image counts only as it still is:
  // another run may have rewritten it meanwhile. A check run takes no lock,
  // and its read ahead is the stage's own, failed or not.
  if (cat && !checkOnly && (rc != 0 || cat->changedSinceLoad())) cat.reset();
  bool patched = cat && in->patchedAhead;
  if (!cat) {
    cat.reset(new (std::nothrow) CatFile(run.names.base, run.options.fs));
    if (!cat) return failure(EXIT_CAT_READ, BinaryFile::LOAD_NO_MEMORY);
    rc = cat->load();
    patched = false;
  }
  if (rc != 0) return imageFailure(EXIT_CAT_READ, rc, *cat);
  // A writing run's image may have been read again since the census.
  PatternCensus* census = checkOnly && in->censusTaken ? &in->catCensus : nullptr;
  std::vector<uint64_t> hits =
      patched ? std::move(in->hitsAhead) : cat->applyJobs(plan.catJobs, census);
  if (run.options.checkOnly) printCatReport(run.out, table, plan, hits);
  if (run.options.describe) {
    facts->catPatched = true;
    facts->catHits = hits;
  }
  if (run.options.checkOnly) {
    doneWith(run, &cat);
    return Failure();
  }
  cat->keepBackups(run.options.keepBackups);
  facts->backups.reserve(facts->backups.size() + 1);
  rc = cat->save();
  if (!cat->backupName().empty()) facts->backups.push_back(cat->takeBackupName());
  if (rc != 0) return imageFailure(EXIT_CAT_WRITE, rc, *cat);
  doneWith(run, &cat);
  return Failure();
}

// The run, step by step; the first step that fails ends it. Check mode
// never loads the XPR image and reports on the CAT image; otherwise the XPR
// image is rewritten and then, with -c, the CAT image. The CAT image may
// have been read ahead, while the drawings were parsed.
// Runs one step; a step that runs out of memory ends the run with its
// stage's read error, as the image loads do, not with an abort.
template <typename Step>
Failure guarded(const Run& run, Step step, int exitCode, int code) {
  armMemoryReserve();
  char text[256];
  lastResortText(exitCode, code, text, sizeof text);
  setLastResort(run.err, text, exitCode);
  try {
    return step();
  } catch (const std::bad_alloc&) {
    Failure f = failure(exitCode, code);
    f.outOfMemory = true;
    return f;
  }
}

Failure runSteps(const Run& run, Model* model, StageFacts* facts) {
  const RunOptions& o = run.options;
  Model& m = *model;
  Failure f;
  const int noDxfMemory = DxfVertexList::DXF_NO_MEMORY;
  const int noInfoMemory = ModelInfoTable::INFO_CANNOT_OPEN;
  const int noImageMemory = BinaryFile::LOAD_NO_MEMORY;
  Inputs in;
  if ((f = guarded(
           run, [&] { return readDrawings(run, &m, &in); }, EXIT_DXF_READ, noDxfMemory))
          .failed()) {
    return f;
  }
  if ((f = compareCounts(run, m)).failed()) return f;
  if ((f = guarded(
           run, [&] { return readTable(&in, &m); }, EXIT_INFO_READ, noInfoMemory))
          .failed()) {
    return f;
  }
  if ((f = guarded(
           run, [&] { return matchRecords(run, &m, &in); }, EXIT_INFO_READ, noInfoMemory))
          .failed()) {
    return f;
  }
  if (o.listVertices) printLists(run, m);
  // The plan is the first thing the image stages hold.
  ImagePlan plan;
  f = guarded(
      run,
      [&] {
        plan = planWrites(*m.table, *m.modified);
        if (o.describe) {
          facts->planned = true;
          facts->plan = plan;
        }
        return Failure();
      },
      o.checkOnly ? EXIT_CAT_READ : EXIT_XPR_READ, noImageMemory);
  if (f.failed()) return f;
  FileLock lock(o.fs);
  if (!o.checkOnly) {
    // The CAT image read ahead goes on through the lock and the XPR stage,
    // on the system's own files; a file system given for a test is never
    // asked to take calls from two threads at once.
    if (o.fs) in.catTask.wait();
    if (o.modifyCat && in.catAhead) {
      in.patchTask.start([&plan, &in] { patchAhead(plan, &in); }, true);
    }
    f = guarded(
        run, [&] { return lockModel(run, &lock, facts); }, EXIT_XPR_READ, noImageMemory);
    if (f.failed()) return f;
    f = guarded(
        run, [&] { return xprStage(run, *m.table, plan, &lock, &in, facts); }, EXIT_XPR_READ,
        noImageMemory);
    if (f.failed()) return f;
  }
  if (o.checkOnly || o.modifyCat) {
    return guarded(
        run, [&] { return catStage(run, *m.table, plan, &in, facts); }, EXIT_CAT_READ,
        noImageMemory);
  }
  return Failure();
}

}  // namespace

RunNames deriveNames(const char* argument) {
  RunNames names;
  names.argument = argument;
  names.name.assign(argument, strnlen(argument, MAX_NAME));
  // A name of fewer than two characters leaves an empty base.
  size_t baseLength = names.name.size() >= 2 ? names.name.size() - 2 : 0;
  names.base = names.name.substr(0, baseLength);
  names.org = names.name + "_org";
  names.mod = names.name + "_mod";
  return names;
}

CommandLine parseCommandLine(int argc, char** argv, RunOptions* options, RunNames* names,
                             FILE* err) {
  // Help wins wherever it stands, before any other argument is looked at
  // or warned about.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && (arg[1] == 'h' || strcmp(arg, "--help") == 0)) return COMMAND_HELP;
  }
  // --version, the one other option read whole, comes next: it needs no
  // name and wins over a refused name and unknown options.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) return COMMAND_VERSION;
  }
  bool haveName = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      // Only the second character selects the option.
      switch (arg[1]) {
        case 'c': options->modifyCat = true; break;
        case 'v': options->listVertices = true; break;
        case 'i': options->checkOnly = true; break;
        case 's': options->entitiesOnly = true; break;
        case 'd': options->describe = true; break;
        case 'b': options->keepBackups = true; break;
        case 'e': {
          // No number after -e keeps the tolerance as it was.
          double tolerance;
          size_t used = 0;
          const bool read = scanReal(arg + 2, &tolerance, &used);
          if (read) options->tolerance = tolerance;
          if (!read || arg[2 + used + strspn(arg + 2 + used, " \t")] != '\0') {
            options->rangesReadInPart.push_back(arg);
          }
          break;
        }
        default: fprintf(err, "Unrecognized option '%c' - ignored.\n", arg[1]); break;
      }
      continue;
    }
    // The last file name counts; a path in any of them ends the run.
    *names = deriveNames(arg);
    haveName = true;
    if (names->name.find_first_of("\\:") != std::string::npos) {
      // The arguments after it are not looked at, but for -d, which only
      // adds an explanation of the refusal.
      for (int k = i + 1; k < argc; ++k) {
        if (argv[k][0] == '-' && argv[k][1] == 'd') options->describe = true;
      }
      return COMMAND_PATH;
    }
  }
  return haveName ? COMMAND_RUN : COMMAND_USAGE;
}

int runVxmend(int argc, char** argv, FILE* out, FILE* err, const RunOptions& defaults) {
  RunOptions options = defaults;
  RunNames names;
  const Run run{options, names, out, err};
  Model model;
  StageFacts facts;
  Failure f;
  switch (parseCommandLine(argc, argv, &options, &names, err)) {
    case COMMAND_HELP: fputs(HELP, out); break;
    case COMMAND_VERSION: fputs(VERSION, out); break;
    case COMMAND_USAGE: f = failure(EXIT_USAGE); break;
    case COMMAND_PATH: f = failure(EXIT_PATH); break;
    case COMMAND_RUN:
      // Only a check run: a writing run gains nothing by it, and the memory
      // the heap keeps would take a writing run on a large CAT image over
      // its share.
      if (options.endsProcess && options.checkOnly) adviseAllocator();
      f = guarded(
          run, [&] { return runSteps(run, &model, &facts); }, EXIT_DXF_READ,
          DxfVertexList::DXF_NO_MEMORY);
      break;
  }
  return endRun(run, model, facts, f);
}
