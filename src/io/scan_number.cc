#include "io/scan_number.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The white space that formatted input skips.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly.
const double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal number whose digits, read as an integer, and whose power of ten
// are both exact in a double converts with one correctly rounded multiply
// or divide: the very result strtod gives. Returns false for the rest.
bool exactDecimal(const char* p, double* value) {
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t digits = 0;
  int exponent = 0;
  int count = 0;
  for (; isDigit(*p); ++p, ++count) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  if (*p == '.') {
    for (++p; isDigit(*p); ++p, ++count, --exponent) {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  // 2^53: every integer below it is exact; nineteen digits cannot wrap.
  if (count > 19 || digits > (uint64_t(1) << 53)) return false;
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    bool negativeExponent = *e == '-';
    if (*e == '-' || *e == '+') ++e;
    // Without a digit the exponent is not part of the number.
    if (isDigit(*e)) {
      int n = 0;
      for (; isDigit(*e); ++e) {
        if (n > 1000) return false;
        n = n * 10 + (*e - '0');
      }
      exponent += negativeExponent ? -n : n;
    }
  }
  if (exponent < -22 || exponent > 22) return false;
  double v = static_cast<double>(digits);
  v = exponent < 0 ? v / EXACT_POWERS[-exponent] : v * EXACT_POWERS[exponent];
  *value = negative ? -v : v;
  return true;
}

}  // namespace

bool scanInt(const char* text, int* value) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Up to nine digits fit in an int; longer numbers take the library's
  // own path, whatever it does with them. The tenth digit, read only to
  // see that there is one, needs the wider type.
  int digits = 0;
  long long n = 0;
  while (isDigit(p[digits]) && digits < 10) n = n * 10 + (p[digits++] - '0');
  if (digits == 0 || digits > 9) return sscanf(text, "%d", value) == 1;
  *value = static_cast<int>(negative ? -n : n);
  return true;
}

bool scanReal(const char* text, double* value) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  const char* number = p;
  if (*p == '-' || *p == '+') ++p;
  // For a decimal number, formatted input collects the characters and
  // converts them with strtod; a hexadecimal one ("0x", which the two read
  // differently when no digit follows), NaN, infinity and anything else
  // take the library's own path.
  bool decimal = (isDigit(p[0]) && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) ||
                 (p[0] == '.' && isDigit(p[1]));
  if (!decimal) return sscanf(text, "%lf", value) == 1;
  if (!exactDecimal(number, value)) *value = strtod(number, nullptr);
  return true;
}
