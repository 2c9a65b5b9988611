#include "io/text_output.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// A stream open for reading only, unbuffered: every write to it fails at
// once.
FILE* unwritable(const TempDir& dir) {
  writeFile(dir.file("report.txt"), "");
  FILE* f = fopen(dir.file("report.txt").c_str(), "r");
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// The reason is the failed write's, however many calls after it left
// another (a backup looked up and not found, say) before the run ends.
TEST(TextOutputTest, KeepsTheReasonOfTheFirstFailedWrite) {
  TempDir dir;
  FILE* probe = unwritable(dir);
  ASSERT_NE(probe, nullptr);
  errno = 0;
  fputs("x", probe);
  const int writeReason = errno;
  fclose(probe);
  ASSERT_NE(writeReason, 0);
  ASSERT_NE(writeReason, ENOENT);

  struct Case {
    const char* name;
    void (*write)(TextOutput& out);
  };
  const Case CASES[] = {
      {"print", [](TextOutput& out) { out.print("%d records\n", 4); }},
      {"put", [](TextOutput& out) { out.put("vertex\n"); }},
      {"write", [](TextOutput& out) { out.write("abc", 3); }},
      {"coordinates", [](TextOutput& out) { out.coordinates(1.0, 2.0, 3.0); }},
      // A listing given the stream itself.
      {"took",
       [](TextOutput& out) {
         fputs("=== DXF file ===\n", out.stream());
         out.took();
       }},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    FILE* stream = unwritable(dir);
    ASSERT_NE(stream, nullptr);
    TextOutput out(stream);
    c.write(out);
    EXPECT_TRUE(out.failed());
    errno = ENOENT;
    out.put("the rest\n");
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.reason(), writeReason);
    fclose(stream);
  }
}

}  // namespace
