#include "app/check_report.h"

#include <cstring>

namespace {

// Writes n in decimal, right-aligned in width places at the least, as
// printf's "%*llu" would; returns the end.
char* putDecimal(char* at, unsigned long long n, int width) {
  char digits[20];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (int i = length; i < width; ++i) *at++ = ' ';
  while (length > 0) *at++ = digits[--length];
  return at;
}

}  // namespace

// Writes the check-mode report: per matched record, how often its pattern
// occurred in the CAT image. The vertex index is named, not the record.
// The lines are made in a buffer and written in large pieces: a printf a
// line cost more than the rest of the report's step.
void printCatReport(TextOutput& out, const ModelInfoTable& table, const ImagePlan& plan,
                    const std::vector<uint64_t>& hits) {
  static const char START[] = "vertex[";
  static const char FOUND[] = "] was found in CAT file. : ";
  static const char NOT_FOUND[] = "] was NOT found in CAT file.\n";
  const size_t LONGEST_LINE = 96;
  char buffer[1 << 15];
  char* at = buffer;
  auto put = [&at](const char* text, size_t length) {
    memcpy(at, text, length);
    at += length;
  };
  for (size_t k = 0; k < hits.size(); ++k) {
    if (static_cast<size_t>(buffer + sizeof buffer - at) < LONGEST_LINE) {
      out.write(buffer, static_cast<size_t>(at - buffer));
      at = buffer;
    }
    const int vertex = table.record(plan.records[k]).vertexIndex;
    put(START, sizeof START - 1);
    if (vertex >= 0) {
      at = putDecimal(at, static_cast<unsigned long long>(vertex), 3);
    } else {
      at += snprintf(at, 16, "%3d", vertex);
    }
    if (hits[k] > 0) {
      put(FOUND, sizeof FOUND - 1);
      at = putDecimal(at, static_cast<unsigned long long>(hits[k]), 0);
      *at++ = '\n';
    } else {
      put(NOT_FOUND, sizeof NOT_FOUND - 1);
    }
  }
  out.write(buffer, static_cast<size_t>(at - buffer));
}
