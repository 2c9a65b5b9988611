#include "drawing/dxf_vertex_list.h"

#include <cmath>
#include <cstring>
#include <random>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "text/print_number.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

std::unique_ptr<DxfVertexList> parse(const std::string& dxf, double tolerance = 0.0) {
  std::unique_ptr<DxfVertexList> list(new DxfVertexList("drawing", tolerance));
  list->parse(dxf.data(), dxf.size());
  return list;
}

// The vertices held, in the drawing unit, rounded to whole units.
std::vector<std::vector<long>> corners(const DxfVertexList& list) {
  std::vector<std::vector<long>> result;
  for (int k = 0; k < list.count(); ++k) {
    const Vertex3& v = list.vertex(k);
    result.push_back(
        {std::lround(v.x / DXF_SCALE), std::lround(v.y / DXF_SCALE), std::lround(v.z / DXF_SCALE)});
  }
  return result;
}

// One 10/20/30 point per vertex, in the drawing unit.
std::string points(int n, int start = 0) {
  std::string dxf;
  for (int k = start; k < start + n; ++k) {
    dxf += "0\nPOINT\n10\n" + std::to_string(k) + "\n20\n" + std::to_string(2 * k) + "\n30\n" +
           std::to_string(-k) + "\n";
  }
  return dxf;
}

std::string printed(const DxfVertexList& list) {
  CapturedStream out;
  list.printList(out.get());
  return out.text();
}

