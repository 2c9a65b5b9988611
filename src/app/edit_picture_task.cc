// -p's task beside the run: draws the model once it is matched and writes
// the picture, and says at the end where it could not be written.
#include "app/edit_picture.h"

#include <cerrno>
#include <new>

#include "app/model.h"
#include "app/exit.h"

void EditPictureTask::start(const Run& run, const Model& m, bool beside) {
  started_ = true;
  task_.start(
      [this, &run, &m, beside] {
        try {
          EditPictureInput in;
          in.name = run.names.name;
          in.count = m.original->count();
          const DxfVertexList& original = *m.original;
          const DxfVertexList& modified = *m.modified;
          in.original = [&original](int k) -> const Vertex3& { return original.vertex(k); };
          in.modified = [&modified](int k) -> const Vertex3& { return modified.vertex(k); };
          in.unmatched = &m.unmatched;
          in.records = m.table->count();
          in.tolerance = run.options.tolerance;
          in.beside = beside;
          status_ = writeEditPicture(run.options.fs, pictureFileName(run.names.name),
                                     drawEditPicture(in), run.names.mod + ".dxf");
        } catch (const std::bad_alloc&) {
          status_.result = IO_NO_MEMORY;
          status_.error = ENOMEM;
        }
      },
      beside);
}

bool EditPictureTask::finish(const Run& run) {
  if (!started_) return true;
  task_.wait();
  started_ = false;
  if (status_.ok()) return true;
  printPictureFailure(run.err, pictureFileName(run.names.name), status_.error);
  return false;
}
