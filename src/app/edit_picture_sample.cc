// Which vertices the picture draws: each sorted by kind, and an even
// sample of each kind where a view would hold too many.
#include "app/edit_picture_sample.h"

#include <cmath>

// One pass over the vertices gives each a kind, tallies the kinds and widens the scale to hold
// both positions; sampleOf then thins one kind at a time from that array, using its tally as the
// total.
bool finite(const Vertex3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

std::vector<uint8_t> sortVertices(const EditPictureInput& in, PictureScale* scale,
                                  EditPictureCounts* counts) {
  const int n = in.count;
  std::vector<uint8_t> kinds(static_cast<size_t>(n > 0 ? n : 0));
  EditPictureCounts& c = *counts;
  const std::vector<int> none;
  const std::vector<int>& unmatched = in.unmatched ? *in.unmatched : none;
  size_t next = 0;
  // The unmatched list must be ascending: next only moves forward, so a smaller index after a
  // larger one would be missed. Duplicates do no harm.
  for (int k = 0; k < n; ++k) {
    while (next < unmatched.size() && unmatched[next] < k) ++next;
    const bool isUnmatched = next < unmatched.size() && unmatched[next] == k;
    const Vertex3& o = in.original(k);
    const Vertex3& m = in.modified(k);
    PictureKind kind;
    // Tested first, so a non-finite vertex never reaches the scale and counts as left out even
    // when unmatched.
    if (!finite(o) || !finite(m)) {
      kind = LEFT_OUT;
      ++c.leftOut;
    } else {
      scale->include(o);
      scale->include(m);
      const bool moved = !same(o, m);
      if (isUnmatched) {
        kind = UNMATCHED;
        ++c.unmatched;
        c.unmatchedMoved += moved;
      } else if (moved) {
        kind = MOVED;
        ++c.moved;
      } else {
        kind = STILL;
        ++c.still;
      }
    }
    kinds[static_cast<size_t>(k)] = kind;
  }
  return kinds;
}

bool drawnInSample(int64_t j, int64_t n, int64_t most) {
  if (n <= most) return true;
  // Draws j where the running quota steps up, exactly most times over n: with n = 5 and most = 2,
  // j = 2 and 4.
  return (j + 1) * most / n > j * most / n;
}

// all must equal the number of entries of kind only, or the sample's size and spacing go wrong.
std::vector<int> sampleOf(const std::vector<uint8_t>& kinds, PictureKind only, int64_t all,
                          int64_t most) {
  std::vector<int> drawn;
  int64_t seen = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (kinds[k] != only) continue;
    if (drawnInSample(seen++, all, most)) drawn.push_back(static_cast<int>(k));
  }
  return drawn;
}
