// What the fuzz targets share: reading choices off the front of an input,
// and a check that stops the run the way a sanitizer would.
#ifndef VXMEND_FUZZ_FUZZ_INPUT_H_
#define VXMEND_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The lines of a text file as a text-mode stream reads them, written out
// plainly: the first 0x1A ends the text, a CR before LF belongs to the line
// end, a last line without a line end counts. A line's c_str() stops at its
// first NUL, as the C library's formatted input does.
inline std::vector<std::string> plainLines(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t eof = text.find('\x1a');
  if (eof != std::string::npos) text.resize(eof);
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    std::string line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    from = lf + 1;
  }
  return lines;
}

// Whether two doubles hold the same bits: the sign of zero and NaN count.
inline bool sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// A stream that discards what is written, opened once per process.
inline FILE* nullStream() {
  static FILE* null = fopen("/dev/null", "w");
  if (!null) abort();
  return null;
}

#endif  // VXMEND_FUZZ_FUZZ_INPUT_H_
