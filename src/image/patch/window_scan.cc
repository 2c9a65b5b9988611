#include "image/patch/window_scan.h"

#include "platform/large_pages.h"
#include "platform/usable_cores.h"

namespace {

const int FILTER_BITS = 20;  // at least: 64 bits for each of 4,095 patterns' four words

}  // namespace

StretchLayout StretchLayout::of(uint64_t size, const PatchOptions& options) {
  unsigned threads = options.threads();
  uint64_t bytesPerThread = options.bytesPerThread();
  if (threads == 0) threads = std::min(usableCores(), 16u);
  if (bytesPerThread == 0) bytesPerThread = 1;
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, size / bytesPerThread));
  const uint64_t windows = size >= PATTERN_SIZE ? size - PATTERN_SIZE + 1 : 0;
  threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, windows / 4)));
  const uint64_t step = (windows / threads) & ~uint64_t(3);
  StretchLayout layout;
  for (unsigned t = 0; t < threads; ++t) layout.starts.push_back(t * step);
  layout.starts.push_back(windows);
  return layout;
}

WindowScan::WindowScan(const uint8_t* data, uint64_t size, const PatternSet& set)
    : data_(data), size_(size), set_(set), consider_(set.size(), 0) {
  shift_ = 64 - filterBits(4 * uint64_t(set.size()), FILTER_BITS);
}

// The filters are made at the first pass: a patch that takes its counts
// and lists from a census never makes one, and with a million patterns
// they take 16 MiB.
void WindowScan::buildFilters() {
  const size_t words = size_t(1) << (64 - shift_ - 6);
  if (filter_.size() != words) {
    assignLarge(&filter_, words, uint64_t(0));
    assignLarge(&offsetFilter_, words, uint64_t(0));
  } else {
    std::fill(filter_.begin(), filter_.end(), 0);
    std::fill(offsetFilter_.begin(), offsetFilter_.end(), 0);
  }
  for (size_t id = 0; id < set_.size(); ++id) {
    if (!consider_[id]) continue;
    for (uint64_t k = 0; k < 4; ++k) {
      uint64_t bytes8 = load64(set_.pattern(id) + k);
      setBit(&filter_, filterHash(bytes8));
      setBit(&offsetFilter_, offsetHash(bytes8, k));
    }
  }
}
