/*
 * Exercises the parsing, matching and printing of ModelInfoTable. The tests build their tables,
 * and the drawings to match them with, from text in memory through small helpers, then read the
 * records back; one test reads real files from a temporary folder. Drawing coordinates are written
 * a thousand times larger than the table's, because the vertex list scales them as it reads. Where
 * input is drawn at random, a fixed seed repeats it in every run, and a plain reference or a
 * second way of parsing supplies the expected result.
 */
#include "modelinfo/model_info_table.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "drawing/dxf_vertex_list.h"
#include "reference.h"
#include "test_util.h"

namespace {

// The result of parse() is dropped because count() holds the same number afterwards, INFO_FULL
// included. The table is made without anySize, so it takes MAX_ENTRIES - 1 lines at most.
std::unique_ptr<ModelInfoTable> parse(const std::string& text) {
  std::unique_ptr<ModelInfoTable> table(new ModelInfoTable("model"));
  table->parse(text.data(), text.size());
  return table;
}

// The text is pairs of lines, a group code and its value: 10, 20 and 30 carry x, y and z. A value
// of 1000 becomes 1.0 in the list, the unit the table's records use.
std::unique_ptr<DxfVertexList> drawing(const std::string& dxf) {
  std::unique_ptr<DxfVertexList> list(new DxfVertexList("drawing", 0.0));
  list->parse(dxf.data(), dxf.size());
  return list;
}

std::string printed(const ModelInfoTable& table) {
  CapturedStream out;
  table.printList(out.get());
  return out.text();
}

TEST(ModelInfoTableTest, ConvertsSevenFields) {
  // The fields alternate: offset, x, word 0, y, word 1, z, word 2. Offset and words are
  // hexadecimal with or without 0x, so the second line's "10" is 16, while its "1E2" stands in a
  // coordinate's place and is 100. That line also mixes tabs, repeated blanks and a CR LF end.
  auto table =
      parse("0x1C 1.5 3F800000 -2e-3 0xc0000000 0 ABCDEF01\n10\t0.25  1  +3.5 2 1E2 3\r\n");
  ASSERT_EQ(table->count(), 2);
  const ModelInfoRecord& a = table->record(0);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.xprOffset, 0x1Cu);
  EXPECT_EQ(a.catWords[0], 0x3F800000u);
  EXPECT_EQ(a.catWords[1], 0xC0000000u);
  EXPECT_EQ(a.catWords[2], 0xABCDEF01u);
  EXPECT_EQ(a.x, 1.5);
  EXPECT_EQ(a.y, -2e-3);
  EXPECT_EQ(a.z, 0.0);
  EXPECT_EQ(a.vertexIndex, -1);
  const ModelInfoRecord& b = table->record(1);
  EXPECT_TRUE(b.complete);
  EXPECT_EQ(b.xprOffset, 0x10u);
  EXPECT_EQ(b.z, 100.0);
}

TEST(ModelInfoTableTest, IncompleteLinesTakeRecordsButNeverMatch) {
  struct Case {
    const char* name;
    const char* line;
    uint32_t xprOffset;  // what converted
    double x;
  };
  // Conversion goes from left to right and stops at the first field that fails: what came before
  // keeps its value and the rest stays zero. So "word beyond 32 bits" still shows offset 0x10,
  // while a bad offset leaves 0. The negative word, negated in 64 bits, would wrap to 1 and pass a
  // check of its size alone, so the sign itself has to be refused.
  const Case CASES[] = {
      {"blank", "", 0, 0.0},
      {"heading", "offset x cat0 y cat1 z cat2", 0, 0.0},
      {"six fields", "20 0 1 0 2 0", 0x20, 0.0},
      {"offset beyond 32 bits", "100000010 0 1 0 2 0 3", 0, 0.0},
      {"word beyond 32 bits", "10 0 1 0 2 0 FFFFFFFFF", 0x10, 0.0},
      // 2^64 + 0x10: a reader that kept the low 64 bits would see 0x10.
      {"offset beyond 64 bits", "10000000000000010 0 1 0 2 0 3", 0, 0.0},
      {"negative offset", "-10 0 1 0 2 0 3", 0, 0.0},
      {"negative word wrapping to a small value", "10 0 -FFFFFFFFFFFFFFFF 0 2 0 3", 0x10, 0.0},
  };
  auto origin = drawing("10\n0\n20\n0\n30\n0\n");
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto table = parse(std::string(c.line) + "\n");
    ASSERT_EQ(table->count(), 1);
    EXPECT_FALSE(table->record(0).complete);
    EXPECT_EQ(table->record(0).xprOffset, c.xprOffset);
    EXPECT_EQ(table->record(0).x, c.x);
    // Even against a vertex at the origin, where its zeros would fit.
    EXPECT_EQ(table->matchVertices(*origin), -1);
    EXPECT_EQ(table->record(0).vertexIndex, -1);
  }
}

