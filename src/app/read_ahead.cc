#include "app/read_ahead.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/usable_cores.h"

namespace {

TextRead readText(FileSystem* fs, const std::string& name) {
  TextRead t;
  const IoStatus read = readTextFile(fs, name, &t.text);
  t.read = read.ok();
  t.systemError = read.error;
  return t;
}

// Out of memory for the table's text is the table's failure, in its turn.
TextRead readTableText(FileSystem* fs, const std::string& name, bool* outOfMemory) {
  TextRead t;
  try {
    t = readText(fs, name);
  } catch (const std::bad_alloc&) {
    *outOfMemory = true;
  }
  return t;
}

// Reads and parses a drawing as it streams in (-m).
DrawingRead streamDrawing(const RunOptions& o, DxfVertexList* list) {
  DrawingRead d;
  d.result = list->read(o.fs);
  d.read = d.result != DxfVertexList::DXF_CANNOT_OPEN;
  d.systemError = list->systemError();
  return d;
}

// Parses a drawing's text, read whole, where it could be read.
DrawingRead parseDrawing(DxfVertexList* list, TextRead text) {
  DrawingRead d;
  d.read = text.read;
  d.systemError = text.systemError;
  if (d.read) d.result = list->parseText(std::move(text.text));
  return d;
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
// can count its own, and the table's patterns are waited for.
CatAhead readCatAhead(const Run& run, bool census, CensusHandOver* handOver,
                      const std::atomic<bool>* stop) {
  CatAhead ahead;
  CensusWatcher watcher(&handOver->census);
  try {
    ahead.cat.reset(new (std::nothrow) CatFile(run.names.base, run.options.fs));
    ahead.result = !ahead.cat ? LoadResult::NO_MEMORY
                   : census   ? ahead.cat->load(stop, &watcher, BYTES_PER_THREAD)
                              : ahead.cat->load(stop);
  } catch (const std::bad_alloc&) {
    ahead.cat.reset();
    ahead.outOfMemory = true;
  }
  if (!census) return ahead;
  handOver->countedSeen.wait();
  if (!ahead.cat || ahead.result != LoadResult::OK) return ahead;
  // Only a help: without memory for it the stage counts for itself.
  try {
    handOver->census.finish(ahead.cat->data(), ahead.cat->size(), &ahead.census);
    ahead.censusTaken = true;
  } catch (const std::bad_alloc&) {
    ahead.census = PatternCensus();
  }
  return ahead;
}

// Loads the XPR image ahead of its stage, which takes it up only where it
// is still as it was read once the model's lock is held.
std::unique_ptr<XprFile> readXprAhead(const Run& run, const std::atomic<bool>* stop) {
  std::unique_ptr<XprFile> xpr;
  try {
    xpr.reset(new (std::nothrow) XprFile(run.names.base, run.options.fs));
    if (xpr && xpr->load(stop) != LoadResult::OK) xpr.reset();
  } catch (const std::bad_alloc&) {
    xpr.reset();
  }
  return xpr;
}

// Parses the table's text, and hands its patterns over to the census
// however it ends: the CAT image's read waits for them.
TableRead parseTable(std::unique_ptr<ModelInfoTable> table, TextRead text, bool outOfMemory,
                     bool census, CensusHandOver* handOver) {
  struct Done {
    CensusHandOver* handOver;
    std::vector<PatchJob> jobs;
    ~Done() {
      handOver->census.count(std::move(jobs));
      handOver->counted.set_value();
    }
  } done{handOver, {}};
  TableRead t;
  t.table = std::move(table);
  t.read = text.read;
  t.systemError = text.systemError;
  t.outOfMemory = outOfMemory;
  if (!t.table || !t.read) return t;
  t.result = t.table->parseText(std::move(text.text));
  if (t.result < 0) return t;
  // The records' grid for the matching, while the drawings are still
  // parsed; without memory for it the matching tries again in its turn.
  try {
    t.table->prepareMatch();
  } catch (const std::bad_alloc&) {
  }
  if (!census) return t;
  try {
    done.jobs = censusJobs(*t.table);
  } catch (const std::bad_alloc&) {
    // No census: the stage counts for itself.
  }
  return t;
}

// Matches the table's records to the original drawing while the modified
// drawing is still parsed, where the table's task has ended by then; the
// match is taken in its turn (matchRecords), after the drawings' outcomes.
// Out of memory leaves it to be made then.
void matchAhead(const Run& run, const DxfVertexList& original, Inputs* in) {
  TableRead* t = in->tableTask.ready();
  if (!t || !t->table || !t->read || t->result < 0) return;
  try {
    in->matchAheadResult = t->table->matchVertices(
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

// The patch takes the read's task over, and with it the image. Without
// memory for the task the stage patches the image itself.
void patchCatAhead(const Run& run, const ImagePlan& plan, Inputs* in) {
  if (!in->catTask) return;
  std::unique_ptr<SideTask<CatAhead>> patch(new (std::nothrow) SideTask<CatAhead>);
  if (!patch) return;
  patch->start(
      [read = std::move(in->catTask), &plan, stop = &in->stop] {
        CatAhead ahead = read->wait();
        if (!ahead.cat || ahead.result != LoadResult::OK || *stop) return ahead;
        ahead.hits =
            ahead.cat->applyJobs(plan.catJobs, ahead.censusTaken ? &ahead.census : nullptr);
        ahead.patched = true;
        return ahead;
      },
      true, catStageLastResort(run));
  in->catTask = std::move(patch);
}

// The save takes the patch's task over, and gives its result on.
void saveCatAhead(const Run& run, Inputs* in) {
  if (!in->catTask) return;
  std::unique_ptr<SideTask<CatAhead>> save(new (std::nothrow) SideTask<CatAhead>);
  if (!save) return;
  save->start(
      [patch = std::move(in->catTask), stop = &in->stop] {
        CatAhead ahead = patch->wait();
        if (ahead.patched && ahead.cat && !*stop) ahead.cat->prepareSave();
        return ahead;
      },
      true, catStageLastResort(run));
  in->catTask = std::move(save);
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
  std::unique_ptr<ModelInfoTable> table(new (std::nothrow)
                                            ModelInfoTable(run.names.name, o.anySize));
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
  const bool census = catStage && in->beside;
  CensusHandOver* handOver = &in->handOver;
  const std::atomic<bool>* stop = &in->stop;
  auto startCatAhead = [&] {
    in->catTask.reset(new (std::nothrow) SideTask<CatAhead>);
    if (!in->catTask) return;
    in->catTask->start(
        [&run, census, handOver, stop] { return readCatAhead(run, census, handOver, stop); }, true,
        catStep);
  };

  // The file system takes reads from several threads at once: where the
  // drawings are worth it, each text is read by the thread that parses it,
  // and the CAT image from the start. With -m a drawing is read and parsed
  // as it streams in, never held whole.
  uint64_t originalSize = 0, modifiedSize = 0;
  const bool early = in->beside &&
                     fileSizeByName(o.fs, m->original->fileName(), &originalSize).ok() &&
                     fileSizeByName(o.fs, modified->fileName(), &modifiedSize).ok() &&
                     originalSize + modifiedSize >= o.sideTextBytes;
  // The CAT image's task comes after the table's, which its census waits
  // for: a task that gets no thread of its own is done in place.
  if (early) {
    in->modifiedTask.start(
        [&o, modified] {
          return o.anySize ? streamDrawing(o, modified)
                           : parseDrawing(modified, readText(o.fs, modified->fileName()));
        },
        true, modifiedStep);
    in->tableTask.start(
        [&o, tableName, table = std::move(table), census, handOver]() mutable {
          bool outOfMemory = false;
          TextRead text = readTableText(o.fs, tableName, &outOfMemory);
          return parseTable(std::move(table), std::move(text), outOfMemory, census, handOver);
        },
        true, tableStep);
    if (!o.checkOnly) {
      in->xprTask.start([&run, stop] { return readXprAhead(run, stop); }, true, xprStep);
    }
    if (catStage) startCatAhead();
  }
  DrawingRead original;
  TextRead originalText;
  if (o.anySize) {
    original = streamDrawing(o, m->original.get());
  } else {
    originalText = readText(o.fs, m->original->fileName());
    original.read = originalText.read;
    original.systemError = originalText.systemError;
  }
  if (!early && original.read) {
    TextRead modifiedText;
    TextRead tableText;
    bool tableOutOfMemory = false;
    DrawingRead streamed;
    if (o.anySize) {
      streamed = streamDrawing(o, modified);
    } else {
      modifiedText = readText(o.fs, modified->fileName());
    }
    if (o.anySize ? streamed.read : modifiedText.read) {
      tableText = readTableText(o.fs, tableName, &tableOutOfMemory);
    }
    // The texts are in: from here on the CAT image's read ahead is the only
    // file work until the lock (runSteps).
    const size_t drawings = originalText.text.size() + modifiedText.text.size();
    const size_t modifiedBytes = modifiedText.text.size();
    const size_t tableBytes = tableText.text.size();
    in->modifiedTask.start(
        [&o, modified, streamed, text = std::move(modifiedText)]() mutable {
          return o.anySize ? streamed : parseDrawing(modified, std::move(text));
        },
        in->beside && modifiedBytes >= o.sideTextBytes, modifiedStep);
    in->tableTask.start(
        [table = std::move(table), text = std::move(tableText), tableOutOfMemory, census,
         handOver]() mutable {
          return parseTable(std::move(table), std::move(text), tableOutOfMemory, census, handOver);
        },
        in->beside && tableBytes >= o.sideTextBytes, tableStep);
    if (catStage && in->beside && drawings >= o.sideTextBytes) startCatAhead();
  }

  const int rc = !original.read ? DxfVertexList::DXF_CANNOT_OPEN
                 : o.anySize    ? original.result
                                : m->original->parseText(std::move(originalText.text));
  if (rc < 0) {
    // The modified drawing is left as if it had never been read.
    in->modifiedTask.abandon();
    m->droppedModified.clear();
    m->partialModified = PartialNumbers();
    m->modified.reset(new (std::nothrow)
                          DxfVertexList(run.names.mod, o.tolerance, o.entitiesOnly, o.anySize));
    return ioFailure(ExitCode::DXF_READ, rc, original.read ? 0 : original.systemError);
  }
  matchAhead(run, *m->original, in);
  const DrawingRead read = in->modifiedTask.wait();
  Failure f;
  if (!read.read) {
    f = ioFailure(ExitCode::DXF_READ, DxfVertexList::DXF_CANNOT_OPEN, read.systemError);
  } else {
    if (read.result >= 0) return Failure();
    f = failure(ExitCode::DXF_READ, read.result);
  }
  f.modifiedFailed = true;
  return f;
}
