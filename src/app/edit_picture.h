// -p: a picture of the edit, NAME_edit.svg. Three orthographic views of the
// original drawing's vertices at one scale: the unmoved ones as small
// marks, the moved ones as arrows to their modified position, and the
// ones no record matched on top in a colour of their own.
#ifndef VXMEND_APP_EDIT_PICTURE_H_
#define VXMEND_APP_EDIT_PICTURE_H_

#include <functional>
#include <memory>
#include <string>

#include "app/edit_picture_sample.h"
#include "app/edit_picture_scale.h"
#include "app/side_task.h"
#include "io/file_io.h"
#include "vxmend.h"

// The picture as a standalone SVG document: no script, nothing fetched.
// Each drawn vertex is one element of class still, moved or unmatched in
// each view, with a <title> naming its index and coordinates.
std::string drawEditPicture(const EditPictureInput& input, EditPictureCounts* counts = nullptr);

// The picture's file name for NAME.
inline std::string pictureFileName(const std::string& name) { return name + "_edit.svg"; }

// Writes the picture to fileName, which holds either its old content or
// the new one at every moment: an existing file is replaced as the images
// are (a temporary beside it, flushed, renamed over it; no backup), and a
// new one is written without a name and named once complete, where the
// system has unnamed files, else made empty and then replaced. A new file
// gets the read and write bits of accessOf (the drawing it shows), or
// 0644 where they cannot be read. Its content is flushed before it takes
// the name, but not the name itself: a power loss may leave the old
// picture, which the next run draws anew, and the run does not wait for a
// journal's commit at its end. Returns IoResult::OK, or the failure with
// the system's reason; nothing is left beside it either way.
IoStatus writeEditPicture(FileSystem* fs, const std::string& fileName, const std::string& text,
                          const std::string& accessOf);

// writeEditPicture for a picture written while it is drawn: begin() makes
// the file's replacement, or the new file without a name, before the
// picture is there; add() writes each piece as it is drawn and sends it on
// its way to the disk; finish() ends as writeEditPicture would. Where the
// file could not be begun so (no unnamed files) the pieces are kept and
// written whole at the end; where it came or went meanwhile, finish() asks
// whole for the text again (the pieces, in order) and writes it whole. Held
// until finish(), what was made is removed at its end.
class EditPictureFile {
 public:
  EditPictureFile();
  ~EditPictureFile();
  EditPictureFile(const EditPictureFile&) = delete;
  EditPictureFile& operator=(const EditPictureFile&) = delete;

  void begin(FileSystem* fs, const std::string& fileName, const std::string& accessOf);
  void add(const char* data, size_t size);
  IoStatus finish(const std::function<std::string()>& whole);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Run;
struct Model;

// -p, once the drawings and the table are read and the vertices matched,
// however the match ended: draws the model and writes NAME_edit.svg,
// beside the run's stages where asked (the picture is not part of the
// model: the stages go on meanwhile).
class EditPictureTask {
 public:
  // What the run holds must stay as it is until finish(): the stages only
  // read the drawings, the table's count and the unmatched vertices.
  void start(const Run& run, const Model& m, bool beside);
  // Waits for the picture; where it could not be written, says so in one
  // line on the run's error stream. Returns whether it was written (true
  // when none was started).
  bool finish(const Run& run);

 private:
  SideTask<> task_;
  bool started_ = false;
  IoStatus status_;
};

#endif  // VXMEND_APP_EDIT_PICTURE_H_
