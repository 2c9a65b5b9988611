// Tables of a patch that grow with its patterns and are looked up at
// random: with millions of patterns they span tens of MiB.
#ifndef VXMEND_IMAGE_PATCH_LARGE_TABLE_H_
#define VXMEND_IMAGE_PATCH_LARGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/process.h"

// A table this large is worth large pages.
constexpr size_t LARGE_TABLE_BYTES = size_t(2) << 20;

// Makes *table n copies of value. A large one is offered large pages
// before it is first written: looked up at random, a table of small pages
// misses the processor's page translations at nearly every look, and
// under a virtual machine each miss costs as much as a second fetch.
template <typename T>
void assignLarge(std::vector<T>* table, size_t n, const T& value) {
  if (n * sizeof(T) < LARGE_TABLE_BYTES || n > table->max_size()) {
    table->assign(n, value);
    return;
  }
  std::vector<T>().swap(*table);
  table->reserve(n);
  adviseWholeBuffer(table->data(), n * sizeof(T));
  table->assign(n, value);
}

#endif  // VXMEND_IMAGE_PATCH_LARGE_TABLE_H_
