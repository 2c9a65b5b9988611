// -p: a picture of the edit, NAME_edit.svg. Three orthographic views of the
// original drawing's vertices at one scale: the unmoved ones as small
// marks, the moved ones as arrows to their modified position, and the
// ones no record matched on top in a colour of their own.
#ifndef VXMEND_APP_EDIT_PICTURE_H_
#define VXMEND_APP_EDIT_PICTURE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/side_task.h"
#include "io/file_io.h"
#include "vxmend.h"

// The three views: top (x right, y up), front (x right, z up) and side
// (y right, z up).
enum PictureView { VIEW_TOP, VIEW_FRONT, VIEW_SIDE };
constexpr int VIEW_COUNT = 3;

// A place in a view's square, in pixels from its top left corner.
struct PicturePoint {
  double u;
  double v;
};

// The scale bar: a round length in drawing units and how long it is drawn.
struct ScaleBar {
  bool shown = false;  // false when every point is at one place (or there is none)
  double pixels = 0;
  std::string label;  // the length in drawing units, "5", "0.02", "2e+40"
};

// One scale for the three views, fitted to every point included: the
// largest extent on any axis fills a view's square, and each view is
// centred in it. Works on halves of the coordinates, so that extents of
// any finite size (1e308 to -1e308, or a few units of the last place)
// neither overflow nor divide by zero; where all points are at one place,
// they are drawn in the middle.
class PictureScale {
 public:
  // side: the square's side in pixels, the points kept pad pixels from its edges.
  PictureScale(double side, double pad) : side_(side), pad_(pad) {}

  // Only finite coordinates may be included.
  void include(const Vertex3& p);
  PicturePoint place(PictureView view, const Vertex3& p) const;
  ScaleBar bar() const;

 private:
  double halfExtent(int axis) const { return any_ ? hi_[axis] / 2 - lo_[axis] / 2 : 0; }
  double largestHalfExtent() const;
  // Works out, once all points are in, where each axis starts and how far
  // a half unit goes on it.
  void fit() const;
  double along(int axis, double c, bool upward) const;

  double side_;
  double pad_;
  bool any_ = false;
  double lo_[3] = {0, 0, 0};
  double hi_[3] = {0, 0, 0};
  mutable bool fitted_ = false;
  mutable double start_[3] = {0, 0, 0};  // pixels
  mutable double end_[3] = {0, 0, 0};
  mutable double perHalf_ = 0;  // pixels per half scaled unit; 0: all at one place
};

// The most vertices of each kind a view draws: more would make the file
// too large for a browser to open quickly.
constexpr int64_t MOST_DRAWN = 20000;

// Whether entry j of n is drawn when at most `most` of them are: every one
// up to that, else an even sample of exactly `most`, the same on every run.
bool drawnInSample(int64_t j, int64_t n, int64_t most);

// What the picture is drawn from. Vertex k of the original moved to vertex
// k of the modified drawing; unmatched holds, in ascending order, the
// original vertices no record matched.
struct EditPictureInput {
  std::string name;  // NAME, for the title
  int count = 0;
  std::function<const Vertex3&(int)> original;
  std::function<const Vertex3&(int)> modified;
  const std::vector<int>* unmatched = nullptr;
  int records = 0;
  double tolerance = 0;
};

// What a picture holds, by kind: the counts its legend gives.
struct EditPictureCounts {
  int64_t still = 0, moved = 0, unmatched = 0;                 // vertices of each kind
  int64_t stillDrawn = 0, movedDrawn = 0, unmatchedDrawn = 0;  // drawn in each view
  int64_t unmatchedMoved = 0;                                  // unmatched ones that moved too
  int64_t leftOut = 0;  // with a coordinate that is not a finite number
};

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
// 0644 where they cannot be read. Returns IO_OK, or the failure with the
// system's reason; nothing is left beside it either way.
IoStatus writeEditPicture(FileSystem* fs, const std::string& fileName, const std::string& text,
                          const std::string& accessOf);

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
