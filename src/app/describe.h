// What a run knows about how it ended, and the lines -d adds from it: after
// a failure, what is known of its cause; after a run that ended 0, what the
// run changed.
#ifndef VXMEND_APP_DESCRIBE_H_
#define VXMEND_APP_DESCRIBE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/plan.h"
#include "app/run.h"
#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

// Exit codes of the whole run. There is no code 8.
enum ExitCode {
  EXIT_USAGE = -1,
  EXIT_OK = 0,
  EXIT_PATH = 1,
  EXIT_DXF_READ = 2,
  EXIT_DXF_COUNT = 3,
  EXIT_INFO_READ = 4,
  EXIT_NOT_FOUND = 5,
  EXIT_XPR_READ = 6,
  EXIT_XPR_WRITE = 7,
  EXIT_OUTPUT = 8,  // the run did what it was asked, but its report was lost
  EXIT_CAT_READ = 9,
  EXIT_CAT_WRITE = 10,
};

// How a run ended, with what is known of the cause, for the one place that
// prints it (endRun). A step that fails returns one; EXIT_OK means the run
// goes on. Fields a message does not print are kept for -d.
struct Failure {
  int exitCode = EXIT_OK;
  int code = 0;                 // the result code of the reader or image that failed
  int originalCount = 0;        // EXIT_DXF_COUNT: the vertices of the original drawing
  int modifiedCount = 0;        // EXIT_DXF_COUNT: and of the modified one
  bool modifiedFailed = false;  // EXIT_DXF_READ: the modified drawing, not the original
  int systemError = 0;          // the system's reason when a file could not be read or written
  std::string errorFile;        // the file that reason is about, where not the one failing
  bool outOfMemory = false;     // the stage's allocation failed
  bool lockHeld = false;        // EXIT_XPR_WRITE: another run kept the image's lock

  bool failed() const { return exitCode != EXIT_OK; }
};

// The drawings and the table, owned in the order built, so that every
// return releases them in reverse. With -d the points each drawing dropped
// and the vertices without a record are kept too.
struct Model {
  std::unique_ptr<DxfVertexList> original;
  std::unique_ptr<DxfVertexList> modified;
  std::unique_ptr<ModelInfoTable> table;
  std::vector<DroppedPoint> droppedOriginal;
  std::vector<DroppedPoint> droppedModified;
  std::vector<int> unmatched;
};

// What the writing stages did, kept with -d only.
struct StageFacts {
  bool planned = false;  // the run got as far as planning the writes
  ImagePlan plan;
  bool xprWritten = false;
  uint64_t xprSkipped = 0;
  uint64_t xprBytesChanged = 0;
  bool catPatched = false;
  std::vector<uint64_t> catHits;     // per entry of the plan
  std::vector<std::string> backups;  // the .bak files the saves made (-b), in order
  bool unlocked = false;             // the file system refused the model's lock
  int lockError = 0;                 // and why
};

// The bytes of an image that a list of writes may change, taken before the
// writes so that afterwards the bytes that really changed can be counted.
class ByteSnapshot {
 public:
  ByteSnapshot(const uint8_t* data, uint64_t size, const std::vector<XprWrite>& writes);
  uint64_t changedBytes(const uint8_t* data) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;  // [begin, end), apart and in order
  std::vector<uint8_t> bytes_;
};

// Writes to err, after the failure's message, what is known of its cause.
void describeFailure(FILE* err, const RunOptions& options, const RunNames& names, const Model& m,
                     const StageFacts& facts, const Failure& f);

// Writes to out, after everything else, what a run that ended 0 changed (in
// check mode, would change).
void describeChanges(FILE* out, const RunOptions& options, const RunNames& names, const Model& m,
                     const StageFacts& facts);

#endif  // VXMEND_APP_DESCRIBE_H_
