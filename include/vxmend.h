// Types and constants shared by every part of vxmend.
#ifndef VXMEND_VXMEND_H_
#define VXMEND_VXMEND_H_

// One vertex, in the scaled unit (drawing unit x DXF_SCALE).
struct Vertex3 {
  double x;
  double y;
  double z;
};

// Drawing unit to scaled unit: the unit of the vertex lists, the model
// information file and every listing.
constexpr double DXF_SCALE = 0.001;

// Scaled unit to image unit: what the images store, as single-precision values.
constexpr double IMAGE_SCALE = 0.01;

// Fixed capacity of a vertex list and of the model information table. A reader
// fails when its count reaches this value, so MAX_ENTRIES - 1 entries are usable.
constexpr int MAX_ENTRIES = 4096;

#endif  // VXMEND_VXMEND_H_
