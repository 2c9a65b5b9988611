#include "image/xpr_file.h"

#include <cstring>

XprFile::XprFile(const std::string& baseName, FileSystem* fs)
    : BinaryFile(baseName, ".xpr", fs) {}

std::vector<size_t> XprFile::applyWrites(const std::vector<XprWrite>& writes) {
  std::vector<size_t> skipped;
  for (size_t k = 0; k < writes.size(); ++k) {
    const XprWrite& w = writes[k];
    // Compared without a sum, so that an offset near the top cannot wrap around.
    if (w.offset > size() || size() - w.offset < uint64_t(IMAGE_VERTEX_SIZE)) {
      skipped.push_back(k);
      continue;
    }
    memcpy(data() + w.offset, w.bytes, IMAGE_VERTEX_SIZE);
  }
  return skipped;
}
