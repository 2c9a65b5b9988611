#include "image/cat_file.h"

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cat_scan_oracle.h"
#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

  // Runs the patch; returns the image and fills hits and the report.
  Bytes apply(const Bytes& image, std::vector<uint64_t>* hits,
              std::string* report = nullptr) const {
    CatFile cat("body");
    cat.assign(image.data(), image.size());
    FILE* out = report ? tmpfile() : nullptr;
    cat.applyVertices(*table, *modified, out, hits);
    if (out) {
      report->assign(static_cast<size_t>(ftell(out)), '\0');
      rewind(out);
      report->resize(fread(&(*report)[0], 1, report->size(), out));
      fclose(out);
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

TEST(CatFileTest, ByteOfWordIsMostSignificantFirst) {
  EXPECT_EQ(CatFile::byteOfWord(0x11223344u, 0), 0x11);
  EXPECT_EQ(CatFile::byteOfWord(0x11223344u, 1), 0x22);
  EXPECT_EQ(CatFile::byteOfWord(0x11223344u, 2), 0x33);
  EXPECT_EQ(CatFile::byteOfWord(0x11223344u, 3), 0x44);
}

TEST(CatFileTest, RewritesEveryOccurrenceAndReports) {
  // Vertex 1 moves to (1000, 2000, 3000): singles 0.01, 0.02, 0.03.
  CatModel model({{1, 0, 0}, {1000, 2000, 3000}}, {1, 0, -1}, {PATTERN_A, PATTERN_B, PATTERN_A});
  const Bytes gap = {9, 9, 9};
  const Bytes image = concat({gap, PATTERN_A, gap, PATTERN_A, PATTERN_A, gap});
  std::vector<uint64_t> hits;
  std::string report;
  Bytes result = model.apply(image, &hits, &report);
  const Bytes expectedNew = {0x0A, 0xD7, 0x23, 0x3C, 0x0A, 0xD7,
                             0xA3, 0x3C, 0x8F, 0xC2, 0xF5, 0x3C};
  EXPECT_EQ(model.newBytes(1), expectedNew);
  EXPECT_EQ(result, concat({gap, expectedNew, gap, expectedNew, expectedNew, gap}));
  EXPECT_EQ(hits, (std::vector<uint64_t>{3, 0}));
  // The vertex index, not the record number; unmatched records say nothing.
  EXPECT_EQ(report,
            "vertex[  1] was found in CAT file. : 3\n"
            "vertex[  0] was NOT found in CAT file.\n");
}

TEST(CatFileTest, ReportOffWritesNothing) {
  CatModel model({{1000, 2000, 3000}}, {0}, {PATTERN_A});
  std::vector<uint64_t> hits;
  Bytes result = model.apply(PATTERN_A, &hits);
  EXPECT_EQ(result, model.newBytes(0));
  EXPECT_EQ(hits, (std::vector<uint64_t>{1}));
}

TEST(CatFileTest, ScanOrderRules) {
  const Bytes run14(14, 0xAA);
  const Bytes allA(12, 0xAA);
  CatModel chain({{1000, 2000, 3000}, {4000, 5000, 6000}}, {0, 1}, {PATTERN_A, Bytes(12, 0)});
  CatModel chained({{1000, 2000, 3000}, {4000, 5000, 6000}}, {0, 1},
                   {PATTERN_A, chain.newBytes(0)});
  CatModel overlap({{1000, 2000, 3000}}, {0}, {allA});
  struct Case {
    const char* name;
    const CatModel& model;
    Bytes image;
    Bytes expected;
    std::vector<uint64_t> hits;
  };
  const Case CASES[] = {
      // The rewrite at 0 destroys the occurrences at 1 and 2.
      {"overlapping occurrences", overlap, run14, concat({overlap.newBytes(0), {0xAA, 0xAA}}), {1}},
      {"occurrence in the last 12 bytes",
       overlap,
       concat({{1, 2, 3}, allA}),
       concat({{1, 2, 3}, overlap.newBytes(0)}),
       {1}},
      {"image of 11 bytes has no position", overlap, Bytes(11, 0xAA), Bytes(11, 0xAA), {0}},
      {"empty image", overlap, Bytes(), Bytes(), {0}},
      // Record 1's pattern is record 0's new bytes: it rewrites them again.
      {"chained records",
       chained,
       concat({PATTERN_A, {7}}),
       concat({chained.newBytes(1), {7}}),
       {1, 1}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> hits;
    EXPECT_EQ(c.model.apply(c.image, &hits), c.expected);
    EXPECT_EQ(hits, c.hits);
    Bytes oracleImage = c.image;
    EXPECT_EQ(plainCatScan(&oracleImage, *c.model.table, *c.model.modified), c.hits);
    EXPECT_EQ(oracleImage, c.expected);
  }
}

// Random images and tables with planted, adjacent, overlapping and chained
// patterns, against the plain scan.
TEST(CatFileTest, AgreesWithPlainScan) {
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
            p.assign(image.begin() + static_cast<long>(at),
                     image.begin() + static_cast<long>(at) + 12);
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
      std::copy(p.begin(), p.end(), image.begin() + static_cast<long>(at));
      size_t second = at + 12 - static_cast<size_t>(pick(3) * 4);
      std::copy(p.begin(), p.end(), image.begin() + static_cast<long>(second));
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
