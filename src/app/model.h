// What -d draws its lines from, kept as the run goes: the drawings and the
// table, and what the writing stages did.
#ifndef VXMEND_APP_MODEL_H_
#define VXMEND_APP_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/plan.h"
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

#endif  // VXMEND_APP_MODEL_H_
