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
          // The file is made while the drawing starts, and each view goes
          // into it as it is drawn, so that little is left to reach the
          // disk once the picture is whole.
          EditPictureFile file;
          SideTask<> making;
          making.start(
              [&] {
                file.begin(run.options.fs, pictureFileName(run.names.name), run.names.mod + ".dxf");
              },
              beside);
          bool made = false;
          in.piece = [&](const char* data, size_t size) {
            if (!made) making.wait();
            made = true;
            file.add(data, size);
          };
          drawEditPicture(in);
          making.wait();
          // Drawn again only where the file came or went meanwhile.
          status_ = file.finish([&] {
            EditPictureInput whole = in;
            whole.piece = nullptr;
            return drawEditPicture(whole);
          });
        } catch (const std::bad_alloc&) {
          status_.result = IoResult::NO_MEMORY;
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
