// The writes planned from matched records, and what they do to the images
// they are made in.
#include "app/plan.h"

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"
#include "reference.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of three singles, little-endian.
std::string singles(float x, float y, float z) {
  std::string bytes(12, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&bytes[0]);
  putSingle(p, x);
  putSingle(p + 4, y);
  putSingle(p + 8, z);
  return bytes;
}

// Two vertices: the origin and (1, 1, 1) in the drawing unit; the modified
// drawing moves them to the vertices given (drawing unit).
struct XprModel {
  std::unique_ptr<DxfVertexList> original{new DxfVertexList("org", 0.0)};
  std::unique_ptr<DxfVertexList> modified{new DxfVertexList("mod", 0.0)};
  std::unique_ptr<ModelInfoTable> table{new ModelInfoTable("model")};

  XprModel(const std::string& modifiedDxf, const std::string& lst) {
    const std::string org = "10\n0\n20\n0\n30\n0\n10\n1\n20\n1\n30\n1\n";
    original->parse(org.data(), org.size());
    modified->parse(modifiedDxf.data(), modifiedDxf.size());
    table->parse(lst.data(), lst.size());
    table->matchVertices(*original);
  }

  // Makes the planned XPR writes in image; *skippedRecords, when given,
  // gets the records of the writes skipped.
  std::string apply(const std::string& image, std::vector<int>* skippedRecords = nullptr) const {
    const ImagePlan plan = planWrites(*table, *modified);
    XprFile xpr("body");
    xpr.assign(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    for (size_t k : xpr.applyWrites(plan.xprWrites)) {
      if (skippedRecords) skippedRecords->push_back(plan.records[k]);
    }
    return std::string(reinterpret_cast<const char*>(xpr.data()), xpr.size());
  }
};

const std::string MOVED = "10\n100000\n20\n-200000\n30\n500\n10\n1000\n20\n2000\n30\n3000\n";

TEST(PlanTest, XprWritesSinglesOfTheImageUnitAtTheOffset) {
  XprModel model(MOVED, "10 0 0 0 0 0 0\n");
  std::string image(40, '\x77');
  std::string expected = image;
  // Scaled (100, -200, 0.5) is 1.0, -2.0 and 0.005 in the image unit.
  expected.replace(16, 12, singles(1.0f, -2.0f, 0.005f));
  EXPECT_EQ(model.apply(image), expected);
  EXPECT_EQ(expected.substr(16, 4), std::string("\x00\x00\x80\x3f", 4));
}

TEST(PlanTest, XprUnalignedAndOverlappingOffsetsLaterRecordWins) {
  XprModel model(MOVED, "3 0 0 0 0 0 0\n9 0.001 0 0.001 0 0.001 0\nheading\n");
  std::string image(30, '\x11');
  std::string expected = image;
  expected.replace(3, 12, singles(1.0f, -2.0f, 0.005f));
  expected.replace(9, 12, singles(0.01f, 0.02f, 0.03f));
  EXPECT_EQ(model.apply(image), expected);
}

TEST(PlanTest, UnmatchedRecordsPlanNothing) {
  XprModel model(MOVED, "0 5 0 5 0 5 0\n4 0.002 0 0 0 0 0\n\n");
  const ImagePlan plan = planWrites(*model.table, *model.modified);
  EXPECT_TRUE(plan.records.empty());
  EXPECT_TRUE(plan.xprWrites.empty());
  EXPECT_TRUE(plan.catJobs.empty());
  std::string image(24, '\x33');
  EXPECT_EQ(model.apply(image), image);
}

TEST(PlanTest, XprRecordsPastTheEndAreSkippedAndNamed) {
  // The last record fits exactly; the others reach past the end, one of
  // them only when the sum is not allowed to wrap at 32 bits.
  XprModel model(MOVED, "15 0 0 0 0 0 0\n14 0 0 0 0 0 0\nFFFFFFFC 0 0 0 0 0 0\n");
  std::string image(32, '\x44');
  std::string expected = image;
  expected.replace(20, 12, singles(1.0f, -2.0f, 0.005f));
  std::vector<int> skipped;
  EXPECT_EQ(model.apply(image, &skipped), expected);
  EXPECT_EQ(skipped, (std::vector<int>{0, 2}));
  // An image too small for any record.
  skipped.clear();
  EXPECT_EQ(model.apply("", &skipped), "");
  EXPECT_EQ(skipped, (std::vector<int>{0, 1, 2}));
}

// A table and a modified drawing built from patterns: record r stores
// vertex vertexOf[r] (-1: no vertex) under pattern[r]. Vertex k of the
// original drawing is at (k + 1, 0, 0) in the drawing unit; the modified
// drawing moves it to moved[k].
struct CatModel {
  std::unique_ptr<DxfVertexList> original{new DxfVertexList("org", 0.0)};
  // A negative range merges nothing: two vertices moved to one place stay
  // two, so that every record's vertex index is in the modified list.
  std::unique_ptr<DxfVertexList> modified{new DxfVertexList("mod", -1.0)};
  std::unique_ptr<ModelInfoTable> table{new ModelInfoTable("model")};

