// What the fuzz targets share: reading choices off the front of an input,
// and a check that stops the run the way a sanitizer would.
#ifndef VXMEND_FUZZ_FUZZ_INPUT_H_
#define VXMEND_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken property is a finding: say which, then abort so that libFuzzer
// saves the input and a replay test fails.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

// Takes bytes off the front of the input; past its end every byte reads 0,
// so a short input is still a valid one.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A value from 0 to n - 1 (n > 0).
  size_t below(size_t n) {
    size_t v = byte();
    if (n > 256) v = v << 8 | byte();
    return v % n;
  }

  // Up to eight bytes as a double's bits, zero-filled.
  double rawDouble() {
    uint8_t bytes[8] = {};
    for (uint8_t& b : bytes) b = byte();
    double d;
    memcpy(&d, bytes, sizeof d);
    return d;
  }

  const uint8_t* rest() const { return data_ + pos_; }
  size_t restSize() const { return pos_ < size_ ? size_ - pos_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Whether two doubles hold the same bits: the sign of zero and NaN count.
inline bool sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// A stream that discards what is written, opened once per process.
inline FILE* nullStream() {
  static FILE* null = fopen("/dev/null", "w");
  if (!null) abort();
  return null;
}

#endif  // VXMEND_FUZZ_FUZZ_INPUT_H_
