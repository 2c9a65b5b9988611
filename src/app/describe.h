// The lines -d adds: after a failure, what is known of its cause; after a
// run that ended 0, what the run changed. The facts they are drawn from are
// kept here, as the run gathers them.
#ifndef VXMEND_APP_DESCRIBE_H_
#define VXMEND_APP_DESCRIBE_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/exit.h"
#include "app/plan.h"
#include "app/run.h"
#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

// The drawings and the table, owned in the order built, so that every
// return releases them in reverse. With -d the points each drawing dropped,
// its coordinates read only in part and the vertices without a record are
// kept too.
struct Model {
  std::unique_ptr<DxfVertexList> original;
  std::unique_ptr<DxfVertexList> modified;
  std::unique_ptr<ModelInfoTable> table;
  std::vector<DroppedPoint> droppedOriginal;
  std::vector<DroppedPoint> droppedModified;
  PartialNumbers partialOriginal;
  PartialNumbers partialModified;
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
  // Entries beside the images with a temporary's name that are no file a
  // save makes (a folder, a link): the clean-up left them as they were.
  std::vector<std::string> leftAlone;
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

// The system's reason for a failed open, read or write (an errno value or
// one of the file layer's own), in the same words on every system.
std::string reasonOf(int error);

// Writes to err, after the failure's message, what is known of its cause,
// then the numbers read only in part.
void describeFailure(FILE* err, const RunOptions& options, const RunNames& names, const Model& m,
                     const StageFacts& facts, const Failure& f);

// Writes to out, after everything else, what a run that ended 0 changed (in
// check mode, would change), then the numbers read only in part.
void describeChanges(FILE* out, const RunOptions& options, const RunNames& names, const Model& m,
                     const StageFacts& facts);

#endif  // VXMEND_APP_DESCRIBE_H_