// Lines where one sscanf call of MinGW's would read otherwise than glibc's.
TEST(ModelInfoTableTest, FieldsReadAsGlibcReadsThem) {
  struct Case {
    const char* name;
    const char* line;
    bool complete;
    uint32_t word0;
    double x;
  };
  // In the last case the offset is converted before x fails, so it is 0x10 as in the others, and
  // word 0 stays 0 although a 7 follows.
  const Case CASES[] = {
      // MinGW's "%lf" rounds this to 531.6036654383449 (one unit lower).
      {"coordinate rounded once", "10 531.60366543834499 7 0 0 0 0", true, 7, 531.60366543834499},
      // glibc takes "1e" whole, so word 0 is the 5 after it.
      {"exponent without digits", "10 1e 5 0 0 0 0", true, 5, 1.0},
      // MinGW's "%lf" takes "0xp1" for zero.
      {"hexadecimal prefix without digits", "10 0xp1 7 0 0 0 0", false, 0, 0.0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto table = parse(std::string(c.line) + "\n");
    ASSERT_EQ(table->count(), 1);
    const ModelInfoRecord& r = table->record(0);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.xprOffset, 0x10u);
    EXPECT_EQ(r.catWords[0], c.word0);
    EXPECT_EQ(r.x, c.x);
  }
}

// Hexadecimal fields of every form, against one sscanf of the seven fields;
// a field beyond 32 bits or with a minus sign before a nonzero value makes
// the line incomplete.
TEST(ModelInfoTableTest, HexadecimalFieldsReadAsSscanfReadsThem) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Makes one field: up to two blanks, a sign, a prefix, digits and a tail. One field in four
  // draws 0 to 19 digits, to reach empty numbers and those beyond 32 and 64 bits; the others have
  // 1 to 8. A tail is stuck to the digits, so it is left for the next field to read: after "10.5"
  // the x coordinate is .5, and everything behind it shifts by one.
  auto field = [&] {
    std::string f = std::string(static_cast<size_t>(pick(3)), pick(2) ? ' ' : '\t');
    const char* signs[] = {"", "", "", "-", "+"};
    const char* prefixes[] = {"", "", "0x", "0X", "0"};
    f += signs[pick(5)];
    f += prefixes[pick(5)];
    int digits = pick(4) == 0 ? pick(20) : 1 + pick(8);
    for (int d = 0; d < digits; ++d) f += "0123456789abcdefABCDEF"[pick(22)];
    const char* tails[] = {"", "", "", "g", "x", ".5", "-"};
    return f + tails[pick(7)];
  };
  for (int round = 0; round < 20000; ++round) {
    std::string line = field() + " 0.5 " + field() + " -1 " + field() + " 2 " + field();
    SCOPED_TRACE(line);
    const ModelInfoRecord expected = sscanfRecord(line);
    auto table = parse(line + "\n");
    const ModelInfoRecord& r = table->record(0);
    ASSERT_EQ(r.complete, expected.complete);
    // For an incomplete line only the flag has to agree; the values converted before the failure
    // are not compared.
    if (r.complete) {
      EXPECT_EQ(r.xprOffset, expected.xprOffset);
      for (int w = 0; w < 3; ++w) EXPECT_EQ(r.catWords[w], expected.catWords[w]);
    }
  }
}

// A line gives one record whatever its length: here one of 314 characters, whose trailing blanks
// do not spoil its seven fields, and one of 127 blanks.
TEST(ModelInfoTableTest, LongLineIsOneRecord) {
  std::string padded = "10 0 1 0 2 0 3" + std::string(300, ' ') + "\n";
  auto table = parse(padded + std::string(127, ' ') + "\n");
  EXPECT_EQ(table->count(), 2);
  EXPECT_TRUE(table->record(0).complete);
}

// The limit counts lines, not usable records: the line that tips the table over is a blank one.
TEST(ModelInfoTableTest, CapacityEdges) {
  std::string lines;
  for (int j = 0; j < MAX_ENTRIES - 1; ++j) lines += "0 0 0 0 0 0 0\n";
  EXPECT_EQ(parse(lines)->count(), MAX_ENTRIES - 1);
  EXPECT_EQ(parse(lines + "\n")->count(), ModelInfoTable::INFO_FULL);
}