TEST(DxfVertexListTest, TakesCornersInOrderOfFirstAppearance) {
  struct Case {
    const char* name;
    std::string dxf;
    std::vector<std::vector<long>> corners;
  };
  const Case CASES[] = {
      {"LINE gives start and end",
       "0\nLINE\n8\n0\n10\n1\n20\n2\n30\n3\n11\n4\n21\n5\n31\n6\n",
       {{1, 2, 3}, {4, 5, 6}}},
      {"3DFACE gives three corners, never the fourth",
       "0\n3DFACE\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n1\n22\n1\n32\n0\n"
       "13\n0\n23\n1\n33\n0\n",
       {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}},
      {"shared corner held once",
       "10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n10\n0\n20\n0\n30\n0\n11\n5\n21\n5\n31\n5\n",
       {{0, 0, 0}, {1, 0, 0}, {5, 5, 5}}},
      {"codes combine whatever their last digit", "11\n7\n20\n8\n32\n9\n", {{7, 8, 9}}},
      {"header triples and pairs after EOF count",
       "0\nSECTION\n2\nHEADER\n9\n$INSBASE\n10\n1\n20\n1\n30\n1\n0\nENDSEC\n0\nEOF\n"
       "10\n2\n20\n2\n30\n2\n",
       {{1, 1, 1}, {2, 2, 2}}},
      {"Z before any X or Y uses zero", "30\n4\n", {{0, 0, 4}}},
      {"code line without integer keeps the code",
       "10\n1\n20\n2\n30\n3\nxx\n4\n",
       {{1, 2, 3}, {1, 2, 4}}},
      {"first code line without integer selects nothing", "xx\nzz\n30\n1\n", {{0, 0, 1}}},
      {"leading blanks in code and value lines", "  10\n  3\n 20\n 4\n  30\n 5\n", {{3, 4, 5}}},
      {"exponent and sign", "10\n-1e3\n20\n+2.0E1\n30\n0\n", {{-1000, 20, 0}}},
      {"odd number of lines drops the last code", "10\n1\n20\n2\n30\n3\n30\n", {{1, 2, 3}}},
      {"no Z codes", "10\n1\n20\n2\n13\n3\n23\n3\n33\n3\n", {}},
      {"empty drawing", "", {}},
      {"CR LF line ends", "10\r\n1\r\n20\r\n2\r\n30\r\n3\r\n", {{1, 2, 3}}},
      {"0x1A ends the drawing", "10\n1\n20\n2\n30\n3\n\x1a\n30\n9\n", {{1, 2, 3}}},
      {"last line without line end", "10\n1\n20\n2\n30\n3", {{1, 2, 3}}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DxfVertexList> list = parse(c.dxf);
    EXPECT_EQ(list->count(), static_cast<int>(c.corners.size()));
    EXPECT_EQ(corners(*list), c.corners);
  }
}

TEST(DxfVertexListTest, LongLinesAreOneLine) {
  // Split after 127 characters, the tail "30" of this text value would turn
  // into a code line and the next code line "10" into a Z value.
  std::string dxf = "1\n" + std::string(127, 'a') + "30\n10\n1\n20\n2\n30\n3\n";
  // A 127-character value must not be followed by a phantom empty line.
  dxf += "1\n" + std::string(127, 'c') + "\n30\n4\n";
  std::unique_ptr<DxfVertexList> list = parse(dxf);
  EXPECT_EQ(corners(*list), (std::vector<std::vector<long>>{{1, 2, 3}, {1, 2, 4}}));
}

TEST(DxfVertexListTest, ToleranceBoundIsInclusive) {
  const std::string first = "10\n0\n20\n0\n30\n0\n";
  EXPECT_EQ(parse(first + "10\n500\n20\n0\n30\n0\n", 0.5)->count(), 1);
  EXPECT_EQ(parse(first + "10\n501\n20\n0\n30\n0\n", 0.5)->count(), 2);
  // Within on two axes but not the third is a new vertex.
  EXPECT_EQ(parse(first + "10\n100\n20\n100\n30\n900\n", 0.5)->count(), 2);
}

TEST(DxfVertexListTest, NegativeToleranceDropsNothing) {
  const std::string vertex = "10\n1\n20\n1\n30\n1\n";
  EXPECT_EQ(parse(vertex + vertex + vertex, -1.0)->count(), 3);
  std::string many;
  for (int k = 0; k < MAX_ENTRIES; ++k) many += vertex;
  EXPECT_EQ(parse(many, -1.0)->count(), DxfVertexList::DXF_FULL);
}

TEST(DxfVertexListTest, CapacityEdges) {
  EXPECT_EQ(parse(points(MAX_ENTRIES - 1))->count(), MAX_ENTRIES - 1);
  EXPECT_EQ(parse(points(MAX_ENTRIES))->count(), DxfVertexList::DXF_FULL);
  // Repeats do not count toward the capacity.
  EXPECT_EQ(parse(points(MAX_ENTRIES - 1) + points(10))->count(), MAX_ENTRIES - 1);
}

TEST(DxfVertexListTest, AnySizeReadsPastTheCapacity) {
  struct Case {
    int points;
    int plain;  // without anySize
  };
  const Case CASES[] = {{MAX_ENTRIES - 1, MAX_ENTRIES - 1},
                        {MAX_ENTRIES, DxfVertexList::DXF_FULL},
                        {6000, DxfVertexList::DXF_FULL}};
  TempDir dir;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.points);
    // Each point twice: the repeats are dropped either way.
    const std::string dxf = points(c.points) + points(c.points);
    EXPECT_EQ(parse(dxf)->count(), c.plain);
    writeFile(dir.file("big.dxf"), dxf);
    for (int threads : {0, 4}) {
      DxfVertexList list(dir.file("big"), 0.0, false, true);
      list.setThreads(threads, 4096);
      ASSERT_EQ(list.read(), c.points);
      // The last vertex is the last point's, from its own lines.
      const Vertex3& last = list.vertex(c.points - 1);
      EXPECT_EQ(std::lround(last.x / DXF_SCALE), c.points - 1);
      EXPECT_EQ(std::lround(last.y / DXF_SCALE), 2 * (c.points - 1));
      EXPECT_EQ(list.vertexLine(c.points - 1), 8 * (c.points - 1) + 3);
      EXPECT_EQ(list.vertexPoint(c.points - 1), c.points - 1);
    }
  }
}

