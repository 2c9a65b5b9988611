// What the run reads ahead of its steps, beside them: the drawings' and the
// table's texts and parses, and the images, read and the CAT image patched
// and its replacement written while the XPR stage runs.
#ifndef VXMEND_APP_READ_AHEAD_H_
#define VXMEND_APP_READ_AHEAD_H_

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/model.h"
#include "app/exit.h"
#include "app/plan.h"
#include "app/side_task.h"
#include "image/cat_file.h"
#include "image/patch/read_census.h"
#include "image/xpr_file.h"
#include "modelinfo/model_info_table.h"

// A text file read whole, and why not when it could not be.
struct TextRead {
  std::string text;
  bool read = false;
  int systemError = 0;  // taken right after the read that failed
};

// The CAT image's patch made ahead, during the XPR stage.
struct PatchedAhead {
  bool patched = false;
  std::vector<uint64_t> hits;  // per job of the plan
};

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
  std::unique_ptr<CatFile> cat;  // read ahead, and how its load() ended; null when not read
  bool catAhead = false;         // its read was started
  int catResult = 0;
  bool catOutOfMemory = false;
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
  SideTask<> modifiedTask, tableTask;
  // A writing run reads the XPR image ahead too; its stage takes it up
  // where it is still as it was read. Null when not read, or when its read
  // failed or ran out of memory.
  SideTask<std::unique_ptr<XprFile>> xprTask;
  SideTask<> catTask;
  // A writing run patches the CAT image read ahead during the XPR stage:
  // waits for catTask itself, the last to be joined.
  SideTask<PatchedAhead> patchTask;
  // The CAT image's replacement, written while the XPR image's is, once
  // patched ahead: takes the patch's result over from patchTask, and is
  // joined before it.
  SideTask<PatchedAhead> saveTask;

  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  // A run that ended before its stages took the images up (a drawing or
  // the table failed) does not wait for the rest of their reads.
  ~Inputs() { stop = true; }
};

// The last resort of the CAT stage's work done ahead.
LastResort catStageLastResort(const Run& run);

// Reads the three texts and parses the drawings, the table beside them, and
// starts the images' reads ahead; a drawing that fails ends the step.
Failure readDrawings(const Run& run, Model* m, Inputs* in);

// Patches the CAT image read ahead, once it is in, beside the XPR stage; the
// CAT stage takes the result only if the image is still as it was read.
PatchedAhead patchAhead(const ImagePlan& plan, Inputs* in);

// Writes the replacement of the CAT image patched ahead beside it, for its
// stage's save to put in its place if the image is still as it was read.
// The patch's result goes on to the CAT stage through it.
PatchedAhead prepareCatAhead(Inputs* in);

#endif  // VXMEND_APP_READ_AHEAD_H_
