// An allocator whose large blocks the system may back with large pages.
#ifndef VXMEND_PLATFORM_LARGE_PAGES_H_
#define VXMEND_PLATFORM_LARGE_PAGES_H_

#include <cstddef>
#include <memory>

#include "platform/process.h"

// For the tables of a large model that are looked up at random (a grid's
// slots), where each look-up far apart would otherwise also walk the page
// tables, and which come in a fault every large page rather than every
// small one. A block is advised before it is first written, so that its
// pages come in large; a small block is left as it is.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t LARGE_BYTES = size_t(4) << 20;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: converts as allocators do

  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= LARGE_BYTES) adviseWholeBuffer(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const LargePageAllocator<U>&) const {
    return false;
  }
};

#endif  // VXMEND_PLATFORM_LARGE_PAGES_H_
