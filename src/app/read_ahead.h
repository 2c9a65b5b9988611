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

// The modified drawing read and parsed beside the original one.
struct DrawingRead {
  bool read = false;    // its text could be read
  int systemError = 0;  // why not, when it could not be
  int result = 0;       // the parse's
};

// The table read and parsed beside the drawings.
struct TableRead {
  std::unique_ptr<ModelInfoTable> table;  // null without memory for it
  bool read = false;                      // its text could be read
  int systemError = 0;                    // why not, when it could not be
  bool outOfMemory = false;               // its text could not be held
  int result = 0;                         // the parse's
};

// The CAT image read ahead of its stage, and in a writing run patched and
// its replacement written ahead, while the XPR stage runs.
struct CatAhead {
  std::unique_ptr<CatFile> cat;  // null when its read ran out of memory
  LoadResult result = LoadResult::OK;  // how its load() ended
  bool outOfMemory = false;
  // The table's patterns counted in the image as it was read.
  bool censusTaken = false;
  PatternCensus census;
  bool patched = false;
  std::vector<uint64_t> hits;  // per job of the plan, once patched
};

// The table's patterns handed over to the CAT image's census, as the
// table's task ends however it ends: the image's read waits for them.
struct CensusHandOver {
  ReadCensus census;
  std::promise<void> counted;
  std::future<void> countedSeen = counted.get_future();
};

// What the run reads before it parses, and the tasks that read, parse or
// load beside the original drawing: the modified drawing, the table, the
// XPR image and, in a run with a CAT stage, the CAT image. Each task gives
// its outcome at its wait(); the fields are the run's own thread's, but for
// the stop and the census hand-over, which the tasks are given.
struct Inputs {
  bool beside = false;  // the process may run on more than one processor
  // The records matched to the original drawing while the modified one was
  // still parsed, for matchRecords to take in its turn.
  bool matchedAhead = false;
  int matchAheadResult = 0;
  std::vector<int> unmatchedAhead;
  // Set as the run ends: a read ahead still under way is given up. It and
  // the hand-over come before the tasks they are given, which are joined
  // before either goes.
  std::atomic<bool> stop{false};
  CensusHandOver handOver;
  SideTask<DrawingRead> modifiedTask;
  SideTask<TableRead> tableTask;
  // A writing run reads the XPR image ahead too; its stage takes it up
  // where it is still as it was read. Null when not read, or when its read
  // failed or ran out of memory.
  SideTask<std::unique_ptr<XprFile>> xprTask;
  // The last of the CAT image's tasks: its read, or its patch, which takes
  // the read up, or the save written ahead, which takes the patch up. Null
  // when the image was not read ahead.
  std::unique_ptr<SideTask<CatAhead>> catTask;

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
void patchCatAhead(const Run& run, const ImagePlan& plan, Inputs* in);

// Writes the replacement of the CAT image patched ahead beside it, for its
// stage's save to put in its place if the image is still as it was read.
void saveCatAhead(const Run& run, Inputs* in);

#endif  // VXMEND_APP_READ_AHEAD_H_
