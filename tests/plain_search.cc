/*
 * Compares vertices one by one with those already kept or with the records, and reads a model
 * information line through a single sscanf, for simple results to compare others with. The three
 * functions share no state and do not call each other. The two searches differ on NaN:
 * plainDistinct asks that no difference be greater than the limit, plainMatch that each be
 * smaller, so NaN passes the first and fails the second.
 */
#include "plain_search.h"

#include <cmath>
#include <cstdio>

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
        // There is no break: one vertex may fill several records, and a later vertex overwrites an
        // earlier index, so vertices 0 and 3 at the same place leave 3.
        index[j] = static_cast<int>(i);
        found = true;
      }
    }
    if (!found) *allFound = false;
  }
  return index;
}

ModelInfoRecord sscanfRecord(const std::string& line) {
  unsigned long long hex[4] = {0, 0, 0, 0};
  double xyz[3] = {0.0, 0.0, 0.0};
  int start[4] = {-1, -1, -1, -1};  // where each hexadecimal field begins
  int fields =
      sscanf(line.c_str(), "%n%llx%lf%n%llx%lf%n%llx%lf%n%llx", &start[0], &hex[0], &xyz[0],
             &start[1], &hex[1], &xyz[1], &start[2], &hex[2], &xyz[2], &start[3], &hex[3]);
  bool fits = true;
  for (int i = 0; i < 4; ++i) {
    bool negative = false;
    // start[i] stays -1 until sscanf reaches its %n, so it is read only for a field that was
    // converted.
    if (fields > 2 * i && hex[i] != 0) {
      size_t at = line.find_first_not_of(" \t\n\v\f\r", static_cast<size_t>(start[i]));
      negative = at != std::string::npos && line[at] == '-';
    }
    if (hex[i] > 0xFFFFFFFFull || negative) {
      hex[i] = 0;
      fits = false;
    }
  }
  return ModelInfoRecord{
      static_cast<uint32_t>(hex[0]),
      {static_cast<uint32_t>(hex[1]), static_cast<uint32_t>(hex[2]), static_cast<uint32_t>(hex[3])},
      xyz[0],
      xyz[1],
      xyz[2],
      -1,
      fields == 7 && fits};
}
