#include "text/scan_number.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// glibc's "%d" past the int range: the low 32 bits of the value saturated to
// 64 bits.
int lowBits(long long wide) {
  uint32_t low = static_cast<uint32_t>(static_cast<unsigned long long>(wide));
  int value;
  memcpy(&value, &low, sizeof value);
  return value;
}

// Against "%llx%n", which glibc and MinGW read alike, and the rule that a
// minus sign before a nonzero value fits nothing.
void expectHexSameAsScanf(const std::string& text) {
  SCOPED_TRACE("hexadecimal \"" + text + "\"");
  unsigned long long fast = 12345, library = 12345;
  size_t used = 99;
  int libraryUsed = -1;
  bool fastOk = scanHex(text.c_str(), &fast, &used);
  bool libraryOk = sscanf(text.c_str(), "%llx%n", &library, &libraryUsed) == 1;
  ASSERT_EQ(fastOk, libraryOk);
  if (!fastOk) return;
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (text[at] == '-' && library != 0) library = ULLONG_MAX;
  EXPECT_EQ(fast, library);
  EXPECT_EQ(used, static_cast<size_t>(libraryUsed));
}

// Against the C library's formatted input. Where it is not glibc (MinGW),
// it still decides which text is a number and which characters a real takes,
// but for "0x" or "0x." right before a 'p', which MinGW takes whole with
// the exponent; an int past the int range (MinGW saturates) and a real's
// value (MinGW rounds some twice) are then checked against glibc's rules,
// with strtoll and strtod.
void expectSameAsScanf(const std::string& text) {
  SCOPED_TRACE("\"" + text + "\"");
  int fast = 12345, library = 12345;
  bool fastOk = scanInt(text.c_str(), &fast);
  bool libraryOk = sscanf(text.c_str(), "%d", &library) == 1;
  EXPECT_EQ(fastOk, libraryOk);
  if (fastOk && libraryOk) {
    long long wide = strtoll(text.c_str(), nullptr, 10);
    bool fits = wide >= INT_MIN && wide <= INT_MAX;
    EXPECT_EQ(fast, fits || LIBRARY_IS_GLIBC ? library : lowBits(wide));
  }

  double fastReal = 0.25, libraryReal = 0.25;
  size_t used = 0;
  int libraryUsed = -1;
  fastOk = scanReal(text.c_str(), &fastReal, &used);
  libraryOk = sscanf(text.c_str(), "%lf%n", &libraryReal, &libraryUsed) == 1;
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at != std::string::npos && (text[at] == '-' || text[at] == '+')) ++at;
  bool bareHex = false;
  if (at != std::string::npos && text.compare(at, 1, "0") == 0 && at + 1 < text.size() &&
      (text[at + 1] | 0x20) == 'x') {
    size_t p = at + 2;
    if (p < text.size() && text[p] == '.') ++p;
    bareHex = p < text.size() && (text[p] | 0x20) == 'p';
  }
  // RealsReadAsGlibcReadsThem holds glibc's reading of those.
  if (!LIBRARY_IS_GLIBC && bareHex) return;
  EXPECT_EQ(fastOk, libraryOk);
  if (fastOk && libraryOk) {
    if (!LIBRARY_IS_GLIBC) {
      libraryReal = strtod(text.substr(0, static_cast<size_t>(libraryUsed)).c_str(), nullptr);
    }
    // Bit for bit: the sign of zero and of NaN count.
    EXPECT_EQ(memcmp(&fastReal, &libraryReal, sizeof fastReal), 0);
    EXPECT_EQ(used, static_cast<size_t>(libraryUsed));
  }
  expectHexSameAsScanf(text);
}

