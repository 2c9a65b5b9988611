#include "io/scan_number.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The white space that formatted input skips.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool scanInt(const char* text, int* value) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Up to nine digits cannot overflow; longer numbers take the library's
  // own path, whatever it does with them.
  int digits = 0;
  int n = 0;
  while (isDigit(p[digits]) && digits < 10) n = n * 10 + (p[digits++] - '0');
  if (digits == 0 || digits > 9) return sscanf(text, "%d", value) == 1;
  *value = negative ? -n : n;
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
  *value = strtod(number, nullptr);
  return true;
}
