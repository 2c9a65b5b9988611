// What the picture of an edit is drawn from, and which vertices it draws:
// each vertex sorted as still, moved, unmatched or left out, and the even
// sample of each kind that a view holds on a big model.
#ifndef VXMEND_APP_EDIT_PICTURE_SAMPLE_H_
#define VXMEND_APP_EDIT_PICTURE_SAMPLE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/edit_picture_scale.h"
#include "vxmend.h"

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
  bool beside = false;  // parts may be drawn on threads of their own
  // Where given, takes the text a piece at a time as it is drawn, in order
  // and on the drawing's thread, so that the file is written meanwhile;
  // the text is then not kept (drawEditPicture returns none).
  std::function<void(const char* data, size_t size)> piece;
};

// What a picture holds, by kind: the counts its legend gives.
struct EditPictureCounts {
  int64_t still = 0, moved = 0, unmatched = 0;                 // vertices of each kind
  int64_t stillDrawn = 0, movedDrawn = 0, unmatchedDrawn = 0;  // drawn in each view
  int64_t unmatchedMoved = 0;                                  // unmatched ones that moved too
  int64_t leftOut = 0;  // with a coordinate that is not a finite number
};

// What each vertex is in the picture.
enum PictureKind : uint8_t { LEFT_OUT, STILL, MOVED, UNMATCHED };

bool finite(const Vertex3& p);
inline bool same(const Vertex3& a, const Vertex3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Sorts every vertex of in by kind, counts each kind in *counts (the drawn
// ones aside) and includes the finite ones in *scale, at both positions.
std::vector<uint8_t> sortVertices(const EditPictureInput& in, PictureScale* scale,
                                  EditPictureCounts* counts);

// The vertices of one kind drawn when at most `most` of its `all` are.
std::vector<int> sampleOf(const std::vector<uint8_t>& kinds, PictureKind only, int64_t all,
                          int64_t most);

#endif  // VXMEND_APP_EDIT_PICTURE_SAMPLE_H_