TEST(ModelInfoTableTest, AnySizeReadsPastTheCapacityAndMatches) {
  struct Case {
    int lines;
    int plain;  // without anySize
  };
  // The last line count that fits, the first that does not, and one well past the limit.
  const Case CASES[] = {{MAX_ENTRIES - 1, MAX_ENTRIES - 1},
                        {MAX_ENTRIES, ModelInfoTable::INFO_FULL},
                        {6000, ModelInfoTable::INFO_FULL}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.lines);
    // Record j at (j, 0, -j) scaled; the drawing holds the same points in
    // reverse, so vertex i is record lines - 1 - i.
    std::string table, dxf;
    for (int j = 0; j < c.lines; ++j) {
      char line[96];
      snprintf(line, sizeof line, "%x %d %x 0 %x %d %x\n", 0x40 + 12 * j, j, j, j, -j, j);
      table += line;
      // The drawing lists its points from the highest down: at j = 0 of 6000 lines, k is 5999 and
      // the vertex is written at 5999000, which scales to the x of record 5999.
      const int k = c.lines - 1 - j;
      dxf += "10\n" + std::to_string(k * 1000) + "\n20\n0\n30\n" + std::to_string(-k * 1000) + "\n";
    }
    EXPECT_EQ(parse(table)->count(), c.plain);
    ModelInfoTable any("model", true);
    ASSERT_EQ(any.parse(table.data(), table.size()), c.lines);
    DxfVertexList original("drawing", 0.0, false, true);
    ASSERT_EQ(original.parse(dxf.data(), dxf.size()), c.lines);
    EXPECT_EQ(any.matchVertices(original), 0);
    for (int j = 0; j < c.lines; ++j) {
      ASSERT_EQ(any.record(j).vertexIndex, c.lines - 1 - j) << j;
      ASSERT_EQ(any.record(j).xprOffset, static_cast<uint32_t>(0x40 + 12 * j));
    }
  }
}

TEST(ModelInfoTableTest, MatchBoundIsStrict) {
  auto origin = drawing("10\n0\n20\n0\n30\n0\n");
  // The vertex lies at zero, so each difference is exactly the number written. Records 0 and 2 are
  // inside the bound on x and y; records 1 and 3 differ by exactly 1e-8, on x and z, and must stay
  // out. The result is still 0, since it asks for a record for each vertex and not the reverse.
  auto table =
      parse("0 0.5e-8 0 0 0 0 0\n0 1e-8 0 0 0 0 0\n0 0 0 -0.9e-8 0 0 0\n0 0 0 0 0 -1e-8 0\n");
  EXPECT_EQ(table->matchVertices(*origin), 0);
  EXPECT_EQ(table->record(0).vertexIndex, 0);
  EXPECT_EQ(table->record(1).vertexIndex, -1);
  EXPECT_EQ(table->record(2).vertexIndex, 0);
  EXPECT_EQ(table->record(3).vertexIndex, -1);
}

TEST(ModelInfoTableTest, EveryMatchingRecordTakesTheLastMatchingVertex) {
  // Drawing units: the second vertex is 0.004e-6 scaled from the first, so a
  // record between them matches both.
  auto list = drawing("10\n1\n20\n0\n30\n0\n10\n1.000004\n20\n0\n30\n0\n10\n5\n20\n5\n30\n5\n");
  // The rest depends on both close vertices being kept: tolerance 0.0 must not merge them.
  ASSERT_EQ(list->count(), 3);
  // Record 0 has x and z of the third vertex but y = 5 instead of 0.005, so one wrong axis rules
  // it out. Record 1 lies 2e-9 from each of the first two vertices and takes the later, index 1.
  // Records 2 and 3 are equal and both get index 2, as a match does not use a record up.
  auto table = parse(
      "0 0.005 0 5 0 0.005 0\n"
      "0 0.001000002 0 0 0 0 0\n"
      "0 0.005 0 0.005 0 0.005 0\n"
      "0 0.005 0 0.005 0 0.005 0\n");
  EXPECT_EQ(table->matchVertices(*list), 0);
  EXPECT_EQ(table->record(0).vertexIndex, -1);
  EXPECT_EQ(table->record(1).vertexIndex, 1);
  EXPECT_EQ(table->record(2).vertexIndex, 2);
  EXPECT_EQ(table->record(3).vertexIndex, 2);
}

