// The bytes of an image that a list of writes may change, taken before the
// writes so that afterwards -d can count the bytes that really changed.
#ifndef VXMEND_APP_BYTE_SNAPSHOT_H_
#define VXMEND_APP_BYTE_SNAPSHOT_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "app/plan.h"

class ByteSnapshot {
 public:
  ByteSnapshot(const uint8_t* data, uint64_t size, const std::vector<XprWrite>& writes);
  uint64_t changedBytes(const uint8_t* data) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;  // [begin, end), apart and in order
  std::vector<uint8_t> bytes_;
};

#endif  // VXMEND_APP_BYTE_SNAPSHOT_H_