  CatModel(const std::vector<std::array<double, 3>>& moved, const std::vector<int>& vertexOf,
           const std::vector<Bytes>& pattern) {
    std::string org, mod, lst;
    char line[256];
    for (size_t k = 0; k < moved.size(); ++k) {
      snprintf(line, sizeof line, "10\n%zu\n20\n0\n30\n0\n", k + 1);
      org += line;
      snprintf(line, sizeof line, "10\n%.9g\n20\n%.9g\n30\n%.9g\n", moved[k][0], moved[k][1],
               moved[k][2]);
      mod += line;
    }
    for (size_t r = 0; r < vertexOf.size(); ++r) {
      uint32_t words[3] = {0, 0, 0};
      for (int b = 0; b < 12; ++b)
        words[b / 4] = words[b / 4] << 8 | pattern[r][static_cast<size_t>(b)];
      // An unmatched record sits where no vertex is.
      double x = vertexOf[r] < 0 ? 99.0 : (vertexOf[r] + 1) * 0.001;
      snprintf(line, sizeof line, "0 %.12g %X 0 %X 0 %X\n", x, words[0], words[1], words[2]);
      lst += line;
    }
    original->parse(org.data(), org.size());
    modified->parse(mod.data(), mod.size());
    table->parse(lst.data(), lst.size());
    table->matchVertices(*original);
  }

  // The bytes a rewrite of vertex k writes.
  Bytes newBytes(int k) const {
    Bytes bytes(12);
    putImageVertex(bytes.data(), modified->vertex(k));
    return bytes;
  }

