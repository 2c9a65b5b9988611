#include "image/patch/dense_rewrite.h"

#include <algorithm>
#include <cstring>

#include "image/patch/pattern_set.h"

namespace {

const uint64_t NO_POSITION = ~0ull;

// How many times from p + 12 on the image holds block (step bytes) again
// and again, as far as a window can start step bytes further each time.
uint64_t stepsAhead(const uint8_t* data, uint64_t size, uint64_t p, uint64_t step,
                    const uint8_t* block) {
  const uint64_t last = size - PATTERN_SIZE;
  const uint64_t from = p + PATTERN_SIZE;
  if (p + step > last || memcmp(data + from, block, step) != 0) return 0;
  uint64_t end = from + step;  // the image repeats every step bytes up to here
  while (end + 8 <= size && load64(data + end) == load64(data + end - step)) end += 8;
  while (end < size && data[end] == data[end - step]) ++end;
  return std::min((end - from) / step, (last - p) / step);
}

// Repeats the first step bytes at p until length bytes from p hold them.
void fillRepeating(uint8_t* data, uint64_t p, uint64_t step, uint64_t length) {
  uint64_t done = step;
  while (done < length) {
    const uint64_t n = std::min(done, length - done);
    memcpy(data + p + done, data + p, n);
    done += n;
  }
}

}  // namespace

uint64_t patchByScanning(uint8_t* data, uint64_t size, const PatchJob& job) {
  if (size < PATTERN_SIZE) return 0;
  const uint64_t last = size - PATTERN_SIZE;
  const uint8_t first = job.pattern[0];
  const uint64_t lo = load64(job.pattern);
  const uint32_t hi = load32(job.pattern + 8);
  uint64_t hits = 0;
  uint64_t previous = NO_POSITION;  // the last replacement's position
  uint64_t p = 0;
  while (p <= last) {
    if (data[p] == first) {
      if (load64(data + p) == lo && load32(data + p + 8) == hi) {
        const uint64_t step = previous == NO_POSITION ? NO_POSITION : p - previous;
        memcpy(data + p, job.replacement, PATTERN_SIZE);
        ++hits;
        if (step <= PATTERN_SIZE) {
          // The windows from p + 1 to p + step hold the replacement's end
          // and the step bytes after p + 12, as they did one step back,
          // where those bytes were the pattern's last: while the image
          // goes on repeating them, the next match is one step further.
          const uint64_t steps = stepsAhead(data, size, p, step, job.pattern + PATTERN_SIZE - step);
          if (steps > 0) {
            // Each replacement leaves its first step bytes to the next:
            // the stretch becomes those bytes over and over, then the
            // last replacement whole.
            fillRepeating(data, p, step, steps * step);
            p += steps * step;
            memcpy(data + p, job.replacement, PATTERN_SIZE);
            hits += steps;
          }
        }
        previous = p;
      }
      ++p;
      continue;
    }
    // A few bytes here before the library's search, which costs a call.
    const uint64_t near = std::min(last, p + 16);
    for (++p; p <= near && data[p] != first; ++p) {
    }
    if (p <= near) continue;
    if (p > last) break;
    const void* at = memchr(data + p, first, static_cast<size_t>(last - p + 1));
    if (!at) break;
    p = static_cast<uint64_t>(static_cast<const uint8_t*>(at) - data);
  }
  return hits;
}
