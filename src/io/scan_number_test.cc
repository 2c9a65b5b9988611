/*
 * Runs the same text through scanInt or scanReal and through sscanf, and requires the same success
 * and the same value. Fixed cases and random character strings share one helper that tries both
 * conversions. Generated decimals are compared in a loop of their own, for scanReal alone, which
 * must accept each of them.
 */
#include "io/scan_number.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Values are compared only where both calls convert, so what a failed call leaves in its output is
// not checked.
void expectSameAsScanf(const std::string& text) {
  SCOPED_TRACE("\"" + text + "\"");
  int fast = 12345, library = 12345;
  bool fastOk = scanInt(text.c_str(), &fast);
  bool libraryOk = sscanf(text.c_str(), "%d", &library) == 1;
  EXPECT_EQ(fastOk, libraryOk);
  if (fastOk && libraryOk) {
    EXPECT_EQ(fast, library);
  }

  double fastReal = 0.25, libraryReal = 0.25;
  fastOk = scanReal(text.c_str(), &fastReal);
  libraryOk = sscanf(text.c_str(), "%lf", &libraryReal) == 1;
  EXPECT_EQ(fastOk, libraryOk);
  // Bit for bit: the sign of zero and of NaN count.
  if (fastOk && libraryOk) {
    EXPECT_EQ(memcmp(&fastReal, &libraryReal, sizeof fastReal), 0);
  }
}

TEST(ScanNumberTest, AgreesWithFormattedInput) {
  // The integers straddle scanInt's nine-digit limit: 123456789 is converted directly, 1234567890
  // goes to sscanf.
  const char* CASES[] = {
      "", " ", "10", "  30", "\t-12\r", "+7", "-", "+", "+-1", "007", "123456789", "1234567890",
      "99999999999", "-2147483648", "2147483648", "1.5", "-0", "-0.0", ".5", "-.5", ".", "-.",
      "1e", "1e+", "1e5", "1.e5", "1.5E-3x", "0x", "0x1p3", "0X1A", "nan", "-nan", "inf",
      "-Infinity", "1e400", "1e-400", "4.9406564584124654e-324", "0.1000000000000000055511151231257827",
      "abc", "12abc", "\v5", "\f-5", "1,5", "٣",
  };
  for (const char* c : CASES) expectSameAsScanf(c);
}

TEST(ScanNumberTest, AgreesWithFormattedInputOnRandomText) {
  std::mt19937 random(3);
  const char alphabet[] = " \t\r+-.0123456789eExXpPnaifNAIF";
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 14); n > 0; --n) {
      // The - 1 keeps the array's terminating NUL from being drawn, which would cut the text
      // short.
      text += alphabet[random() % (sizeof alphabet - 1)];
    }
    expectSameAsScanf(text);
  }
}

// Decimal numbers as drawings write them, and longer ones, against the
// library's own conversion: the quick path must round exactly as it does.
TEST(ScanNumberTest, DecimalsRoundAsTheLibraryDoes) {
  std::mt19937_64 random(11);
  char text[64];
  for (int round = 0; round < 200000; ++round) {
    // One to twenty digits: twenty is past exactDecimal's limit of nineteen, so the strtod path is
    // compared too.
    int digits = 1 + static_cast<int>(random() % 20);
    // A point of 0 or of digits writes none, which gives whole numbers; 3 digits with point 1 give
    // the form 1.23.
    int point = static_cast<int>(random() % (digits + 1));
    int pos = 0;
    if (random() % 2) text[pos++] = '-';
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text[pos++] = '.';
      text[pos++] = static_cast<char>('0' + random() % 10);
    }
    // Exponents run from -30 to 30, on both sides of the table's limit of 22.
    if (random() % 4 == 0) {
      pos += snprintf(text + pos, sizeof text - static_cast<size_t>(pos), "e%d",
                      static_cast<int>(random() % 61) - 30);
    }
    text[pos] = '\0';
    double fast = 0, library = 0;
    ASSERT_TRUE(scanReal(text, &fast)) << text;
    ASSERT_EQ(sscanf(text, "%lf", &library), 1) << text;
    ASSERT_EQ(memcmp(&fast, &library, sizeof fast), 0) << text;
  }
}

}  // namespace
