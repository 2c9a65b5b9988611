#include "plain_search.h"

#include <cmath>

std::vector<Vertex3> plainDistinct(const std::vector<Vertex3>& triples, double tolerance) {
  std::vector<Vertex3> kept;
  for (const Vertex3& t : triples) {
    bool isNew = true;
    for (const Vertex3& v : kept) {
      if (!(std::fabs(v.x - t.x) > tolerance) && !(std::fabs(v.y - t.y) > tolerance) &&
          !(std::fabs(v.z - t.z) > tolerance)) {
        isNew = false;
        break;
      }
    }
    if (isNew) kept.push_back(t);
  }
  return kept;
}

std::vector<int> plainMatch(const std::vector<Vertex3>& vertices,
                            const std::vector<PlainRecord>& records, bool* allFound) {
  std::vector<int> index(records.size(), -1);
  *allFound = true;
  for (size_t i = 0; i < vertices.size(); ++i) {
    const Vertex3& v = vertices[i];
    bool found = false;
    for (size_t j = 0; j < records.size(); ++j) {
      const PlainRecord& r = records[j];
      if (r.complete && std::fabs(r.at.x - v.x) < 1e-8 && std::fabs(r.at.y - v.y) < 1e-8 &&
          std::fabs(r.at.z - v.z) < 1e-8) {
        index[j] = static_cast<int>(i);
        found = true;
      }
    }
    if (!found) *allFound = false;
  }
  return index;
}