TEST(DxfVertexListTest, CoordinateWithoutNumberFails) {
  EXPECT_EQ(parse("10\n1\n20\nabc\n30\n3\n")->count(), DxfVertexList::DXF_BAD_VALUE);
  EXPECT_EQ(parse("10\n1\n20\n2\n30\n\n")->count(), DxfVertexList::DXF_BAD_VALUE);
  // Other codes carry text freely.
  EXPECT_EQ(parse("1\nabc\n13\nxyz\n10\n1\n20\n2\n30\n3\n")->count(), 1);
}

// The facts a failure is described with: where each vertex began (its first
// coordinate's code line), its number among all points, the points dropped
// and the vertex each fell within, the line that failed.
TEST(DxfVertexListTest, TellsWhereVerticesAndFailuresAre) {
  std::vector<DroppedPoint> dropped;
  DxfVertexList list("drawing", 0.5);
  list.keepDropped(&dropped);
  const std::string dxf =
      "0\nLINE\n"                            // lines 1-2
      "10\n0\n20\n0\n30\n0\n"                // 3-8: vertex 0, point 0
      "11\n400\n21\n0\n31\n0\n"              // 9-14: point 1, within 0.5 of vertex 0
      "30\n7000\n"                           // 15-16: vertex 1, point 2, X 400 and Y 0 kept
      "0\nPOINT\n10\n9000\n20\n0\n30\n0\n";  // 17-24: vertex 2, point 3
  ASSERT_EQ(list.parse(dxf.data(), dxf.size()), 3);
  EXPECT_EQ((std::vector<int>{list.vertexLine(0), list.vertexLine(1), list.vertexLine(2)}),
            (std::vector<int>{3, 15, 19}));
  EXPECT_EQ((std::vector<int>{list.vertexPoint(0), list.vertexPoint(1), list.vertexPoint(2)}),
            (std::vector<int>{0, 2, 3}));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].point, 1);
  EXPECT_EQ(dropped[0].line, 9);
  EXPECT_EQ(dropped[0].near, 0);
  EXPECT_DOUBLE_EQ(dropped[0].at.x, 0.4);

  std::unique_ptr<DxfVertexList> bad = parse("10\n1\n\n2\n20\n  mm 1.5\n30\n3\n");
  EXPECT_EQ(bad->count(), DxfVertexList::DXF_BAD_VALUE);
  EXPECT_EQ(bad->failureLine(), 6);
  EXPECT_EQ(bad->badCode(), 20);
  EXPECT_EQ(bad->badText(), "  mm 1.5");
  const std::string longText(500, 'x');
  EXPECT_EQ(parse("30\n" + longText + "\n")->badText(), longText.substr(0, 60));

  // The vertex that overfills the list began on its 10 line: 8 lines a point.
  std::unique_ptr<DxfVertexList> full = parse(points(MAX_ENTRIES + 5));
  EXPECT_EQ(full->count(), DxfVertexList::DXF_FULL);
  EXPECT_EQ(full->failureLine(), 8 * (MAX_ENTRIES - 1) + 3);
}

