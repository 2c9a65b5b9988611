// The drawing's de-duplication and the table's matching on the shapes that
// crowd a grid: points packed far inside a cell of the usual width with a
// tiny range, and far or infinite coordinates. Prints one line a shape.
//
//   grid_bench [SCALE]     (SCALE 1: 200,000 packed, 100,000 far points)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <algorithm>
#include <string>

#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A drawing of n points, each coordinate given by pick.
template <typename Pick>
std::string drawing(int n, Pick pick) {
  std::string dxf;
  char value[48];
  for (int t = 0; t < n; ++t) {
    for (int axis = 0; axis < 3; ++axis) {
      snprintf(value, sizeof value, "%d\n%.17g\n", 10 * (axis + 1), pick());
      dxf += value;
    }
  }
  return dxf;
}

void dedup(const char* name, const std::string& dxf, int n, double tolerance) {
  DxfVertexList list("bench", tolerance, false, true);
  list.setThreads(0);
  const auto start = std::chrono::steady_clock::now();
  list.parse(dxf.data(), dxf.size());
  std::printf("%-44s %8d points  %8d vertices  %8.3f s\n", name, n, list.count(), seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int packed = static_cast<int>(200000 * scale);
  const int far = static_cast<int>(100000 * scale);
  std::mt19937_64 random(3);
  auto uniform = [&](int steps) { return static_cast<double>(random() % steps); };

  // Distinct points 1e-10 drawing units apart, all inside 1e-6 scaled.
  dedup("packed in one cell, range 2.5e-13",
        drawing(packed, [&] { return 1.0 + 1e-10 * uniform(100); }), packed, 2.5e-13);
  dedup("far (1e20, 16384 apart), range 0.0005",
        drawing(far, [&] { return 1e20 + 16384.0 * uniform(60); }), far, 0.0005);
  dedup("infinite and far, range 0.0005",
        drawing(far,
                [&] {
                  const unsigned k = static_cast<unsigned>(random() % 4);
                  return k == 0 ? INFINITY : k == 1 ? -INFINITY : 1e15 + 8.0 * uniform(60);
                }),
        far, 0.0005);

  // The table: as many records as vertices, every one far out.
  const std::string dxf = drawing(far, [&] { return 1e14 + 0.5 * uniform(60); });
  DxfVertexList original("bench", -1.0, false, true);
  original.setThreads(0);
  original.parse(dxf.data(), dxf.size());
  std::string lst;
  char line[160];
  for (int k = 0; k < original.count(); ++k) {
    const Vertex3& v = original.vertex(k);
    snprintf(line, sizeof line, "%d %.17g 0 %.17g 0 %.17g 0\n", k, v.x, v.y, v.z);
    lst += line;
  }
  ModelInfoTable table("bench", true);
  table.parse(lst.data(), lst.size());
  const auto start = std::chrono::steady_clock::now();
  const int matched = table.matchVertices(original);
  std::printf("%-44s %8d records  %8d vertices  %8.3f s  (%s)\n", "matching far records",
              table.count(), original.count(), seconds(start),
              matched == 0 ? "all found" : "some not");

  // A table of a million records, parsed whole (in parts, on several
  // threads) and in pieces of 4 MiB less a line (one thread each).
  std::string big;
  const int records = static_cast<int>(1000000 * scale);
  for (int k = 0; k < records; ++k) {
    snprintf(line, sizeof line, "%x %.17g %x %.17g %x %.17g %x\n", 16 * k,
             static_cast<double>(random() % 100000) * 1e-3, k, static_cast<double>(k) * 0.25, k,
             -static_cast<double>(k % 977), k);
    big += line;
  }
  for (int run = 0; run < 3; ++run) {
    ModelInfoTable whole("bench", true);
    auto from = std::chrono::steady_clock::now();
    whole.parse(big.data(), big.size());
    const double inParts = seconds(from);
    ModelInfoTable pieces("bench", true);
    from = std::chrono::steady_clock::now();
    for (size_t at = 0; at < big.size();) {
      size_t to = std::min(big.size(), at + (size_t(4) << 20) - 200);
      to = big.find('\n', to - 1);
      to = to == std::string::npos ? big.size() : to + 1;
      pieces.parse(big.data() + at, to - at);
      at = to;
    }
    std::printf("%-44s %8d records  in parts %8.3f s  one thread %8.3f s%s\n", "table parse",
                whole.count(), inParts, seconds(from),
                whole.count() == pieces.count() ? "" : "  (counts differ)");
  }
  return 0;
}
