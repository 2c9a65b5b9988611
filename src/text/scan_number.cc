#include "text/scan_number.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// The white space that formatted input skips.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : lower(c) - 'a' + 10; }

// A field of plain hexadecimal digits (p past the blanks), as written files
// hold them, read without the cost of sscanf, which is most of the time
// spent on a model information line. A sign, a 0x prefix or more than 15
// digits (which could pass 64 bits) is left to sscanf: returns false.
bool plainHex(const char* p, unsigned long long* value, size_t* digits) {
  if (p[0] == '0' && lower(p[1]) == 'x') return false;
  unsigned long long v = 0;
  size_t n = 0;
  for (; isHexDigit(p[n]); ++n) {
    if (n == 15) return false;
    v = v * 16 + static_cast<unsigned>(hexValue(p[n]));
  }
  if (n == 0) return false;
  *value = v;
  *digits = n;
  return true;
}

// glibc's "%d" of more than nine digits (p at the first): the value as a
// 64-bit long, saturated at its range, stored in an int as its low 32 bits.
int wideInt(const char* p, bool negative) {
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; isDigit(*p); ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) saturated = true;
    if (!saturated) magnitude = magnitude * 10 + digit;
  }
  const uint64_t LONG_MIN_MAGNITUDE = uint64_t(1) << 63;
  uint64_t bits;  // two's complement of the 64-bit value
  if (negative) {
    bits = saturated || magnitude > LONG_MIN_MAGNITUDE ? LONG_MIN_MAGNITUDE : 0 - magnitude;
  } else {
    bits = saturated || magnitude >= LONG_MIN_MAGNITUDE ? LONG_MIN_MAGNITUDE - 1 : magnitude;
  }
  uint32_t low = static_cast<uint32_t>(bits);
  return low > INT32_MAX ? -static_cast<int>(UINT32_MAX - low) - 1 : static_cast<int>(low);
}

// A decimal as drawings write them, [-]digits[.digits] of at most 15
// significant digits and at most 22 after the point, with no exponent:
// its digits as an integer m below 2^53 and the power of ten 10^f are both
// exact in a double, so m / 10^f, rounded once, is the double nearest the
// decimal, which the library's conversion gives too. Returns false for any
// other form, left to the library.
bool plainDecimal(const char* p, const char* end, double* value) {
  static const double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0;    // significant ones, leading zeros left out
  int fraction = 0;  // after the point
  bool point = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (isDigit(c)) {
      if (m != 0 || c != '0') ++digits;
      if (digits > 15) return false;
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (point && ++fraction > 22) return false;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) return false;
  const double v = static_cast<double>(m) / POWERS[fraction];
  *value = negative ? -v : v;
  return true;
}