// With the hook, every coordinate whose number is followed by more than
// blanks is counted, its line, code, text and the characters taken kept;
// the value read is that of the number alone, hook or not.
TEST(DxfVertexListTest, CountsCoordinatesReadInPart) {
  PartialNumbers partial;
  DxfVertexList list("drawing", 0.0);
  list.keepPartial(&partial);
  // The literal ends in s, so that the NUL in it stays.
  const std::string dxf =
      "10\n-3000.0x\n"  // lines 1-2: the mark after the number
      "20\n48S0.0\n"    // 3-4: a letter in the number's place
      "30\n 7 \t\n"     // 5-6: blanks around it only: read whole
      "11\n1\r\n"       // 7-8: CR LF reads as LF
      "21\n2 mm\n"      // 9-10: a unit
      "31\n3\0junk\n"   // 11-12: a NUL ends the line's text
      "8\nLAYER-1x\n"   // 13-14: not a coordinate
      "10\n  1e3,\n"    // 15-16: blanks before the number are taken too
      "20\n0\n30\n0\n"s;
  ASSERT_EQ(list.parse(dxf.data(), dxf.size()), 3);
  EXPECT_DOUBLE_EQ(list.vertex(0).x, -3.0);
  EXPECT_DOUBLE_EQ(list.vertex(0).y, 0.048);
  EXPECT_DOUBLE_EQ(list.vertex(1).y, 0.002);
  EXPECT_EQ(partial.total, 4);
  ASSERT_EQ(partial.first.size(), 4u);
  struct Expected {
    int line;
    int code;
    const char* text;
    size_t used;
  };
  const Expected EXPECTED[] = {
      {2, 10, "-3000.0x", 7}, {4, 20, "48S0.0", 2}, {10, 21, "2 mm", 1}, {16, 10, "  1e3,", 5}};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(partial.first[k].line, EXPECTED[k].line);
    EXPECT_EQ(partial.first[k].code, EXPECTED[k].code);
    EXPECT_EQ(partial.first[k].text, EXPECTED[k].text);
    EXPECT_EQ(partial.first[k].used, EXPECTED[k].used);
  }

  // Past the first MAX_KEPT only the count grows.
  std::string many;
  for (int k = 0; k < 30; ++k) many += "10\n" + std::to_string(k) + "m\n20\n0\n30\n0\n";
  PartialNumbers counted;
  DxfVertexList big("drawing", 0.0);
  big.keepPartial(&counted);
  ASSERT_EQ(big.parse(many.data(), many.size()), 30);
  EXPECT_EQ(counted.total, 30);
  ASSERT_EQ(counted.first.size(), PartialNumbers::MAX_KEPT);
  EXPECT_EQ(counted.first.back().text, "19m");
  EXPECT_EQ(corners(big), corners(*parse(many)));
}

TEST(DxfVertexListTest, BinaryDrawingFails) {
  std::string binary("AutoCAD Binary DXF\r\n\x1a\0", 22);
  binary += std::string("\x00\x10\x00\x00\x00\x00\x00\x00\xf0\x3f", 10);
  EXPECT_EQ(parse(binary)->count(), DxfVertexList::DXF_BINARY);
  // The same words as text are an ordinary, empty drawing.
  EXPECT_EQ(parse("AutoCAD Binary DXF\n0\nEOF\n")->count(), 0);
}

TEST(DxfVertexListTest, ReadsFileAndReportsMissingOne) {
  TempDir dir;
  writeFile(dir.file("body_org.dxf"), "10\n1\n20\n2\n30\n3\n");
  DxfVertexList list(dir.file("body_org"), 0.0);
  EXPECT_EQ(list.read(), 1);
  EXPECT_EQ(list.fileName(), dir.file("body_org.dxf"));

  DxfVertexList missing(dir.file("none"), 0.0);
  EXPECT_EQ(missing.read(), DxfVertexList::DXF_CANNOT_OPEN);
  EXPECT_EQ(missing.count(), 0);
  // A directory is no drawing.
  ASSERT_TRUE(makeDirectory(dir.file("folder.dxf")));
  DxfVertexList folder(dir.file("folder"), 0.0);
  EXPECT_EQ(folder.read(), DxfVertexList::DXF_CANNOT_OPEN);
}

TEST(DxfVertexListTest, PrintListFormat) {
  EXPECT_EQ(printed(*parse("")), "\n=== DXF file : drawing.dxf ===\n");
  EXPECT_EQ(printed(*parse("10\n1234.5\n20\n-2\n30\n0\n10\n-100000\n20\n0\n30\n1\n")),
            "\n=== DXF file : drawing.dxf ===\n"
            "   0 :   1.23450000,  -0.00200000,   0.00000000\n"
            "   1 : -100.00000000,   0.00000000,   0.00100000\n");
}

