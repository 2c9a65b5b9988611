#include "app/edit_picture_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

long long tenthsOf(double value) {
  const long long tenths = static_cast<long long>((value < 0 ? -value : value) * 10 + 0.5);
  return value < 0 ? -tenths : tenths;
}

char* putTenths(char* at, long long tenths) {
  char text[24];
  char* end = text + sizeof text;
  char* from = end;
  const bool negative = tenths < 0;
  if (negative) tenths = -tenths;
  if (tenths % 10 != 0) {
    *--from = static_cast<char>('0' + tenths % 10);
    *--from = '.';
  }
  tenths /= 10;
  do {
    *--from = static_cast<char>('0' + tenths % 10);
    tenths /= 10;
  } while (tenths != 0);
  if (negative) *--from = '-';
  const size_t n = static_cast<size_t>(end - from);
  memcpy(at, from, n);
  return at + n;
}

// A coordinate in drawing units, to 7 significant digits, as "%.7g" would
// write it. Most coordinates are written as "%.7g" writes them without an
// exponent: their 7 digits are then rounded here, where the rounding is
// sure (away from a tie by far more than the product's error), a few
// times faster than the general conversion, which writes the others.
char* putCoordinate(char* at, double scaled) {
  const double v = scaled / DXF_SCALE;
  const double size = v < 0 ? -v : v;
  // 10^k, exact for every k used.
  static const double TEN[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  int e = 6;  // the decimal exponent of v's first digit, from 6 down to -4
  while (e >= -4 && size < (e >= 0 ? TEN[e] : 1 / TEN[-e])) --e;
  if (e >= -4) {
    const double r = size * TEN[6 - e];  // 7 digits before the point
    const double whole = std::floor(r);
    const double part = r - whole;
    if (part < 0.4999 || part > 0.5001) {
      const int64_t digits = static_cast<int64_t>(whole) + (part > 0.5 ? 1 : 0);
      if (digits >= 1000000 && digits < 10000000) {
        char text[8];
        int64_t d = digits;
        for (int i = 6; i >= 0; --i, d /= 10) text[i] = static_cast<char>('0' + d % 10);
        int last = 6;             // the fraction's trailing zeros go
        const int point = e + 1;  // digits before the point; 0 or less: "0.0..."
        while (last >= point && last > 0 && text[last] == '0') --last;
        if (v < 0) *at++ = '-';
        if (point <= 0) {
          *at++ = '0';
          *at++ = '.';
          for (int i = point; i < 0; ++i) *at++ = '0';
          for (int i = 0; i <= last; ++i) *at++ = text[i];
        } else {
          for (int i = 0; i <= last; ++i) {
            if (i == point) *at++ = '.';
            *at++ = text[i];
          }
        }
        return at;
      }
    }
  }
  return std::to_chars(at, at + 24, v, std::chars_format::general, 7).ptr;
}

char* putVertex(char* at, const Vertex3& p) {
  *at++ = '(';
  at = putCoordinate(at, p.x);
  at = put(at, ", ");
  at = putCoordinate(at, p.y);
  at = put(at, ", ");
  at = putCoordinate(at, p.z);
  *at++ = ')';
  return at;
}

std::string xmlText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c >= 0x20 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\xEF\xBF\xBD";
    } else {
      // A whole UTF-8 sequence, shortest form, below U+110000 and no surrogate.
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool whole = n > 0 && c < 0xF5 && i + n <= s.size();
      for (size_t k = 1; whole && k < n; ++k) {
        whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      }
      if (whole && n >= 3) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d >= 0x90)) {
          whole = false;
        }
      }
      if (!whole) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

std::string svgNumber(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}
