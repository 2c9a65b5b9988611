// A job done the plain way, position by position: for a job that rewrites
// a large part of the image, cheaper than visiting its candidates.
#ifndef VXMEND_IMAGE_PATCH_DENSE_REWRITE_H_
#define VXMEND_IMAGE_PATCH_DENSE_REWRITE_H_

#include <cstdint>

#include "image/patch/patch.h"

// Replaces the job's pattern at every position from 0 on where the image
// holds it, the scan going on at the next byte after each; returns their
// number. Where rewrites follow one another a step of 12 bytes or less
// apart, the image goes on repeating that step, and the whole stretch is
// rewritten at once.
uint64_t patchByScanning(uint8_t* data, uint64_t size, const PatchJob& job);

#endif  // VXMEND_IMAGE_PATCH_DENSE_REWRITE_H_