TEST(ModelInfoTableTest, MatchResult) {
  auto empty = drawing("");
  // With no vertices there is nothing left unmatched, so even an empty table succeeds.
  EXPECT_EQ(parse("")->matchVertices(*empty), 0);
  auto one = drawing("10\n1\n20\n2\n30\n3\n");
  EXPECT_EQ(parse("")->matchVertices(*one), -1);
  // A vertex without a record fails the match, the others are still matched.
  auto two = drawing("10\n9\n20\n9\n30\n9\n10\n1\n20\n2\n30\n3\n");
  auto table = parse("4 0.001 0 0.002 0 0.003 0\n");
  EXPECT_EQ(table->matchVertices(*two), -1);
  EXPECT_EQ(table->record(0).vertexIndex, 1);
}

TEST(ModelInfoTableTest, ReadsFileAndReportsMissingOne) {
  TempDir dir;
  writeFile(dir.file("body01.lst"), "heading\r\n10 0 1 0 2 0 3\r\n");
  // The name is given without its extension; the table adds ".lst". The heading line counts as a
  // record, hence 2.
  ModelInfoTable table(dir.file("body01"));
  EXPECT_EQ(table.read(), 2);
  ModelInfoTable missing(dir.file("none"));
  EXPECT_EQ(missing.read(), ModelInfoTable::INFO_CANNOT_OPEN);
  // Unlike INFO_FULL, the code for a file that cannot be opened is returned only and does not
  // replace the count.
  EXPECT_EQ(missing.count(), 0);
}

TEST(ModelInfoTableTest, PrintListFormat) {
  auto list = drawing("10\n1000\n20\n2000\n30\n-3000\n");
  auto table = parse("10 1 0 2 0 -3 0\nheading\n");
  // The last column prints the index set here; the heading line never matches and keeps its zeros
  // and -1.
  table->matchVertices(*list);
  EXPECT_EQ(printed(*table),
            "\n=== Model information file : model.lst ===\n"
            "   0 :   1.00000000,   2.00000000,  -3.00000000,   0\n"
            "   1 :   0.00000000,   0.00000000,   0.00000000,  -1\n");
}

}  // namespace

namespace {

// Records at and around the 1e-8 bound of vertices on a lattice, with NaN,
// infinities, far values and incomplete lines, against the plain search.
TEST(ModelInfoTableTest, MatchingAgreesWithPlainSearch) {
  std::mt19937 random(5);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Added to a vertex's coordinate, these fall inside, on and just outside the bound. Near 50 the
  // sum is rounded, so which side 1e-8 lands on is left to the plain search and not written down
  // as an expected value.
  const double offsets[] = {0, 0.5e-8, -0.5e-8, 0.99e-8, -0.99e-8, 1e-8, -1e-8, 1.01e-8, 3e-8};
  const char* odd[] = {"nan", "inf", "-inf", "1e20", "-0"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string dxf;
    int n = 1 + pick(round % 10 == 0 ? 2000 : 60);
    for (int t = 0; t < n; ++t) {
      for (int axis = 0; axis < 3; ++axis) {
        char value[32];
        if (pick(50) == 0) {
          snprintf(value, sizeof value, "%s", odd[pick(5)]);
        } else {
          // Few distinct values, 3 apart in two clusters around 0 and 50000, so that many vertices
          // share coordinates. Scaled, the step is 0.003, far more than the largest offset, 3e-8.
          snprintf(value, sizeof value, "%d", pick(7) * 3 - 9 + (pick(2) ? 50000 : 0));
        }
        dxf += std::to_string(10 * (axis + 1)) + "\n" + value + "\n";
      }
    }
    std::unique_ptr<DxfVertexList> list(new DxfVertexList("drawing", -1.0));
    list->parse(dxf.data(), dxf.size());
    ASSERT_GT(list->count(), 0);
    std::vector<Vertex3> vertices;
    // Read back from the list, so that the plain search works on the same scaled doubles as the
    // table's own.
    for (int k = 0; k < list->count(); ++k) vertices.push_back(list->vertex(k));

    std::string lst;
    // From none to 2n + 4 records: some rounds leave vertices without a record and expect -1.
    int records = pick(2 * n + 5);
    for (int j = 0; j < records; ++j) {
      if (pick(20) == 0) {
        lst += "heading\n";
        continue;
      }
      const Vertex3& v = vertices[static_cast<size_t>(pick(list->count()))];
      double c[3] = {v.x, v.y, v.z};
      std::string line = "10";
      for (int axis = 0; axis < 3; ++axis) {
        char value[40];
        if (pick(60) == 0) {
          snprintf(value, sizeof value, "%s", odd[pick(5)]);
        } else {
          // Seventeen significant digits bring a double back exactly, so the text does not move a
          // record across the bound.
          snprintf(value, sizeof value, "%.17g", c[axis] + offsets[pick(9)]);
        }
        line += std::string(" ") + value + " 0";
      }
      lst += line + "\n";
    }
    std::unique_ptr<ModelInfoTable> table = parse(lst);
    std::vector<PlainRecord> plain;
    for (int j = 0; j < table->count(); ++j) {
      const ModelInfoRecord& r = table->record(j);
      plain.push_back(PlainRecord{Vertex3{r.x, r.y, r.z}, r.complete});
    }
    bool allFound = false;
    std::vector<int> expected = plainMatch(vertices, plain, &allFound);
    EXPECT_EQ(table->matchVertices(*list), allFound ? 0 : -1);
    for (int j = 0; j < table->count(); ++j) {
      EXPECT_EQ(table->record(j).vertexIndex, expected[static_cast<size_t>(j)]) << j;
    }
  }
}

}  // namespace

