// The picture of -p on models of 4,095 to a million vertices: how long it
// takes to draw and to write, and how large it is. Prints one line a model
// and way of drawing it: alone, or with parts drawn beside, as a run on
// more than one processor draws it (the two pictures must be the same).
//
//   picture_bench DIR [RUNS]
//
// Each model is a grid surface (1 000 x 1 000 at most) with a wavy height,
// in drawing units of 10 a step. "typical" moves 30% of the vertices, as
// the benchmark's models do, and leaves one in a thousand without a record;
// "worst" makes a third of them each still, moved and unmatched, so that
// every kind passes the 20,000 a view draws.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/edit_picture.h"

namespace {

struct BenchModel {
  std::vector<Vertex3> original, modified;
  std::vector<int> unmatched;
};

BenchModel makeModel(int n, bool worst) {
  BenchModel m;
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  for (int k = 0; k < n; ++k) {
    const double x = (k % side) * 10.0, y = (k / side) * 10.0;
    const double z = 200 * std::sin(x / 700) * std::cos(y / 900) + 0.001 * (k % 997);
    const Vertex3 o{x * DXF_SCALE, y * DXF_SCALE, z * DXF_SCALE};
    bool moved, unmatched;
    if (worst) {
      moved = k % 3 == 1;
      unmatched = k % 3 == 2;
    } else {
      moved = k % 10 < 3;
      unmatched = k % 1000 == 7;
    }
    Vertex3 d = o;
    if (moved) {
      d.x += 3.25 * DXF_SCALE;
      d.y -= 1.5 * DXF_SCALE;
      d.z += 0.004 * DXF_SCALE;
    }
    m.original.push_back(o);
    m.modified.push_back(d);
    if (unmatched) m.unmatched.push_back(k);
  }
  return m;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: picture_bench DIR [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const std::string file = dir + "/bench01_edit.svg";
  const std::string drawing = dir + "/bench01_mod.dxf";
  if (FILE* f = fopen(drawing.c_str(), "w")) {
    fputs("  0\nEOF\n", f);
    fclose(f);
  }
  printf("%9s %8s %7s %23s %9s %9s %9s %9s\n", "vertices", "edit", "beside",
         "drawn still/moved/unm.", "MiB", "draw ms", "write ms", "total ms");
  for (int n : {4095, 100000, 1000000}) {
    for (bool worst : {false, true}) {
      const BenchModel m = makeModel(n, worst);
      std::string alone;  // the picture drawn without threads beside
      for (bool beside : {false, true}) {
        EditPictureInput in;
        in.name = "bench01";
        in.count = n;
        in.original = [&m](int k) -> const Vertex3& { return m.original[static_cast<size_t>(k)]; };
        in.modified = [&m](int k) -> const Vertex3& { return m.modified[static_cast<size_t>(k)]; };
        in.unmatched = &m.unmatched;
        in.records = n;
        in.beside = beside;
        std::vector<double> draws, writes;
        std::string svg;
        EditPictureCounts counts;
        for (int r = 0; r < runs; ++r) {
          auto start = std::chrono::steady_clock::now();
          svg = drawEditPicture(in, &counts);
          draws.push_back(msSince(start));
          start = std::chrono::steady_clock::now();
          const IoStatus s = writeEditPicture(nullptr, file, svg, drawing);
          writes.push_back(msSince(start));
          if (!s.ok()) {
            fprintf(stderr, "picture_bench: the picture could not be written (%d)\n", s.error);
            return 1;
          }
        }
        if (!beside) {
          alone = svg;
        } else if (svg != alone) {
          fprintf(stderr, "picture_bench: drawn beside, the picture of %d vertices differs\n", n);
          return 1;
        }
        char drawn[64];
        snprintf(drawn, sizeof drawn, "%lld/%lld/%lld", static_cast<long long>(counts.stillDrawn),
                 static_cast<long long>(counts.movedDrawn),
                 static_cast<long long>(counts.unmatchedDrawn));
        printf("%9d %8s %7s %23s %9.2f %9.2f %9.2f %9.2f\n", n, worst ? "worst" : "typical",
               beside ? "yes" : "no", drawn, svg.size() / 1048576.0, median(draws), median(writes),
               median(draws) + median(writes));
      }
    }
  }
  remove(file.c_str());
  remove(drawing.c_str());
  return 0;
}
