// The lines of a -v listing, formatted into a buffer and written to the
// stream in large pieces: a listing of a million vertices is a million
// lines, which one call each would take seconds to write.
#ifndef VXMEND_DRAWING_LISTING_H_
#define VXMEND_DRAWING_LISTING_H_

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

class Listing {
 public:
  explicit Listing(FILE* out) : out_(out) { buffer_.reserve(PIECE + 1024); }
  ~Listing() { flush(); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  void text(const char* s) { buffer_ += s; }
  // As printf's "%4d" (or "%3d", width 3).
  void number(int n, int width = 4) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    pad(digits, static_cast<size_t>(r.ptr - digits), static_cast<size_t>(width));
  }
  // "x, y, z", each as glibc's printf writes "%12.8f" (printCoordinates):
  // the same digits, exactly rounded, and a NaN with its sign.
  void coordinates(double x, double y, double z) {
    coordinate(x);
    buffer_ += ", ";
    coordinate(y);
    buffer_ += ", ";
    coordinate(z);
  }
  // Ends a line; the buffer goes out once it holds a piece's worth.
  void endLine() {
    buffer_ += '\n';
    if (buffer_.size() >= PIECE) flush();
  }
  void flush() {
    if (!buffer_.empty()) fwrite(buffer_.data(), 1, buffer_.size(), out_);
    buffer_.clear();
  }

 private:
  static constexpr size_t PIECE = size_t(1) << 16;

  void coordinate(double v) {
    if (std::isnan(v)) return pad(std::signbit(v) ? "-nan" : "nan", std::signbit(v) ? 4 : 3, 12);
    if (std::isinf(v)) return pad(v < 0 ? "-inf" : "inf", v < 0 ? 4 : 3, 12);
    // A finite double has at most 309 digits before the point.
    char digits[340];
    const auto r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 8);
    pad(digits, static_cast<size_t>(r.ptr - digits), 12);
  }
  void pad(const char* s, size_t n, size_t width) {
    if (n < width) buffer_.append(width - n, ' ');
    buffer_.append(s, n);
  }

  FILE* out_;
  std::string buffer_;
};

#endif  // VXMEND_DRAWING_LISTING_H_
