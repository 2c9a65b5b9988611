#include "text/text_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  TextLines lines(text);
  std::vector<std::string> result;
  const char* line;
  size_t length;
  while (lines.next(&line, &length)) {
    EXPECT_EQ(line[length], '\0');
    result.push_back(std::string(line, length));
    EXPECT_EQ(lines.lineNumber(), static_cast<int>(result.size()));
  }
  return result;
}

TEST(TextLinesTest, TextModeRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // clang-format off
  const Case CASES[] = {
      {"empty", "", {}},
      {"one empty line", "\n", {""}},
      {"LF", "10\n1.5\n", {"10", "1.5"}},
      {"CR LF", "10\r\n1.5\r\n", {"10", "1.5"}},
      {"last line without line end", "a\nb", {"a", "b"}},
      {"lone CR stays", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"CR CR LF keeps one CR", "a\r\r\n", {"a\r"}},
      {"0x1A ends the text", std::string("a\nb\x1a\nc\n"), {"a", "b"}},
      {"0x1A first", std::string("\x1a" "a\n"), {}},
      {"NUL inside a line", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitLines(c.text), c.lines);
  }
}

TEST(TextLinesTest, LongLineIsOneLine) {
  std::string longLine(10 * 1000 * 1000, 'x');
  std::vector<std::string> lines = splitLines(longLine + "\r\nend");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longLine);
  EXPECT_EQ(lines[1], "end");
}

// Every length around where a line end stops being looked for byte by
// byte, with and without a CR, the text's last line with and without its end.
TEST(TextLinesTest, EveryShortLengthAndTheStepPast) {
  std::string text;
  std::vector<std::string> expected;
  for (size_t n = 0; n <= 40; ++n) {
    std::string line(n, 'a' + n % 26);
    text += line + (n % 3 == 0 ? "\r\n" : "\n");
    expected.push_back(line);
  }
  EXPECT_EQ(splitLines(text), expected);
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string last(n, 'z');
    std::vector<std::string> withLast = expected;
    if (n > 0) withLast.push_back(last);
    EXPECT_EQ(splitLines(text + last), withLast);
  }
}

}  // namespace
