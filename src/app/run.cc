#include "app/run.h"

#include <new>

#include "app/describe.h"
#include "app/edit_picture.h"
#include "app/exit.h"
#include "app/memory_reserve.h"
#include "app/plan.h"
#include "app/read_ahead.h"
#include "app/stages.h"
#include "io/file_io.h"
#include "platform/process.h"

namespace {

// The run, step by step; the first step that fails ends it. Check mode
// never loads the XPR image and reports on the CAT image; otherwise the XPR
// image is rewritten and then, with -c, the CAT image. The CAT image may
// have been read ahead, while the drawings were parsed.
Failure runSteps(const Run& run, Model* model, StageFacts* facts, EditPictureTask* picture) {
  const RunOptions& o = run.options;
  Model& m = *model;
  Failure f;
  const int noDxfMemory = DxfVertexList::DXF_NO_MEMORY;
  const int noInfoMemory = ModelInfoTable::INFO_CANNOT_OPEN;
  const LoadResult noImageMemory = LoadResult::NO_MEMORY;
  // The plan outlives the tasks beside the run, which are joined as their
  // inputs go: the CAT image's patch ahead reads it to the end, however the
  // run ends.
  ImagePlan plan;
  Inputs in;
  if ((f = guardStep(
           run, [&] { return readDrawings(run, &m, &in); }, ExitCode::DXF_READ, noDxfMemory))
          .failed()) {
    return f;
  }
  if ((f = compareCounts(run, m)).failed()) return f;
  if ((f = guardStep(
           run, [&] { return readTable(&in, &m); }, ExitCode::INFO_READ, noInfoMemory))
          .failed()) {
    return f;
  }
  f = guardStep(
      run, [&] { return matchRecords(run, &m, &in); }, ExitCode::INFO_READ, noInfoMemory);
  // -p draws the match however it ended, if it ended, beside the stages.
  if (o.picture && !f.outOfMemory) picture->start(run, m, in.beside);
  if (f.failed()) return f;
  if (o.anySize) releaseFreedMemory();
  if (o.listVertices) printLists(run, m);
  // The plan is the first thing the image stages hold.
  f = guardStep(
      run,
      [&] {
        plan = planWrites(*m.table, *m.modified);
        if (o.describe) {
          facts->planned = true;
          facts->plan = plan;
        }
        return Failure();
      },
      o.checkOnly ? ExitCode::CAT_READ : ExitCode::XPR_READ, noImageMemory);
  if (f.failed()) return f;
  // The writes planned, only -d and -p look at the drawings again: a large
  // model's lists give the images' stages their room.
  if (!o.describe && !o.picture) {
    m.original.reset();
    m.modified.reset();
  }
  FileLock lock(o.fs);
  if (!o.checkOnly) {
    // The CAT image read ahead goes on through the lock and the XPR stage.
    if (o.modifyCat) patchCatAhead(run, plan, &in);
    f = guardStep(
        run, [&] { return lockModel(run, &lock, facts); }, ExitCode::XPR_READ, noImageMemory);
    if (f.failed()) return f;
    f = guardStep(
        run, [&] { return xprStage(run, *m.table, plan, &lock, &in, facts); }, ExitCode::XPR_READ,
        noImageMemory);
    if (f.failed()) return f;
  }
  if (o.checkOnly || o.modifyCat) {
    return guardStep(
        run, [&] { return catStage(run, *m.table, plan, &in, facts); }, ExitCode::CAT_READ,
        noImageMemory);
  }
  return Failure();
}

}  // namespace

int runVxmend(int argc, char** argv, FILE* out, FILE* err, const RunOptions& defaults) {
  RunOptions options = defaults;
  RunNames names;
  TextOutput output(out);
  const Run run{options, names, output, err};
  Model model;
  StageFacts facts;
  Failure f;
  switch (parseCommandLine(argc, argv, &options, &names, err)) {
    case COMMAND_HELP: output.put(helpText()); break;
    case COMMAND_VERSION: output.put(versionText()); break;
    case COMMAND_USAGE: f = failure(ExitCode::USAGE); break;
    case COMMAND_REFUSED: return static_cast<int>(ExitCode::USAGE);  // the command line said why
    case COMMAND_PATH: f = failure(ExitCode::PATH); break;
    case COMMAND_RUN: {
      // A check run, or a run on a model of any size: there the drawings'
      // and the table's scratch, in blocks of a mapping of their own, goes
      // back to the system as it is freed, rather than staying in the heap
      // beside the images. A plain writing run gains nothing by it, and
      // the memory the heap keeps would take one on a large CAT image over
      // its share.
      if (options.endsProcess && (options.checkOnly || options.anySize)) adviseAllocator();
      EditPictureTask picture;
      f = guardStep(
          run, [&] { return runSteps(run, &model, &facts, &picture); }, ExitCode::DXF_READ,
          DxfVertexList::DXF_NO_MEMORY);
      if (!picture.finish(run)) f.pictureLost = true;
      break;
    }
  }
  return static_cast<int>(endRun(run, model, facts, f));
}
