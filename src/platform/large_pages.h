// An allocator whose large blocks the system may back with large pages.
#ifndef VXMEND_PLATFORM_LARGE_PAGES_H_
#define VXMEND_PLATFORM_LARGE_PAGES_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/process.h"

// A block this large is worth large pages: it spans one at the least.
constexpr size_t LARGE_PAGE_BYTES = size_t(2) << 20;

// For the tables of a large model that are looked up at random (a grid's
// slots), where each look-up far apart would otherwise also walk the page
// tables, and which come in a fault every large page rather than every
// small one. A block is advised before it is first written, so that its
// pages come in large; a small block is left as it is.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: converts as allocators do

  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= LARGE_PAGE_BYTES) adviseWholeBuffer(p, n * sizeof(T));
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

// Makes *table n copies of value, for a table of a patch that grows with
// its patterns and is looked up at random (with millions of patterns it
// spans tens of MiB). A large one is offered large pages before it is
// first written: looked up at random, a table of small pages misses the
// processor's page translations at nearly every look, and under a virtual
// machine each miss costs as much as a second fetch.
template <typename T>
void assignLarge(std::vector<T>* table, size_t n, const T& value) {
  if (n * sizeof(T) < LARGE_PAGE_BYTES || n > table->max_size()) {
    table->assign(n, value);
    return;
  }
  std::vector<T>().swap(*table);
  table->reserve(n);
  adviseWholeBuffer(table->data(), n * sizeof(T));
  table->assign(n, value);
}

#endif  // VXMEND_PLATFORM_LARGE_PAGES_H_
