// The views of the picture of an edit and the one scale they share: where
// a vertex lands in each view's square, and the scale bar's round length.
#ifndef VXMEND_APP_EDIT_PICTURE_SCALE_H_
#define VXMEND_APP_EDIT_PICTURE_SCALE_H_

#include <string>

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

#endif  // VXMEND_APP_EDIT_PICTURE_SCALE_H_