TEST(DxfVertexListTest, PrintListShowsTheSignOfNan) {
  // As glibc prints them, on every system (MinGW's printf drops the sign).
  EXPECT_EQ(printed(*parse("10\n-nan\n20\nnan\n30\n-inf\n10\ninf\n20\n-0\n30\n5\n")),
            "\n=== DXF file : drawing.dxf ===\n"
            "   0 :         -nan,          nan,         -inf\n"
            "   1 :          inf,  -0.00000000,   0.00500000\n");
}

}  // namespace

namespace {

// Drawings of coordinates on a coarse lattice, with repeats, points at the
// tolerance bound, signed zeros, NaN, infinities and far values, against the
// plain scan over the same triples.
TEST(DxfVertexListTest, DistinctVerticesAgreeWithPlainScan) {
  std::mt19937 random(99);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const double tolerances[] = {0.0,  -0.0,   -1.0,  0.0005,   0.001, 0.0015,
                               0.25, 1e-300, 1e300, INFINITY, NAN};
  const char* odd[] = {"nan", "-nan", "inf", "-inf", "-0", "1e20", "-1e20", "1e300", "0"};
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    double tolerance = tolerances[pick(11)];
    std::string dxf;
    std::vector<Vertex3> triples;
    int n = 1 + pick(round % 5 == 0 ? 3000 : 200);
    for (int t = 0; t < n; ++t) {
      double c[3];
      for (int axis = 0; axis < 3; ++axis) {
        char value[32];
        if (pick(40) == 0) {
          snprintf(value, sizeof value, "%s", odd[pick(9)]);
        } else {
          // Steps of 0.5 drawing units: 0.0005 scaled, the tolerance bound.
          snprintf(value, sizeof value, "%.1f", (pick(9) - 4) * 0.5 + pick(2) * 1000.0);
        }
        c[axis] = strtod(value, nullptr) * DXF_SCALE;
        dxf += std::to_string(10 * (axis + 1)) + "\n" + value + "\n";
      }
      triples.push_back(Vertex3{c[0], c[1], c[2]});
    }
    std::unique_ptr<DxfVertexList> list = parse(dxf, tolerance);
    std::vector<Vertex3> expected = plainDistinct(triples, tolerance);
    if (expected.size() >= static_cast<size_t>(MAX_ENTRIES)) {
      EXPECT_EQ(list->count(), DxfVertexList::DXF_FULL);
      continue;
    }
    ASSERT_EQ(list->count(), static_cast<int>(expected.size()));
    for (int k = 0; k < list->count(); ++k) {
      const Vertex3& v = list->vertex(k);
      const Vertex3& e = expected[static_cast<size_t>(k)];
      // Bit for bit, so that NaN and the sign of zero count too.
      EXPECT_EQ(memcmp(&v, &e, sizeof v), 0) << k;
    }
  }
}

}  // namespace

