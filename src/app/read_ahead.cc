#include "app/read_ahead.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/usable_cores.h"

namespace {

void readText(FileSystem* fs, const std::string& name, TextRead* t) {
  const IoStatus read = readTextFile(fs, name, &t->text);
  t->read = read.ok();
  t->systemError = read.error;
}

// Reads and parses a drawing as it streams in (-m); *t says only whether it
// could be read, and why not.
void streamDrawing(const RunOptions& o, DxfVertexList* list, TextRead* t, int* result) {
  *result = list->read(o.fs);
  t->read = *result != DxfVertexList::DXF_CANNOT_OPEN;
  t->systemError = list->systemError();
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
    in->catResult = !in->cat     ? LoadResult::NO_MEMORY
                    : in->census ? in->cat->load(&in->stop, &watcher, BYTES_PER_THREAD)
                                 : in->cat->load(&in->stop);
  } catch (const std::bad_alloc&) {
    in->cat.reset();
    in->catOutOfMemory = true;
  }
  if (!in->census) return;
  in->tableDoneSeen.wait();
  if (!in->cat || in->catResult != LoadResult::OK) return;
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
std::unique_ptr<XprFile> readXprAhead(const Run& run, Inputs* in) {
  std::unique_ptr<XprFile> xpr;
  try {
    xpr.reset(new (std::nothrow) XprFile(run.names.base, run.options.fs));
    if (xpr && xpr->load(&in->stop) != LoadResult::OK) xpr.reset();
  } catch (const std::bad_alloc&) {
    xpr.reset();
  }
  return xpr;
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
  if (in->infoResult < 0) return;
  // The records' grid for the matching, while the drawings are still
  // parsed; without memory for it the matching tries again in its turn.
  try {
    table->prepareMatch();
  } catch (const std::bad_alloc&) {
  }
  if (!in->census) return;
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
    in->matchAheadResult = in->info->matchVertices(
        original, run.options.describe || run.options.picture ? &in->unmatchedAhead : nullptr);
    in->matchedAhead = true;
  } catch (const std::bad_alloc&) {
    in->unmatchedAhead.clear();
  }
}

}  // namespace

LastResort catStageLastResort(const Run& run) {
  return stepLastResort(run, ExitCode::CAT_READ, LoadResult::NO_MEMORY);
}

// Patches the CAT image read ahead, once it is in, beside the XPR stage; the
// CAT stage takes the result only if the image is still as it was read.
PatchedAhead patchAhead(const ImagePlan& plan, Inputs* in) {
  in->catTask.wait();
  PatchedAhead ahead;
  if (!in->cat || in->catResult != LoadResult::OK || in->stop) return ahead;
  ahead.hits = in->cat->applyJobs(plan.catJobs, in->censusTaken ? &in->catCensus : nullptr);
  ahead.patched = true;
  return ahead;
}

// Writes the replacement of the CAT image patched ahead beside it, for its
// stage's save to put in its place if the image is still as it was read.
PatchedAhead prepareCatAhead(Inputs* in) {
  PatchedAhead ahead = in->patchTask.wait();
  if (ahead.patched && in->cat && !in->stop) in->cat->prepareSave();
  return ahead;
}

