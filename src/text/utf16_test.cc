#include "text/utf16.h"

#include <gtest/gtest.h>

namespace {

// The UTF-8 names that Windows names a file by, and the sequences that name
// none: the conversion must take all the first and refuse all the second,
// never pass a lookalike on to the file system.
TEST(Utf16Test, Utf8ToUtf16TakesUtf8AndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string utf8;
    bool converts;
    std::u16string wide;
  };
  // clang-format off
  const Case CASES[] = {
      {"ASCII",                      "body01",               true,  u"body01"},
      {"two bytes",                  "h\xd0\xb6" "01",       true,  u"h\u0436" "01"},
      {"three bytes",                "\xe8\xa1\xa8" "01",    true,  u"\u8868" "01"},
      {"four bytes, a pair",         "\xf0\x9d\x84\x9e",     true,  u"\xD834\xDD1E"},
      {"the largest code",           "\xf4\x8f\xbf\xbf",     true,  u"\xDBFF\xDFFF"},
      {"empty",                      "",                     true,  u""},
      {"cut after a lead byte",      "nn\xc3",               false, u""},
      {"cut inside three bytes",     "\xe8\xa1",             false, u""},
      {"cut, a name after it",       "nn\xc3_org.dxf",       false, u""},
      {"continuation without lead",  "\xa9" "01",            false, u""},
      {"overlong slash",             "\xc0\xaf",             false, u""},
      {"overlong in three bytes",    "\xe0\x80\xaf",         false, u""},
      {"a surrogate's code",         "\xed\xa0\x80",         false, u""},
      {"past U+10FFFF",              "\xf4\x90\x80\x80",     false, u""},
      {"no lead byte at all",        "\xff\xfe",             false, u""},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::u16string wide;
    ASSERT_EQ(utf8ToUtf16(c.utf8, &wide), c.converts);
    if (!c.converts) continue;
    EXPECT_EQ(wide, c.wide);
    // And back, byte for byte.
    std::string back;
    EXPECT_EQ(utf16ToUtf8(wide, '?', &back), 0u);
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(Utf16Test, UnpairedSurrogatesStandAsTheByteGiven) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
    size_t unpaired;
  };
  // clang-format off
  const Case CASES[] = {
      {"a pair",                u"a\xD834\xDD1E" "b", "a\xf0\x9d\x84\x9e" "b", 0},
      {"a high one alone",      u"a\xD800" "b",       "a:b",                   1},
      {"a low one alone",       u"a\xDC00" "b",       "a:b",                   1},
      {"a high one at the end", u"ab\xD800",          "ab:",                   1},
      {"a pair the wrong way",  u"\xDC00\xD800",      "::",                    2},
  };
  // clang-format on
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(utf16ToUtf8(c.wide, ':', &text), c.unpaired);
    EXPECT_EQ(text, c.utf8);
  }
}

TEST(Utf16Test, ArgumentsComeAsUtf8ArgvWithTheUnpairedCounted) {
  Utf8Arguments args({u"vxmend", u"-c",
                      u"h\u0436\u8868"
                      "01",
                      u"x\xD800"
                      "01",
                      u""});
  ASSERT_EQ(args.count(), 5);
  char** argv = args.values();
  EXPECT_STREQ(argv[0], "vxmend");
  EXPECT_STREQ(argv[1], "-c");
  EXPECT_STREQ(argv[2],
               "h\xd0\xb6\xe8\xa1\xa8"
               "01");
  EXPECT_STREQ(argv[3], "x:01");
  EXPECT_STREQ(argv[4], "");
  EXPECT_EQ(argv[5], nullptr);
  EXPECT_EQ(args.unpaired(), 1);
}

}  // namespace
