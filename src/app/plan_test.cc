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

  ImagePlan plan() const { return planWrites(*table, *modified); }
};

const std::string MOVED = "10\n100000\n20\n-200000\n30\n500\n10\n1000\n20\n2000\n30\n3000\n";

std::string bytesOf(const XprWrite& w) {
  return std::string(reinterpret_cast<const char*>(w.bytes), IMAGE_VERTEX_SIZE);
}

TEST(PlanTest, XprWritesSinglesOfTheImageUnitAtTheOffset) {
  const ImagePlan plan = XprModel(MOVED, "10 0 0 0 0 0 0\n").plan();
  ASSERT_EQ(plan.xprWrites.size(), 1u);
  EXPECT_EQ(plan.records, (std::vector<int>{0}));
  EXPECT_EQ(plan.xprWrites[0].offset, 16u);
  // Scaled (100, -200, 0.5) is 1.0, -2.0 and 0.005 in the image unit.
  EXPECT_EQ(bytesOf(plan.xprWrites[0]), singles(1.0f, -2.0f, 0.005f));
  EXPECT_EQ(bytesOf(plan.xprWrites[0]).substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
}

// Entry k of the writes is record records[k]'s, in table order, whatever
// its offset: unaligned, overlapping the next, or past any image's end (the
// image's writes decide what fits; the run names a skipped write by its
// record).
TEST(PlanTest, XprWritesKeepEveryMatchedRecordsOffsetInTableOrder) {
  const ImagePlan plan =
      XprModel(MOVED, "3 0 0 0 0 0 0\nheading\nFFFFFFFC 0.001 0 0.001 0 0.001 0\n9 0 0 0 0 0 0\n")
          .plan();
  EXPECT_EQ(plan.records, (std::vector<int>{0, 2, 3}));
  ASSERT_EQ(plan.xprWrites.size(), 3u);
  EXPECT_EQ(plan.xprWrites[0].offset, 3u);
  EXPECT_EQ(plan.xprWrites[1].offset, 0xFFFFFFFCu);
  EXPECT_EQ(plan.xprWrites[2].offset, 9u);
  EXPECT_EQ(bytesOf(plan.xprWrites[0]), singles(1.0f, -2.0f, 0.005f));
  EXPECT_EQ(bytesOf(plan.xprWrites[1]), singles(0.01f, 0.02f, 0.03f));
  EXPECT_EQ(bytesOf(plan.xprWrites[2]), singles(1.0f, -2.0f, 0.005f));
}

TEST(PlanTest, UnmatchedRecordsPlanNothing) {
  const ImagePlan plan = XprModel(MOVED, "0 5 0 5 0 5 0\n4 0.002 0 0 0 0 0\n\n").plan();
  EXPECT_TRUE(plan.records.empty());
  EXPECT_TRUE(plan.xprWrites.empty());
  EXPECT_TRUE(plan.catJobs.empty());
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

  // Runs the planned CAT jobs; returns the image and fills hits.
  Bytes apply(const Bytes& image, std::vector<uint64_t>* hits) const {
    const ImagePlan plan = planWrites(*table, *modified);
    CatFile cat("body");
    cat.assign(image.data(), image.size());
    *hits = cat.applyJobs(plan.catJobs);
    return Bytes(cat.data(), cat.data() + cat.size());
  }
};

const Bytes PATTERN_A = {0x3A, 0x83, 0x12, 0x6F, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
const Bytes PATTERN_B = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8};

// A job per matched record, in table order: its pattern, read from the
// record's words, gives way to its vertex as the modified drawing has it.
TEST(PlanTest, CatJobsReplaceEachMatchedRecordsPatternByItsModifiedVertex) {
  // Vertex 1 moves to (1000, 2000, 3000): singles 0.01, 0.02, 0.03.
  CatModel model({{1, 0, 0}, {1000, 2000, 3000}}, {1, 0, -1}, {PATTERN_A, PATTERN_B, PATTERN_A});
  const ImagePlan plan = planWrites(*model.table, *model.modified);
  EXPECT_EQ(plan.records, (std::vector<int>{0, 1}));
  ASSERT_EQ(plan.catJobs.size(), 2u);
  const Bytes expectedNew = {0x0A, 0xD7, 0x23, 0x3C, 0x0A, 0xD7,
                             0xA3, 0x3C, 0x8F, 0xC2, 0xF5, 0x3C};
  EXPECT_EQ(model.newBytes(1), expectedNew);
  EXPECT_EQ(Bytes(plan.catJobs[0].pattern, plan.catJobs[0].pattern + PATTERN_SIZE), PATTERN_A);
  EXPECT_EQ(Bytes(plan.catJobs[0].replacement, plan.catJobs[0].replacement + PATTERN_SIZE),
            expectedNew);
  EXPECT_EQ(Bytes(plan.catJobs[1].pattern, plan.catJobs[1].pattern + PATTERN_SIZE), PATTERN_B);
  EXPECT_EQ(Bytes(plan.catJobs[1].replacement, plan.catJobs[1].replacement + PATTERN_SIZE),
            model.newBytes(0));
  // The check-mode report names vertices, not records.
  EXPECT_EQ(model.table->record(plan.records[0]).vertexIndex, 1);
  EXPECT_EQ(model.table->record(plan.records[1]).vertexIndex, 0);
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
    EXPECT_EQ(hits, plainCatScan(&expected, *model.table, *model.original, *model.modified));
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
