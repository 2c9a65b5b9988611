// The run's steps after the drawings are read: the checks of the counts
// and the records, the listings, the model's lock and the two image stages.
#ifndef VXMEND_APP_STAGES_H_
#define VXMEND_APP_STAGES_H_

#include "app/byte_snapshot.h"
#include "app/model.h"
#include "app/exit.h"
#include "app/plan.h"
#include "app/read_ahead.h"
#include "io/file_io.h"
#include "modelinfo/model_info_table.h"

// Vertex k of the original moved to vertex k of the modified drawing: the
// counts must agree.
Failure compareCounts(const Run& run, const Model& m);

// The table parsed beside the drawings, taken in its turn.
Failure readTable(Inputs* in, Model* m);

// Every original vertex must have a record.
Failure matchRecords(const Run& run, Model* m, Inputs* in);

// -v: both drawings, then the table.
void printLists(const Run& run, const Model& m);

// Takes the model's lock for a writing run, and clears the temporaries
// killed runs left beside its images.
Failure lockModel(const Run& run, FileLock* lock, StageFacts* facts);

// Rewrites the XPR image with the modified vertices at the matched records'
// offsets, and saves it.
Failure xprStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, FileLock* lock,
                 Inputs* in, StageFacts* facts);

// Rewrites every occurrence of the matched records' patterns in the CAT
// image; reports them in check mode, else saves the image.
Failure catStage(const Run& run, const ModelInfoTable& table, const ImagePlan& plan, Inputs* in,
                 StageFacts* facts);

#endif  // VXMEND_APP_STAGES_H_