// Reads the three texts, the original drawing's first: a drawing that
// cannot be read ends the run before the next is read. Then parses the
// original drawing while the others are parsed beside it, and the CAT
// image is read; their outcomes are taken in the run's order,
// the original drawing's first, so that they are what one after the other
// would give.
Failure readDrawings(const Run& run, Model* m, Inputs* in) {
  const RunOptions& o = run.options;
  m->original.reset(new (std::nothrow)
                        DxfVertexList(run.names.org, o.tolerance, o.entitiesOnly, o.anySize));
  m->modified.reset(new (std::nothrow)
                        DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly, o.anySize));
  if (!m->original || !m->modified) return failure(ExitCode::DXF_READ);
  if (o.describe) {
    m->original->keepDropped(&m->droppedOriginal);
    m->modified->keepDropped(&m->droppedModified);
    m->original->keepPartial(&m->partialOriginal);
    m->modified->keepPartial(&m->partialModified);
  }
  DxfVertexList* modified = m->modified.get();
  const std::string tableName = run.names.name + ".lst";
  in->info.reset(new (std::nothrow) ModelInfoTable(run.names.name, o.anySize));
  ModelInfoTable* table = in->info.get();
  // With -m a drawing is read and parsed as it streams in, never held whole.
  auto readModified = [&o, modified, in] {
    if (o.anySize) {
      streamDrawing(o, modified, &in->modified, &in->modifiedResult);
    } else {
      readText(o.fs, modified->fileName(), &in->modified);
    }
  };
  auto parseModified = [&o, modified, in] {
    if (in->modified.read && !o.anySize) {
      in->modifiedResult = modified->parseText(std::move(in->modified.text));
    }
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
  // Each task's work belongs to a step, whose code a task out of memory
  // ends with where it cannot give its work up.
  const LastResort modifiedStep =
      stepLastResort(run, ExitCode::DXF_READ, DxfVertexList::DXF_NO_MEMORY);
  const LastResort tableStep =
      stepLastResort(run, ExitCode::INFO_READ, ModelInfoTable::INFO_CANNOT_OPEN);
  const LastResort xprStep = stepLastResort(run, ExitCode::XPR_READ, LoadResult::NO_MEMORY);
  const LastResort catStep = catStageLastResort(run);
  in->beside = usableCores() > 1;
  in->census = catStage && in->beside;
  in->tableDoneSeen = in->tableDone.get_future();

  // The file system takes reads from several threads at once: where the
  // drawings are worth it, each text is read by the thread that parses it,
  // and the CAT image from the start.
  uint64_t originalSize = 0, modifiedSize = 0;
  const bool early = in->beside &&
                     fileSizeByName(o.fs, m->original->fileName(), &originalSize).ok() &&
                     fileSizeByName(o.fs, modified->fileName(), &modifiedSize).ok() &&
                     originalSize + modifiedSize >= o.sideTextBytes;
  // The CAT image's task comes after the table's, which its census waits
  // for: a task that gets no thread of its own is done in place.
  if (early) {
    in->modifiedTask.start(
        [=] {
          readModified();
          parseModified();
        },
        true, modifiedStep);
    in->tableTask.start(
        [=] {
          readTableText();
          parseTable();
        },
        true, tableStep);
    if (!o.checkOnly)
      in->xprTask.start([&run, in] { return readXprAhead(run, in); }, true, xprStep);
    if (catStage) in->catTask.start(catAhead, true, catStep);
    in->catAhead = catStage;
  }
  int streamed = 0;
  if (o.anySize) {
    streamDrawing(o, m->original.get(), &in->original, &streamed);
  } else {
    readText(o.fs, m->original->fileName(), &in->original);
  }
  if (!early && in->original.read) {
    readModified();
    if (in->modified.read) readTableText();
    // The texts are in: from here on the CAT image's read ahead is the only
    // file work until the lock (runSteps).
    const size_t drawings = in->original.text.size() + in->modified.text.size();
    in->modifiedTask.start(parseModified, in->beside && in->modified.text.size() >= o.sideTextBytes,
                           modifiedStep);
    in->tableTask.start(parseTable, in->beside && in->table.text.size() >= o.sideTextBytes,
                        tableStep);
    if (catStage && in->beside && drawings >= o.sideTextBytes) {
      in->catTask.start(catAhead, true, catStep);
      in->catAhead = true;
    }
  }

  const int rc = !in->original.read ? DxfVertexList::DXF_CANNOT_OPEN
                 : o.anySize        ? streamed
                                    : m->original->parseText(std::move(in->original.text));
  if (rc < 0) {
    // The modified drawing is left as if it had never been read.
    in->modifiedTask.abandon();
    m->droppedModified.clear();
    m->partialModified = PartialNumbers();
    m->modified.reset(new (std::nothrow)
                          DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly, o.anySize));
    return ioFailure(ExitCode::DXF_READ, rc, in->original.read ? 0 : in->original.systemError);
  }
  matchAhead(run, *m->original, in);
  in->modifiedTask.wait();
  Failure f;
  if (!in->modified.read) {
    f = ioFailure(ExitCode::DXF_READ, DxfVertexList::DXF_CANNOT_OPEN, in->modified.systemError);
  } else {
    if (in->modifiedResult >= 0) return Failure();
    f = failure(ExitCode::DXF_READ, in->modifiedResult);
  }
  f.modifiedFailed = true;
  return f;
}