TEST(ScanNumberTest, AgreesWithFormattedInput) {
  const char* CASES[] = {
      "",
      " ",
      "10",
      "  30",
      "\t-12\r",
      "+7",
      "-",
      "+",
      "+-1",
      "007",
      "123456789",
      "1234567890",
      "99999999999",
      "-2147483648",
      "2147483648",
      "1.5",
      "-0",
      "-0.0",
      ".5",
      "-.5",
      ".",
      "-.",
      "1e",
      "1e+",
      "1e5",
      "1.e5",
      "1.5E-3x",
      "0x",
      "0x1p3",
      "0X1A",
      "nan",
      "-nan",
      "inf",
      "-Infinity",
      "1e400",
      "1e-400",
      "4.9406564584124654e-324",
      "0.1000000000000000055511151231257827",
      "abc",
      "12abc",
      "\v5",
      "\f-5",
      "1,5",
      "٣",
  };
  for (const char* c : CASES) expectSameAsScanf(c);
}

TEST(ScanNumberTest, AgreesWithFormattedInputOnRandomText) {
  std::mt19937 random(3);
  const char alphabet[] = " \t\r+-.0123456789eExXpPnaifNAIF";
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 14); n > 0; --n) {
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
    int digits = 1 + static_cast<int>(random() % 20);
    int point = static_cast<int>(random() % (digits + 1));
    int pos = 0;
    if (random() % 2) text[pos++] = '-';
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text[pos++] = '.';
      text[pos++] = static_cast<char>('0' + random() % 10);
    }
    if (random() % 4 == 0) {
      pos += snprintf(text + pos, sizeof text - static_cast<size_t>(pos), "e%d",
                      static_cast<int>(random() % 61) - 30);
    }
    text[pos] = '\0';
    double fast = 0, library = 0;
    ASSERT_TRUE(scanReal(text, &fast)) << text;
    // MinGW's own "%lf" rounds some of these twice; strtod, where glibc's
    // ends, rounds once.
    if (LIBRARY_IS_GLIBC) {
      ASSERT_EQ(sscanf(text, "%lf", &library), 1) << text;
    } else {
      library = strtod(text, nullptr);
    }
    ASSERT_EQ(memcmp(&fast, &library, sizeof fast), 0) << text;
  }
}

// Numbers past what an int holds, as glibc's "%d" stores them; MinGW's
// would give INT_MAX or INT_MIN for each.
TEST(ScanNumberTest, IntPastTheIntRangeKeepsGlibcsLowBits) {
  struct Case {
    const char* text;
    int value;
  };
  // clang-format off
  const Case CASES[] = {
      {"2147483648",             INT_MIN},
      {"-2147483649",            INT_MAX},
      {"4294967306",             10},
      {"-4294967306",            -10},
      {"99999999999",            1215752191},
      {"9223372036854775807",    -1},
      {"9223372036854775808",    -1},  // saturated at 2^63 - 1
      {"99999999999999999999",   -1},
      {"-9223372036854775808",   0},
      {"-99999999999999999999",  0},   // saturated at -2^63
      {"  +0000000000042x",      42},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.text);
    int value = 12345;
    EXPECT_TRUE(scanInt(c.text, &value));
    EXPECT_EQ(value, c.value);
    if (LIBRARY_IS_GLIBC) {
      int library = 12345;
      EXPECT_EQ(sscanf(c.text, "%d", &library), 1);
      EXPECT_EQ(library, c.value);
    }
  }
}