namespace {

// A table large enough to be parsed in parts, its lines of every kind (CR
// LF, a lone CR, a NUL, blank, partial, no line end at the last), against
// the same lines parsed in small pieces one after the other.
TEST(ModelInfoTableTest, TableParsedInPartsGivesTheRecordsOfOneParse) {
  std::mt19937 random(17);
  // The fourth literal is split after \x00 because a hexadecimal escape would otherwise take the 7
  // into itself.
  const char* odd[] = {"\r",
                       "",
                       " 5 1.5",
                       "\x00"
                       "7 1 0 2 0 3 0",
                       "zz 1 2",
                       "  ff 1e300 0 -0 0 nan 0"};
  for (const bool endsInLineEnd : {true, false}) {
    SCOPED_TRACE(endsInLineEnd);
    std::vector<std::string> lines;
    size_t size = 0;
    while (size < (size_t(9) << 20) / 2) {
      std::string line;
      if (random() % 10 == 0) {
        const size_t k = random() % 6;
        // The length of the line with the NUL is given by number, since strlen would stop at its
        // first byte.
        line.assign(odd[k], k == 3 ? 13 : strlen(odd[k]));
      } else {
        char text[120];
        snprintf(text, sizeof text, "%x %.17g %x %.6f %x %g %x", static_cast<unsigned>(random()),
                 static_cast<double>(random()) * 1e-3, static_cast<unsigned>(random() % 99),
                 static_cast<double>(random() % 1000) / 7, 3u, -static_cast<double>(random() % 5),
                 static_cast<unsigned>(random()));
        line = text;
      }
      line += random() % 3 == 0 ? "\r\n" : "\n";
      size += line.size();
      lines.push_back(line);
    }
    // Only the final LF goes, so a CR before it stays; the count must still equal the number of
    // lines.
    if (!endsInLineEnd) lines.back().resize(lines.back().size() - 1);
    std::string whole;
    for (const std::string& l : lines) whole += l;
    ModelInfoTable inParts("t", true);
    ASSERT_EQ(inParts.parse(whole.data(), whole.size()), static_cast<int>(lines.size()));
    // Each parse() adds to the records already in the table, so pieces cut at line ends build up
    // the whole table in order.
    ModelInfoTable inPieces("t", true);
    std::string piece;
    for (const std::string& l : lines) {
      piece += l;
      if (piece.size() > 4096) {
        inPieces.parse(piece.data(), piece.size());
        piece.clear();
      }
    }
    inPieces.parse(piece.data(), piece.size());
    ASSERT_EQ(inPieces.count(), inParts.count());
    for (int j = 0; j < inParts.count(); ++j) {
      const ModelInfoRecord& a = inParts.record(j);
      const ModelInfoRecord& b = inPieces.record(j);
      // Coordinates are compared as bytes: with ==, a NaN would differ from itself and -0 would
      // pass for 0.
      ASSERT_TRUE(a.xprOffset == b.xprOffset && memcmp(a.catWords, b.catWords, 12) == 0 &&
                  memcmp(&a.x, &b.x, 8) == 0 && memcmp(&a.y, &b.y, 8) == 0 &&
                  memcmp(&a.z, &b.z, 8) == 0 && a.complete == b.complete)
          << j;
    }
    // The end-of-file byte ends the text wherever it lies.
    std::string cut = whole;
    cut[cut.size() / 3] = '\x1a';
    ModelInfoTable atMark("t", true);
    // The mark can fall inside a line; the part in front of it is then a last line without an end,
    // which both tables must count alike.
    const std::string before = cut.substr(0, cut.size() / 3);
    ModelInfoTable plain("t", true);
    plain.parse(before.data(), before.size());
    EXPECT_EQ(atMark.parse(cut.data(), cut.size()), plain.count());
  }
}

}  // namespace