namespace {

TEST(DxfVertexListTest, EntitiesOnlyReadsTheEntitiesSection) {
  const std::string header =
      "0\nSECTION\n2\nHEADER\n9\n$EXTMIN\n10\n-7\n20\n-7\n30\n-7\n0\nENDSEC\n";
  const std::string face = "0\n3DFACE\n10\n1\n20\n2\n30\n3\n";
  struct Case {
    const char* name;
    std::string dxf;
    std::vector<std::vector<long>> corners;
  };
  const Case CASES[] = {
      {"header skipped",
       header + "0\nSECTION\n2\nENTITIES\n" + face + "0\nENDSEC\n0\nEOF\n",
       {{1, 2, 3}}},
      {"blocks skipped",
       "0\nSECTION\n2\nBLOCKS\n10\n5\n20\n5\n30\n5\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n" + face,
       {{1, 2, 3}}},
      {"after ENDSEC skipped",
       "0\nSECTION\n2\nENTITIES\n" + face + "0\nENDSEC\n10\n7\n20\n7\n30\n7\n",
       {{1, 2, 3}}},
      {"ENTITIES must follow SECTION at once",
       "0\nSECTION\n9\nx\n2\nENTITIES\n" + face + "2\nENTITIES\n" + face,
       {}},
      {"two entities sections",
       "0\nSECTION\n2\nENTITIES\n" + face + "0\nENDSEC\n" + header +
           "0\nSECTION\n2\nENTITIES\n10\n4\n20\n4\n30\n4\n0\nENDSEC\n",
       {{1, 2, 3}, {4, 4, 4}}},
      {"padded names and codes, CR LF",
       "  0\r\nSECTION \r\n  2\r\n ENTITIES\r\n 10\r\n1\r\n 20\r\n2\r\n 30\r\n3\r\n  "
       "0\r\nENDSEC\r\n",
       {{1, 2, 3}}},
      {"X and Y from outside do not count",
       "10\n9\n20\n9\n0\nSECTION\n2\nENTITIES\n30\n1\n",
       {{0, 0, 1}}},
      {"no entities section", header + face, {}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    DxfVertexList list("drawing", 0.0, true);
    list.parse(c.dxf.data(), c.dxf.size());
    EXPECT_EQ(corners(list), c.corners);
  }
  // Without the option the header's point comes first, as it always has.
  std::string dxf = CASES[0].dxf;
  EXPECT_EQ(corners(*parse(dxf)), (std::vector<std::vector<long>>{{-7, -7, -7}, {1, 2, 3}}));
  // Outside the section a value is not a coordinate, whatever it holds.
  std::string bad = "10\nnot a number\n0\nSECTION\n2\nENTITIES\n" + face;
  DxfVertexList entities("drawing", 0.0, true);
  EXPECT_EQ(entities.parse(bad.data(), bad.size()), 1);
  EXPECT_EQ(parse(bad)->count(), DxfVertexList::DXF_BAD_VALUE);
}

}  // namespace

namespace {

// Everything a read leaves, for two reads to be compared.
// Without the dropped points kept, a zero range takes the threads' way.
std::string readOutcome(DxfVertexList& list, const std::string& dxf, bool fromFile,
                        bool keepDropped) {
  std::vector<DroppedPoint> dropped;
  PartialNumbers partial;
  if (keepDropped) list.keepDropped(&dropped);
  list.keepPartial(&partial);
  const int rc = fromFile ? list.read() : list.parse(dxf.data(), dxf.size());
  std::string s = "rc " + std::to_string(rc) + " line " + std::to_string(list.failureLine()) +
                  " code " + std::to_string(list.badCode()) + " text " + list.badText() + "\n";
  for (int k = 0; k < list.count(); ++k) {
    const Vertex3& v = list.vertex(k);
    char b[160];
    snprintf(b, sizeof b, "%a %a %a %d %d\n", v.x, v.y, v.z, list.vertexLine(k),
             list.vertexPoint(k));
    s += b;
  }
  for (const DroppedPoint& d : dropped) {
    s += "dropped " + std::to_string(d.point) + " " + std::to_string(d.line) + " " +
         std::to_string(d.near) + "\n";
  }
  s += "partial " + std::to_string(partial.total) + "\n";
  for (const PartialNumber& p : partial.first) {
    s += std::to_string(p.line) + " " + std::to_string(p.code) + " " + p.text + " " +
         std::to_string(p.used) + "\n";
  }
  return s;
}

// A drawing of random pairs, with what makes a stretch's bounds hard: code
// lines without an integer, CR LF and lone CRs, long lines, values read in
// part, repeats within the tolerance, and now and then a bad value or an
// end-of-file byte.
std::string randomDrawing(std::mt19937* rng, int pairs) {
  auto pick = [rng](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  static const char* const CODES[] = {"10", "20", "30", "11", "21", "31", " 32", "0", "8", "x", ""};
  static const char* const ENDS[] = {"\n", "\n", "\n", "\r\n", "\r\r\n"};
  std::string dxf;
  for (int p = 0; p < pairs; ++p) {
    dxf += CODES[pick(pick(20) == 0 ? 11 : 7)];
    dxf += ENDS[pick(5)];
    switch (pick(40)) {
      case 0: dxf += std::string(static_cast<size_t>(pick(300)), 'y'); break;
      case 1: dxf += "3 junk"; break;
      case 2:
        if (pick(10) == 0) dxf += "none";
        break;
      case 3:
        if (pick(20) == 0) dxf += "\x1a";
        break;
      case 4: dxf += pick(4) == 0 ? "nan" : pick(2) ? "inf" : "-inf"; break;
      case 5: dxf += "-0"; break;
      default: dxf += std::to_string(pick(7) - 3) + (pick(2) ? ".5" : ""); break;
    }
    dxf += ENDS[pick(5)];
  }
  if (pick(3) == 0) dxf += "10";  // a last code line without its value
  return dxf;
}

TEST(DxfVertexListTest, StretchesScannedApartGiveTheListOfOneScan) {
  std::mt19937 rng(32);
  TempDir dir;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string dxf = randomDrawing(&rng, 1 + static_cast<int>(rng() % 300));
    const double tolerance = round % 3 == 0 ? 0.0006 : 0.0;
    const bool entitiesOnly = round % 7 == 0;
    const std::string path = dir.file("drawing.dxf");
    writeFile(path, dxf);
    for (bool keepDropped : {true, false}) {
      DxfVertexList whole("drawing", tolerance, entitiesOnly, true);
      whole.setThreads(0, dxf.size() + 1);
      const std::string expected = readOutcome(whole, dxf, false, keepDropped);
      for (int threads : {0, 3}) {
        for (size_t block : {1, 2, 5, 61}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, block " + std::to_string(block) +
                       (keepDropped ? ", dropped kept" : ""));
          DxfVertexList apart("drawing", tolerance, entitiesOnly, true);
          apart.setThreads(threads, block);
          ASSERT_EQ(readOutcome(apart, dxf, false, keepDropped), expected);
          DxfVertexList read(dir.file("drawing"), tolerance, entitiesOnly, true);
          read.setThreads(threads, block);
          ASSERT_EQ(readOutcome(read, dxf, true, keepDropped), expected);
          // Whichever way the vertices were held, the list answers alike.
          for (int k = 0; k < read.count(); ++k) {
            const Vertex3& v = read.vertex(k);
            ASSERT_FALSE(read.isNewVertex(v.x, v.y, v.z));
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

// The listing is formatted without printf; it must print what printf prints.
TEST(DxfVertexListTest, ListingPrintsAsPrintfDoes) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.0,         -0.0,   5e-9,   -5e-9,  4.9999999999e-9,
                                0.125,       1e300,  -1e300, 1e-320, 123456789.123456789,
                                0.000000015, 2.5e-8, 1e22,   1e23,   9.999999995,
                                -0.000000004};
  for (int k = 0; k < 3000; ++k) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    values.push_back(d);
    values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) * 1e-6);
  }
  std::string dxf;
  for (double v : values) {
    char text[400];
    snprintf(text, sizeof text, "%.17g", v / DXF_SCALE);
    dxf += "10\n" + std::string(text) + "\n20\n-1e-300\n30\n" + std::to_string(dxf.size()) + "\n";
  }
  dxf += "10\nnan\n20\n-inf\n30\ninf\n10\n-nan\n20\n0\n30\n1\n";
  DxfVertexList list("drawing", -1.0, false, true);
  ASSERT_GT(list.parse(dxf.data(), dxf.size()), 0);
  CapturedStream expected;
  fprintf(expected.get(), "\n=== DXF file : %s ===\n", list.fileName().c_str());
  for (int k = 0; k < list.count(); ++k) {
    const Vertex3& v = list.vertex(k);
    fprintf(expected.get(), "%4d : ", k);
    printCoordinates(expected.get(), v.x, v.y, v.z);
    fputc('\n', expected.get());
  }
  EXPECT_EQ(printed(list), expected.text());
}

}  // namespace

namespace {

// The shapes that crowd a grid: points packed far below a cell of the
// usual width with a range to match, far and infinite coordinates with
// ranges small and large beside them. The list against the plain scan, and
// every dropped point named with a vertex it lies within range of.
TEST(DxfVertexListTest, CrowdedShapesAgreeWithPlainScan) {
  struct Shape {
    const char* name;
    double tolerance;
    std::function<double(std::mt19937&)> coordinate;  // in the drawing unit
  };
  auto lattice = [](double base, double step, int steps) {
    return [=](std::mt19937& r) { return base + step * static_cast<double>(r() % steps); };
  };
  auto farOrInfinite = [](double base, double step, int steps) {
    return [=](std::mt19937& r) -> double {
      switch (r() % 16) {
        case 0: return INFINITY;
        case 1: return -INFINITY;
        case 2: return 3.0;
        default: return base + step * static_cast<double>(r() % steps);
      }
    };
  };
  const Shape shapes[] = {
      {"packed, a tiny range", 2.5e-13, lattice(1.0, 1e-10, 40)},
      {"packed, the range of one step", 1e-13, lattice(-1.0, 1e-10, 40)},
      {"packed at the origin", 1e-20, lattice(0.0, 3e-18, 30)},
      {"far, an ordinary range", 0.0005, farOrInfinite(1e20, 16384.0, 12)},
      {"far, a range over the spacing", 20.0, farOrInfinite(1e20, 16384.0, 12)},
      {"far with a tiny range", 1e-9, farOrInfinite(1e9, 1e-7, 12)},
      {"beyond the named grid", 0.25, farOrInfinite(1e13, 900.0, 12)},
  };
  std::mt19937 random(31);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string dxf;
    std::vector<Vertex3> triples;
    for (int t = 0; t < 3000; ++t) {
      double c[3];
      for (int axis = 0; axis < 3; ++axis) {
        char value[40];
        snprintf(value, sizeof value, "%.17g", shape.coordinate(random));
        c[axis] = strtod(value, nullptr) * DXF_SCALE;
        dxf += std::to_string(10 * (axis + 1)) + "\n" + value + "\n";
      }
      triples.push_back(Vertex3{c[0], c[1], c[2]});
    }
    std::unique_ptr<DxfVertexList> list(new DxfVertexList("drawing", shape.tolerance));
    std::vector<DroppedPoint> dropped;
    list->keepDropped(&dropped);
    list->parse(dxf.data(), dxf.size());
    std::vector<Vertex3> expected = plainDistinct(triples, shape.tolerance);
    ASSERT_EQ(list->count(), static_cast<int>(expected.size()));
    EXPECT_GT(expected.size(), 20u);
    EXPECT_GT(dropped.size(), 20u);
    for (int k = 0; k < list->count(); ++k) {
      EXPECT_EQ(memcmp(&list->vertex(k), &expected[static_cast<size_t>(k)], sizeof(Vertex3)), 0)
          << k;
    }
    for (const DroppedPoint& p : dropped) {
      const Vertex3& v = list->vertex(p.near);
      EXPECT_FALSE(std::fabs(v.x - p.at.x) > shape.tolerance ||
                   std::fabs(v.y - p.at.y) > shape.tolerance ||
                   std::fabs(v.z - p.at.z) > shape.tolerance)
          << p.point;
    }
  }
}

}  // namespace