// How many characters glibc's "%lf" takes from p (blanks already skipped)
// before it hands them to strtod, or 0 where it fails on its own. It takes
// whatever could still go on to a number: "1e" and "1e+" whole, a second
// '.' or 'e' not; "nan" and "inf" in either case, "infinity" only whole; "0x"
// alone or before a 'p' is no number.
size_t takenByScanf(const char* p) {
  size_t i = 0;
  size_t sign = *p == '-' || *p == '+' ? 1 : 0;
  i += sign;
  if (p[i] == '\0') return 0;
  if (lower(p[i]) == 'n') {
    return lower(p[i + 1]) == 'a' && lower(p[i + 2]) == 'n' ? i + 3 : 0;
  }
  if (lower(p[i]) == 'i') {
    if (lower(p[i + 1]) != 'n' || lower(p[i + 2]) != 'f') return 0;
    i += 3;
    if (lower(p[i]) != 'i') return i;
    const char* rest = "nity";
    for (size_t k = 0; k < 4; ++k) {
      if (lower(p[i + 1 + k]) != rest[k]) return 0;
    }
    return i + 5;
  }
  // The state of the collector as the scan goes on: hex, the number began
  // with "0x"; digit, a digit of the mantissa was taken (a leading 0 counts,
  // that of "0x" does not); dot, no '.' may come any more (one was taken, or
  // the exponent began); exponent, the exponent's mark was taken. A sign is
  // taken only right after the mark, and the exponent's digits are decimal
  // even in a hexadecimal number.
  bool hex = false, digit = false, dot = false, exponent = false;
  if (p[i] == '0') {
    ++i;
    if (lower(p[i]) == 'x') {
      hex = true;
      ++i;
    } else {
      digit = true;
    }
  }
  const char exponentMark = hex ? 'p' : 'e';
  for (;; ++i) {
    char c = p[i];
    if (isDigit(c) || (hex && !exponent && isHexDigit(c))) {
      digit = true;
    } else if (exponent && lower(p[i - 1]) == exponentMark && (c == '-' || c == '+')) {
      // the exponent's sign, right after its mark
    } else if (digit && !exponent && lower(c) == exponentMark) {
      // No '.' may follow the exponent's mark: it counts as seen.
      exponent = dot = true;
    } else if (!dot && c == '.') {
      dot = true;
    } else {
      break;
    }
  }
  if (i == sign || (hex && i == sign + 2)) return 0;
  return i;
}

}  // namespace

bool scanInt(const char* text, int* value) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Up to nine digits fit in an int; longer numbers take glibc's rule.
  // The tenth digit, read only to see that there is one, needs the wider
  // type.
  int digits = 0;
  long long n = 0;
  while (isDigit(p[digits]) && digits < 10) n = n * 10 + (p[digits++] - '0');
  if (digits == 0) return false;
  if (digits > 9) {
    *value = wideInt(p, negative);
    return true;
  }
  *value = static_cast<int>(negative ? -n : n);
  return true;
}

bool scanReal(const char* text, double* value, size_t* used) {
  return scanReal(text, strlen(text), value, used);
}

bool scanReal(const char* text, size_t length, double* value, size_t* used) {
  const char* textEnd = text + length;
  const char* p = text;
  while (isSpace(*p)) ++p;
  const char* number = p;
  if (*p == '-' || *p == '+') ++p;
  // For a decimal number, formatted input collects the characters and
  // converts them with strtod, which reads no further than it collected; a
  // hexadecimal one ("0x", which the two read differently when no digit
  // follows), NaN, infinity and anything else convert just the characters
  // collected.
  bool decimal = (isDigit(p[0]) && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) ||
                 (p[0] == '.' && isDigit(p[1]));
  if (decimal) {
    // The library's exact conversion reads the same decimal form strtod
    // does, but for a '+', which it takes no sign, and a value out of range,
    // which it does not give: strtod's zero, subnormal or infinity then.
    const char* from = *number == '+' ? number + 1 : number;
    if (!plainDecimal(from, textEnd, value)) {
      const std::from_chars_result r = std::from_chars(from, textEnd, *value);
      if (r.ec != std::errc()) *value = strtod(number, nullptr);
    }
    if (used) *used = static_cast<size_t>(number - text) + takenByScanf(number);
    return true;
  }
  size_t taken = takenByScanf(number);
  if (taken == 0) return false;
  std::string collected(number, taken);
  char* end = nullptr;
  double v = strtod(collected.c_str(), &end);
  if (end == collected.c_str()) return false;
  *value = v;
  if (used) *used = static_cast<size_t>(number - text) + taken;
  return true;
}

bool scanHex(const char* text, unsigned long long* value, size_t* used) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  size_t digits = 0;
  if (plainHex(p, value, &digits)) {
    if (used) *used = static_cast<size_t>(p - text) + digits;
    return true;
  }
  int taken = 0;
  if (sscanf(text, "%llx%n", value, &taken) != 1) return false;
  if (*p == '-' && *value != 0) *value = ~0ull;
  if (used) *used = static_cast<size_t>(taken);
  return true;
}