// Hexadecimal fields of every form, each written from a value chosen first:
// what scanHex gives is checked against that value and the characters the
// field spans, not against the library's reading, which scanHex falls back
// on for the rarer forms.
TEST(ScanNumberTest, HexadecimalReadsTheValueWritten) {
  std::mt19937_64 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* blanks[] = {"", "", " ", "\t", "  \r"};
  const char* signs[] = {"", "", "", "-", "+"};
  const char* prefixes[] = {"", "", "0x", "0X"};
  // None of them can go on with the number.
  const char* tails[] = {"", "", "", "g", " 7", ".5", "-", "z", "\n1"};
  for (int round = 0; round < 20000; ++round) {
    // Small values, values of 32 and of 64 bits, and zero.
    const int width = 4 * (1 + pick(16));
    uint64_t value = pick(8) == 0 ? 0 : random() >> (64 - width);
    std::string digits;
    for (uint64_t v = value; v != 0; v >>= 4)
      digits.insert(digits.begin(), "0123456789abcdef"[v & 15]);
    if (digits.empty()) digits = "0";
    digits.insert(0, static_cast<size_t>(pick(3)), '0');
    // Past 64 bits the field saturates.
    bool past = pick(10) == 0 && value != 0;
    if (past) digits += std::string(static_cast<size_t>(17 + pick(3)), '5');
    for (char& c : digits) {
      if (pick(2)) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    const std::string sign = signs[pick(5)];
    const std::string head = std::string(blanks[pick(5)]) + sign + prefixes[pick(4)];
    const std::string text = head + digits + tails[pick(9)];
    uint64_t expected = past ? ULLONG_MAX : value;
    if (sign == "-" && expected != 0) expected = ULLONG_MAX;  // fits no field
    SCOPED_TRACE("\"" + text + "\"");
    unsigned long long got = 12345;
    size_t used = 99;
    ASSERT_TRUE(scanHex(text.c_str(), &got, &used));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(used, head.size() + digits.size());
  }
  // The edges, as glibc's "%llx" reads them.
  struct Case {
    const char* text;
    bool ok;
    unsigned long long value;
    size_t used;
  };
  // clang-format off
  const Case CASES[] = {
      {"",                    false, 0,          0},
      {"  ",                  false, 0,          0},
      {"+",                   false, 0,          0},
      {"- 1",                 false, 0,          0},
      {"x5",                  false, 0,          0},
      {"0x",                  true,  0,          2},   // the prefix alone is a zero
      {"0xg",                 true,  0,          2},
      {"-0x",                 true,  0,          3},
      {"0x0x5",               true,  0,          3},
      {"-0",                  true,  0,          2},
      {"-1",                  true,  ULLONG_MAX, 2},
      {"-FFFFFFFFFFFFFFFF",   true,  ULLONG_MAX, 17},  // wraps to 1 in the library
      {"fffffffffffffff",     true,  0xfffffffffffffffull, 15},
      {"ffffffffffffffff",    true,  ULLONG_MAX, 16},
      {"10000000000000000",   true,  ULLONG_MAX, 17},
      {"  \t00ff z",          true,  0xff,       7},
      {"+0x1F",               true,  0x1f,       5},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.text);
    unsigned long long got = 12345;
    size_t used = 99;
    ASSERT_EQ(scanHex(c.text, &got, &used), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(used, c.used);
  }
}

// Texts made to be hard for a conversion, against glibc's "%lf": the exact
// midpoints between neighbouring doubles and texts a digit either side of
// them, mantissas of hundreds of digits, subnormals and the edges of the
// range, hexadecimal forms, infinities and NaN, with signs, blanks and
// characters after them.
TEST(ScanNumberTest, AdversarialRealsAgreeWithGlibc) {
  if (!LIBRARY_IS_GLIBC)
    GTEST_SKIP() << "glibc's scanf is the reference, and its printf writes the midpoints";
  std::mt19937_64 random(5);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::string> numbers = {
      "2.2250738585072011e-308",
      "2.2250738585072014e-308",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "9007199254740993",
      "9007199254740992.5",
      "0.30000000000000004",
      "1e-400",
      "1e400",
      "0x1.fffffffffffffp1023",
      "0x1p-1074",
      "0x1.8p-1075",
      "0X.8P1",
      "inf",
      "Infinity",
      "nan",
      "NAN(123)",
      "00000000000000000000001",
      "0.000000000000000000000000000001e30",
  };
  for (int round = 0; round < 1500; ++round) {
    uint64_t bits = random();
    if (round % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormal
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // The midpoint of two doubles has one bit more than they: a long double
    // holds it exactly, and glibc's printf writes it out exactly.
    const long double mid = (static_cast<long double>(d) + std::nextafter(d, INFINITY)) / 2;
    char text[1300];
    snprintf(text, sizeof text, "%.1100Le", mid);
    std::string exact = text;
    const size_t e = exact.find('e');
    size_t last = exact.find_last_not_of('0', e - 1);
    std::string mantissa = exact.substr(0, last + 1), exponent = exact.substr(e);
    numbers.push_back(mantissa + exponent);        // the midpoint itself
    numbers.push_back(mantissa + "1" + exponent);  // just above it
    numbers.push_back(mantissa.substr(0, std::min(mantissa.size(), size_t(18 + pick(30)))) +
                      exponent);  // cut short: just below
  }
  for (int round = 0; round < 500; ++round) {
    std::string digits;
    for (int n = 100 + pick(700); n > 0; --n) digits += static_cast<char>('0' + pick(10));
    digits.insert(static_cast<size_t>(pick(static_cast<int>(digits.size()))), ".");
    numbers.push_back(digits + "e" + std::to_string(pick(700) - 350));
  }
  const char* heads[] = {"", "", " ", "\t", "-", "+", " -", "\r+"};
  const char* tails[] = {"", "", "x", " 5", "e", "e+", ".", "\t", "p3"};
  for (const std::string& n : numbers) {
    expectSameAsScanf(heads[pick(8)] + n + tails[pick(9)]);
  }
}

// A line whose length is known converts the same, whatever follows a NUL
// inside it.
TEST(ScanNumberTest, RealOfKnownLengthStopsAtTheLineEnd) {
  const char line[] =
      "  -12.5e1\0"
      "7";
  double value = 0;
  size_t used = 0;
  ASSERT_TRUE(scanReal(line, sizeof line - 1, &value, &used));
  EXPECT_EQ(value, -125.0);
  EXPECT_EQ(used, 9u);
  const char cut[] = "3.25";  // as a line of three characters: "3.2"
  std::string three(cut, 3);
  ASSERT_TRUE(scanReal(three.c_str(), three.size(), &value));
  EXPECT_EQ(value, 3.2);
}

// The characters glibc's "%lf" takes and strtod's value of them, on every
// system; MinGW's own scanf differs on the first six.
TEST(ScanNumberTest, RealsReadAsGlibcReadsThem) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bits;
    size_t used;
  };
  const Case CASES[] = {
      {"531.60366543834499", true, 0x40809cd44e8b9b57, 18},  // MinGW: ...56, rounded twice
      {"5264002865e-311", true, 0x01620ca2b9fe6949, 15},     // MinGW: ...48
      {"0x3accc8d9f26642ff.f9b718c75029208cp-454", true, 0x276d66646cf93321, 40},  // ...22
      {"0xp1", false, 0, 0},                                                       // MinGW: zero
      {" -0XP+", false, 0, 0},  // MinGW: minus zero
      {"0x.p5", true, 0, 3},    // MinGW: takes all five
      {"0x", false, 0, 0},
      {"0x.", true, 0, 3},
      {"0x1p", true, 0x3ff0000000000000, 4},
      {"1e", true, 0x3ff0000000000000, 2},
      {"1e+x", true, 0x3ff0000000000000, 3},
      {"1.5.3", true, 0x3ff8000000000000, 3},
      {"-nan", true, 0xfff8000000000000, 4},
      {"nan(1)", true, 0x7ff8000000000000, 3},
      {"INFx", true, 0x7ff0000000000000, 3},
      {"-infinity", true, 0xfff0000000000000, 9},
      {"infin", false, 0, 0},
      {"-.e5", false, 0, 0},
      {"\t.5e-1", true, 0x3fa999999999999a, 6},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.text);
    double value = 0.25;
    size_t used = 99;
    EXPECT_EQ(scanReal(c.text, &value, &used), c.ok);
    if (LIBRARY_IS_GLIBC) {
      double library = 0.25;
      int libraryUsed = -1;
      EXPECT_EQ(sscanf(c.text, "%lf%n", &library, &libraryUsed) == 1, c.ok);
      if (c.ok) {
        EXPECT_EQ(memcmp(&library, &c.bits, sizeof library), 0);
        EXPECT_EQ(libraryUsed, static_cast<int>(c.used));
      }
    }
    if (!c.ok) continue;
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(used, c.used);
  }
}

}  // namespace