  // Runs the planned CAT jobs; returns the image and fills hits and, when
  // asked, the vertex of each job.
  Bytes apply(const Bytes& image, std::vector<uint64_t>* hits,
              std::vector<int>* vertices = nullptr) const {
    const ImagePlan plan = planWrites(*table, *modified);
    CatFile cat("body");
    cat.assign(image.data(), image.size());
    *hits = cat.applyJobs(plan.catJobs);
    for (int j : plan.records) {
      if (vertices) vertices->push_back(table->record(j).vertexIndex);
    }
    return Bytes(cat.data(), cat.data() + cat.size());
  }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes PATTERN_A = {0x3A, 0x83, 0x12, 0x6F, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
const Bytes PATTERN_B = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(PlanTest, ByteOfWordIsMostSignificantFirst) {
  EXPECT_EQ(byteOfWord(0x11223344u, 0), 0x11);
  EXPECT_EQ(byteOfWord(0x11223344u, 1), 0x22);
  EXPECT_EQ(byteOfWord(0x11223344u, 2), 0x33);
  EXPECT_EQ(byteOfWord(0x11223344u, 3), 0x44);
}

TEST(PlanTest, CatJobsRewriteEveryOccurrenceOfTheMatchedRecords) {
  // Vertex 1 moves to (1000, 2000, 3000): singles 0.01, 0.02, 0.03.
  CatModel model({{1, 0, 0}, {1000, 2000, 3000}}, {1, 0, -1}, {PATTERN_A, PATTERN_B, PATTERN_A});
  const Bytes gap = {9, 9, 9};
  const Bytes image = concat({gap, PATTERN_A, gap, PATTERN_A, PATTERN_A, gap});
  std::vector<uint64_t> hits;
  std::vector<int> vertices;
  Bytes result = model.apply(image, &hits, &vertices);
  const Bytes expectedNew = {0x0A, 0xD7, 0x23, 0x3C, 0x0A, 0xD7,
                             0xA3, 0x3C, 0x8F, 0xC2, 0xF5, 0x3C};
  EXPECT_EQ(model.newBytes(1), expectedNew);
  EXPECT_EQ(result, concat({gap, expectedNew, gap, expectedNew, expectedNew, gap}));
  EXPECT_EQ(hits, (std::vector<uint64_t>{3, 0}));
  // The check-mode report names vertices, not records; unmatched records
  // have no job.
  EXPECT_EQ(vertices, (std::vector<int>{1, 0}));
}

// Random images and tables with planted, adjacent, overlapping and chained
// patterns: the planned jobs against the plain scan of the table.
TEST(PlanTest, CatJobsAgreeWithPlainScan) {
  std::mt19937 random(20261222);
  uint64_t totalHits = 0;
  int multiHitRecords = 0;
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Few distinct byte values, so that accidental and overlapping matches happen.
    const uint8_t alphabet[] = {0x00, 0xAA, 0x3C, 0x0A};
    int alphabetSize = 1 + pick(4);
    Bytes image(static_cast<size_t>(round % 8 == 0 ? pick(12) : pick(400)));
    for (uint8_t& b : image) b = alphabet[pick(alphabetSize)];

    int vertices = 1 + pick(6);
    std::vector<std::array<double, 3>> moved;
    for (int k = 0; k < vertices; ++k) {
      moved.push_back({static_cast<double>(pick(3) * 1000), static_cast<double>(pick(2) * 500),
                       static_cast<double>(pick(vertices) * 250)});
    }
    int records = 1 + pick(8);
    std::vector<int> vertexOf;
    for (int r = 0; r < records; ++r) vertexOf.push_back(pick(8) == 0 ? -1 : pick(vertices));
    // Build the table once to learn the new bytes, then choose patterns.
    CatModel probe(moved, vertexOf, std::vector<Bytes>(static_cast<size_t>(records), Bytes(12, 0)));
    std::vector<Bytes> pattern;
    for (int r = 0; r < records; ++r) {
      Bytes p(12);
      switch (pick(5)) {
        case 0:  // a window of the image, or a uniform run
          if (image.size() >= 12) {
            size_t at = static_cast<size_t>(pick(static_cast<int>(image.size()) - 11));
            p.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                     image.begin() + static_cast<std::ptrdiff_t>(at) + 12);
            break;
          }
          [[fallthrough]];
        case 1: p.assign(12, alphabet[pick(alphabetSize)]); break;
        case 2:  // an earlier record's new bytes
          if (r > 0 && vertexOf[static_cast<size_t>(r - 1)] >= 0) {
            p = probe.newBytes(vertexOf[static_cast<size_t>(r - 1)]);
            break;
          }
          [[fallthrough]];
        default:
          for (uint8_t& b : p) b = alphabet[pick(alphabetSize)];
      }
      pattern.push_back(p);
    }
    // Plant some patterns, back to back or overlapping by a few bytes.
    for (int plant = pick(4); plant > 0 && image.size() >= 24; --plant) {
      const Bytes& p = pattern[static_cast<size_t>(pick(records))];
      size_t at = static_cast<size_t>(pick(static_cast<int>(image.size()) - 23));
      std::copy(p.begin(), p.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
      size_t second = at + 12 - static_cast<size_t>(pick(3) * 4);
      std::copy(p.begin(), p.end(), image.begin() + static_cast<std::ptrdiff_t>(second));
    }
    CatModel model(moved, vertexOf, pattern);
    std::vector<uint64_t> hits;
    Bytes result = model.apply(image, &hits);
    Bytes expected = image;
    EXPECT_EQ(hits, plainCatScan(&expected, *model.table, *model.modified));
    EXPECT_EQ(result, expected);
    for (uint64_t h : hits) {
      totalHits += h;
      multiHitRecords += h > 1;
    }
  }
  // The generated cases must really exercise rewrites, often several per record.
  EXPECT_GT(totalHits, 500u);
  EXPECT_GT(multiHitRecords, 50);
  printf("%llu rewrites, %d records with several\n", static_cast<unsigned long long>(totalHits),
         multiHitRecords);
}

}  // namespace
