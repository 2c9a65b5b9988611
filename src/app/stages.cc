#include "app/stages.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/check_report.h"
#include "image/cat_file.h"
#include "image/xpr_file.h"

namespace {

// Whether a write failed for want of room on its disk.
bool outOfRoom(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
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

}  // namespace

// Vertex k of the original moved to vertex k of the modified drawing: the
// counts must agree.
Failure compareCounts(const Run& run, const Model& m) {
  if (m.original->count() != m.modified->count()) {
    Failure f = failure(ExitCode::DXF_COUNT);
    f.originalCount = m.original->count();
    f.modifiedCount = m.modified->count();
    return f;
  }
  if (run.options.checkOnly) run.out.put("Both DXF files are probably correct.\n");
  return Failure();
}

// The table parsed beside the drawings, taken in its turn.
Failure readTable(Inputs* in, Model* m) {
  TableRead t = in->tableTask.wait();
  if (t.outOfMemory) throw std::bad_alloc();
  m->table = std::move(t.table);
  if (!m->table) return failure(ExitCode::INFO_READ, ModelInfoTable::INFO_CANNOT_OPEN);
  if (!t.read)
    return ioFailure(ExitCode::INFO_READ, ModelInfoTable::INFO_CANNOT_OPEN, t.systemError);
  return t.result < 0 ? failure(ExitCode::INFO_READ, t.result) : Failure();
}

// Every original vertex must have a record.
Failure matchRecords(const Run& run, Model* m, Inputs* in) {
  // -d names them, -p draws them.
  const bool kept = run.options.describe || run.options.picture;
  std::vector<int>* unmatched = kept ? &m->unmatched : nullptr;
  int rc;
  if (in->matchedAhead) {
    rc = in->matchAheadResult;
    if (unmatched) unmatched->swap(in->unmatchedAhead);
  } else {
    rc = m->table->matchVertices(*m->original, unmatched);
  }
  if (rc != 0) return failure(ExitCode::NOT_FOUND);
  if (run.options.checkOnly) {
    run.out.put("All vertexes were found in model information file.\n");
  }
  return Failure();
}

void printLists(const Run& run, const Model& m) {
  // A listing writes to the stream itself: a write it failed is taken
  // after it, before any other call.
  m.original->printList(run.out.stream());
  run.out.took();
  m.modified->printList(run.out.stream());
  run.out.took();
  m.table->printList(run.out.stream());
  run.out.took();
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
  if (locked.result == IoResult::LOCKED) {
    Failure f = failure(ExitCode::XPR_WRITE, SaveResult::CANNOT_WRITE);
    f.lockHeld = true;
    return f;
  }
  if (locked.result == IoResult::WRITE_FAILED) {
    // The lock call itself failed, not for want of locks: nothing is written.
    return ioFailure(ExitCode::XPR_WRITE, SaveResult::CANNOT_WRITE, locked);
  }
  if (locked.result == IoResult::UNLOCKABLE) {
    facts->unlocked = true;
    facts->lockError = locked.error;
  }
  if (locked.ok()) {
    facts->leftAlone.clear();
    removeStaleTemporaries(o.fs, xprName, &facts->leftAlone);
    removeStaleTemporaries(o.fs, run.names.base + ".cat", &facts->leftAlone);
  }
  return Failure();
}

// Rewrites the XPR image with the modified vertices at the matched records'
// offsets; a record past the image's end is named and skipped. With -d,
// what changed is kept in *facts; a backup the save made always is.
Failure xprStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, FileLock* lock,
                 Inputs* in, StageFacts* facts) {
  // Read before the lock was held, the image counts only as it still is.
  std::unique_ptr<XprFile> xpr = in->xprTask.wait();
  bool loaded = xpr && !xpr->changedSinceLoad();
  if (!loaded) xpr.reset(new (std::nothrow) XprFile(run.names.base, run.options.fs));
  if (!xpr) return failure(ExitCode::XPR_READ, LoadResult::NO_MEMORY);
  for (;;) {
    const LoadResult rc = loaded ? LoadResult::OK : xpr->load();
    loaded = false;
    if (rc != LoadResult::OK) return imageFailure(ExitCode::XPR_READ, rc, *xpr);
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
  // The CAT image's replacement is written meanwhile, once the lock is the
  // run's for good: the temporaries of its name are then this run's alone.
  const RunOptions& o = run.options;
  const bool catBeside = o.modifyCat && in->catTask && in->beside;
  if (catBeside) saveCatAhead(run, in);
  const bool held = lock->held();
  SaveResult rc = xpr->save(lock);
  if (rc == SaveResult::FAILED && catBeside && outOfRoom(xpr->status().error) &&
      lock->held() == held) {
    // The room the XPR image's replacement needed may be the CAT image's:
    // that goes, and the save is made again, as it would have been made
    // before the CAT image's was written. A failed save left the image as
    // it was, and the lock too unless its rename failed: without the lock
    // the run saves nothing more. What the CAT image's patch ahead threw
    // is still its stage's to throw.
    in->catTask->join();
    if (CatAhead* ahead = in->catTask->ready(); ahead && ahead->cat) ahead->cat->dropPreparedSave();
    settleFreedRoom(run.options.fs, xpr->fileName());
    rc = xpr->save(lock);
  }
  if (!xpr->backupName().empty()) facts->backups.push_back(xpr->takeBackupName());
  if (rc != SaveResult::OK) return imageFailure(ExitCode::XPR_WRITE, rc, *xpr);
  doneWith(run, &xpr);
  facts->xprWritten = true;
  return Failure();
}

// Rewrites every occurrence of the matched records' patterns. In check mode
// the rewrites stay in memory and each record's count is reported; else
// the image is saved, its backup kept in *facts.
Failure catStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, Inputs* in,
                 StageFacts* facts) {
  const bool checkOnly = run.options.checkOnly;
  // The image read ahead comes through the last of its tasks: its read,
  // its patch or its save written ahead.
  CatAhead ahead = in->catTask ? in->catTask->wait() : CatAhead();
  if (ahead.outOfMemory && checkOnly) throw std::bad_alloc();
  std::unique_ptr<CatFile> cat = std::move(ahead.cat);
  LoadResult loaded = ahead.result;
  // Read before the lock was held, the image counts only as it still is:
  // another run may have rewritten it meanwhile. A check run takes no lock,
  // and its read ahead is the stage's own, failed or not.
  if (cat && !checkOnly && (loaded != LoadResult::OK || cat->changedSinceLoad())) cat.reset();
  bool patched = cat && ahead.patched;
  if (!cat) {
    cat.reset(new (std::nothrow) CatFile(run.names.base, run.options.fs));
    if (!cat) return failure(ExitCode::CAT_READ, LoadResult::NO_MEMORY);
    loaded = cat->load();
    patched = false;
  }
  if (loaded != LoadResult::OK) return imageFailure(ExitCode::CAT_READ, loaded, *cat);
  // A writing run's image may have been read again since the census.
  PatternCensus* census = checkOnly && ahead.censusTaken ? &ahead.census : nullptr;
  std::vector<uint64_t> hits =
      patched ? std::move(ahead.hits) : cat->applyJobs(plan.catJobs, census);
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
  const SaveResult saved = cat->save();
  if (!cat->backupName().empty()) facts->backups.push_back(cat->takeBackupName());
  if (saved != SaveResult::OK) return imageFailure(ExitCode::CAT_WRITE, saved, *cat);
  doneWith(run, &cat);
  return Failure();
}
