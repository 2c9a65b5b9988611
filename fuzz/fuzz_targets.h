// The fuzz targets' entry points, so that the normal build can replay the
// saved inputs through the very code that libFuzzer runs.
#ifndef VXMEND_FUZZ_FUZZ_TARGETS_H_
#define VXMEND_FUZZ_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>

int fuzzDxf(const uint8_t* data, size_t size);
int fuzzModelInfo(const uint8_t* data, size_t size);
int fuzzCatPatch(const uint8_t* data, size_t size);
int fuzzRun(const uint8_t* data, size_t size);

#endif  // VXMEND_FUZZ_FUZZ_TARGETS_H_
