// The picture's one scale for its three views, fitted to the vertices
// drawn, and its scale bar.
#include "app/edit_picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void PictureScale::include(const Vertex3& p) {
  const double c[3] = {p.x, p.y, p.z};
  fitted_ = false;
  for (int a = 0; a < 3; ++a) {
    if (!any_ || c[a] < lo_[a]) lo_[a] = c[a];
    if (!any_ || c[a] > hi_[a]) hi_[a] = c[a];
  }
  any_ = true;
}

double PictureScale::largestHalfExtent() const {
  return std::max(halfExtent(0), std::max(halfExtent(1), halfExtent(2)));
}

// The largest half extent spans the room within the pads; each axis's own
// is centred in it.
void PictureScale::fit() const {
  const double largest = largestHalfExtent();
  const double room = side_ - 2 * pad_;
  // An extent so small that the room over it overflows counts as none.
  perHalf_ = largest > 0 && std::isfinite(room / largest) ? room / largest : 0;
  for (int a = 0; a < 3; ++a) {
    const double share = largest > 0 ? halfExtent(a) / largest : 0;
    start_[a] = pad_ + (room - share * room) / 2;
    end_[a] = start_[a] + share * room;
  }
  fitted_ = true;
}

// Where coordinate c of the axis lands across the square.
double PictureScale::along(int axis, double c, bool upward) const {
  double at = side_ / 2;
  if (perHalf_ > 0) {
    // On halves, so that the distance from the lowest cannot overflow; a
    // tiny extent's quotient is kept within its axis's span.
    at = start_[axis] + (c / 2 - lo_[axis] / 2) * perHalf_;
    if (!(at >= start_[axis])) at = start_[axis];
    if (at > end_[axis]) at = end_[axis];
  }
  return upward ? side_ - at : at;
}

PicturePoint PictureScale::place(PictureView view, const Vertex3& p) const {
  if (!fitted_) fit();
  switch (view) {
    case VIEW_TOP: return {along(0, p.x, false), along(1, p.y, true)};
    case VIEW_FRONT: return {along(0, p.x, false), along(2, p.z, true)};
    case VIEW_SIDE: break;
  }
  return {along(1, p.y, false), along(2, p.z, true)};
}

// A round length (1, 2 or 5 times a power of ten, in drawing units) near a
// quarter of the room. Worked out on logarithms: the length itself may
// pass what a double holds.
ScaleBar PictureScale::bar() const {
  ScaleBar bar;
  if (!fitted_) fit();
  if (perHalf_ == 0) return bar;
  const double largest = largestHalfExtent();
  // The room spans 2 * largest scaled units, largest * 2 / DXF_SCALE drawing units.
  const double direct = largest * (0.5 / DXF_SCALE);
  const double quarter = std::isnormal(direct) ? std::log10(direct)
                                               : std::log10(largest) + std::log10(0.5 / DXF_SCALE);
  const double exponent = std::floor(quarter + 1e-12);
  const double mantissa = std::pow(10.0, quarter - exponent);
  // A mantissa a rounding below 5 or 2 is that number.
  const double m = mantissa * (1 + 1e-9);
  const int round = m >= 5 ? 5 : m >= 2 ? 2 : 1;
  bar.shown = true;
  bar.pixels = (side_ - 2 * pad_) / 4 * round / mantissa;
  const int e = static_cast<int>(exponent);
  char text[32];
  if (e >= -300 && e <= 300) {
    snprintf(text, sizeof text, "%g", round * std::pow(10.0, e));
  } else {
    snprintf(text, sizeof text, "%de%+d", round, e);
  }
  bar.label = text;
  return bar;
}
