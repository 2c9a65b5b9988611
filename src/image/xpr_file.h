// The XPR image: each vertex is written at the byte offset it is given.
#ifndef VXMEND_IMAGE_XPR_FILE_H_
#define VXMEND_IMAGE_XPR_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/binary_file.h"

// One stored vertex to write, at a byte offset of the image.
struct XprWrite {
  uint64_t offset;
  uint8_t bytes[IMAGE_VERTEX_SIZE];
};

class XprFile : public BinaryFile {
 public:
  // The image is baseName + ".xpr".
  explicit XprFile(const std::string& baseName, FileSystem* fs = nullptr);

  // Makes the writes in order (a later write's bytes stand where they
  // overlap). A write whose bytes would reach past the end of the image is
  // skipped; returns the indices of the skipped writes.
  std::vector<size_t> applyWrites(const std::vector<XprWrite>& writes);
};

#endif  // VXMEND_IMAGE_XPR_FILE_H_
