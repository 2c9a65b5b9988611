/*
 * Copies the byte ranges that writes may touch into one packed buffer, then later walks the same
 * ranges in the same order to count differences.
 */
#include "app/byte_snapshot.h"

#include <algorithm>

ByteSnapshot::ByteSnapshot(const uint8_t* data, uint64_t size,
                           const std::vector<XprWrite>& writes) {
  // The writes that fit, merged where they overlap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const XprWrite& w : writes) {
    // Testing the offset first keeps the unsigned subtraction from wrapping.
    if (w.offset > size || size - w.offset < uint64_t(IMAGE_VERTEX_SIZE)) continue;
    spans.push_back({w.offset, w.offset + IMAGE_VERTEX_SIZE});
  }
  std::sort(spans.begin(), spans.end());
  for (const auto& s : spans) {
    // Sorted by start, a span can only meet the last one kept: 12-byte writes at 0 and 8 become
    // [0, 20), so shared bytes count once.
    if (!spans_.empty() && s.first <= spans_.back().second) {
      spans_.back().second = std::max(spans_.back().second, s.second);
    } else {
      spans_.push_back(s);
    }
  }
  for (const auto& s : spans_) bytes_.insert(bytes_.end(), data + s.first, data + s.second);
}

uint64_t ByteSnapshot::changedBytes(const uint8_t* data) const {
  uint64_t changed = 0;
  size_t at = 0;
  for (const auto& s : spans_) {
    // The index into the saved bytes runs on across spans, matching the order they were packed in.
    for (uint64_t p = s.first; p < s.second; ++p) changed += data[p] != bytes_[at++];
  }
  return changed;
}
