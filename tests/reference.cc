/*
 * Straightforward versions of the drawing reader, record reader, vertex matcher and image patcher,
 * built on plain scans so that their results are easy to verify by reading. Text is split by
 * plainLines, then plainReadDrawing walks it in pairs of code and value and gathers distinct
 * vertices. For images, plainCatScan pairs records with original vertices through plainMatch,
 * turns each pair into a patch job and hands the jobs to plainPatchScan, which rewrites the image
 * in place. No state outlives a call; results go into return values or the caller's containers.
 */
#include "reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "drawing/dxf_vertex_list.h"

namespace {

// A value line's text without the blanks around it, up to a NUL.
std::string word(const std::string& line) {
  std::string w = line.c_str();
  size_t begin = w.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return w.substr(begin, w.find_last_not_of(" \t") + 1 - begin);
}

// Whether p is within tolerance of no vertex held.
bool isNew(const std::vector<Vertex3>& held, const Vertex3& p, double tolerance) {
  for (const Vertex3& h : held) {
    if (plainWithin(h, p, tolerance)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> plainLines(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t eof = text.find('\x1a');
  // Cut before splitting, so a 0x1A in the middle of a line also ends the text there.
  if (eof != std::string::npos) text.resize(eof);
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    if (lf == std::string::npos) {
      // Only LF ends a line, so a CR at the very end of the text stays in this last line.
      lines.push_back(text.substr(from));
      break;
    }
    std::string line = text.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    from = lf + 1;
  }
  return lines;
}

bool plainWithin(const Vertex3& a, const Vertex3& b, double tolerance) {
  // Written as negations so that a NaN axis counts as within: a NaN coordinate never sets two
  // vertices apart.
  return !(std::fabs(a.x - b.x) > tolerance) && !(std::fabs(a.y - b.y) > tolerance) &&
         !(std::fabs(a.z - b.z) > tolerance);
}

std::vector<Vertex3> plainDistinct(const std::vector<Vertex3>& triples, double tolerance) {
  std::vector<Vertex3> kept;
  for (const Vertex3& t : triples) {
    // Compared with the kept vertices only, so order matters: with tolerance 1 and x of 0, 0.8 and
    // 1.6, 0.8 is dropped and 1.6 is kept, being 1.6 from 0.
    if (isNew(kept, t, tolerance)) kept.push_back(t);
  }
  return kept;
}

int plainReadDrawing(const uint8_t* data, size_t size, double tolerance, bool entitiesOnly,
                     std::vector<Vertex3>* held) {
  static const char SENTINEL[] = "AutoCAD Binary DXF\r\n\x1a";  // its NUL too
  // Must come before plainLines, which would cut the text at the sentinel's own 0x1A. sizeof
  // counts the closing NUL, so 22 bytes are compared.
  if (size >= sizeof SENTINEL && memcmp(data, SENTINEL, sizeof SENTINEL) == 0) {
    return DxfVertexList::DXF_BINARY;
  }
  std::vector<std::string> lines = plainLines(data, size);
  int code = -1;
  double x = 0.0;
  double y = 0.0;
  bool inEntities = false;
  bool sectionOpened = false;
  // Lines go in pairs, code then value; a last code without a value line is ignored.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    int newCode;
    // A code line that holds no number leaves the previous pair's code in force.
    if (sscanf(lines[i].c_str(), "%d", &newCode) == 1) code = newCode;
    const std::string& value = lines[i + 1];
    if (entitiesOnly) {
      // The name counts only in the pair right after SECTION, so the flag is saved before this
      // pair resets it.
      bool opened = sectionOpened;
      sectionOpened = code == 0 && word(value) == "SECTION";
      if (opened && code == 2 && word(value) == "ENTITIES") inEntities = true;
      if (code == 0 && word(value) == "ENDSEC") inEntities = false;
      // Skipped before any conversion, so a malformed coordinate outside the section is no error.
      if (!inEntities) continue;
    }
    bool isX = code >= 10 && code <= 12;
    bool isY = code >= 20 && code <= 22;
    bool isZ = code >= 30 && code <= 32;
    if (!isX && !isY && !isZ) continue;
    double v;
    // Vertices appended before the bad value stay in *held.
    if (sscanf(value.c_str(), "%lf", &v) != 1) return DxfVertexList::DXF_BAD_VALUE;
    if (isX) {
      x = v * DXF_SCALE;
    } else if (isY) {
      y = v * DXF_SCALE;
    } else {
      // Z completes a vertex. X and y persist between pairs, so a Z without new ones reuses the
      // last values.
      Vertex3 p{x, y, v * DXF_SCALE};
      if (!isNew(*held, p, tolerance)) continue;
      held->push_back(p);
      // Reaching the limit already reports full, even when no further vertex follows.
      if (held->size() == static_cast<size_t>(MAX_ENTRIES)) return DxfVertexList::DXF_FULL;
    }
  }
  return static_cast<int>(held->size());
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
      // Unlike plainWithin, a NaN here fails the comparison and matches nothing.
      if (r.complete && std::fabs(r.at.x - v.x) < 1e-8 && std::fabs(r.at.y - v.y) < 1e-8 &&
          std::fabs(r.at.z - v.z) < 1e-8) {
        // No break: one vertex may serve several records, and a later vertex overwrites an earlier
        // one's index.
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
    // Hexadecimal field i is conversion 2i + 1, so the fourth needs all 7. A zero value is exempt,
    // which lets "-0" fit.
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

std::vector<uint64_t> plainPatchScan(std::vector<uint8_t>* image,
                                     const std::vector<PatchJob>& jobs) {
  std::vector<uint64_t> hits;
  std::vector<uint8_t>& data = *image;
  for (const PatchJob& job : jobs) {
    uint64_t count = 0;
    // Adding 12 to p, not subtracting it from the size, keeps images under 12 bytes from wrapping
    // around. The step stays 1 after a replacement, so new bytes can take part in a later match,
    // for this job or the next.
    for (size_t p = 0; p + 12 <= data.size(); ++p) {
      bool same = true;
      for (int k = 0; k < 12 && same; ++k) same = data[p + k] == job.pattern[k];
      if (!same) continue;
      for (int k = 0; k < 12; ++k) data[p + k] = job.replacement[k];
      ++count;
    }
    hits.push_back(count);
  }
  return hits;
}

PlainCensus plainCensus(const std::vector<uint8_t>& image, const std::vector<PatchJob>& jobs,
                        const std::vector<uint64_t>& starts) {
  PlainCensus census;
  std::map<std::array<uint8_t, 12>, size_t> ids;
  for (const PatchJob& job : jobs) {
    std::array<uint8_t, 12> pattern;
    std::copy(job.pattern, job.pattern + 12, pattern.begin());
    if (ids.count(pattern)) continue;
    // The size before the append is the index the new pattern gets.
    ids[pattern] = census.patterns.size();
    census.patterns.emplace_back(pattern.begin(), pattern.end());
  }
  for (size_t s = 0; s + 1 < starts.size(); ++s) {
    std::vector<uint64_t> counts(census.patterns.size(), 0);
    std::vector<uint64_t> positions;
    // Only the window's start must lie in the stretch; its 12 bytes may run into the next one.
    for (uint64_t p = starts[s]; p < starts[s + 1] && p + 12 <= image.size(); ++p) {
      std::array<uint8_t, 12> window;
      std::copy(&image[p], &image[p] + 12, window.begin());
      const auto found = ids.find(window);
      if (found == ids.end()) continue;
      ++counts[found->second];
      positions.push_back(p);
    }
    census.counts.push_back(counts);
    census.positions.push_back(positions);
  }
  return census;
}

std::vector<uint64_t> plainCatScan(std::vector<uint8_t>* image, const ModelInfoTable& table,
                                   const DxfVertexList& original, const DxfVertexList& modified) {
  std::vector<Vertex3> vertices;
  for (int k = 0; k < original.count(); ++k) vertices.push_back(original.vertex(k));
  std::vector<PlainRecord> records;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    records.push_back(PlainRecord{Vertex3{r.x, r.y, r.z}, r.complete});
  }
  bool allFound = false;
  const std::vector<int> vertexOf = plainMatch(vertices, records, &allFound);
  std::vector<PatchJob> jobs;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    const int vertex = vertexOf[static_cast<size_t>(j)];
    // Unpaired records yield no job, so the result's positions count paired records, not table
    // rows.
    if (vertex == -1) continue;
    PatchJob job;
    for (int k = 0; k < 12; ++k)
      job.pattern[k] = static_cast<uint8_t>(r.catWords[k / 4] >> (24 - 8 * (k % 4)));
    // The original's index is used here, so both lists must hold their vertices in the same order.
    const Vertex3& v = modified.vertex(vertex);
    const double coordinates[3] = {v.x * 0.01, v.y * 0.01, v.z * 0.01};
    for (int axis = 0; axis < 3; ++axis) {
      // Scaled in double and rounded to single once: 1.0 becomes 0.01, bits 3C23D70A, stored as 0A
      // D7 23 3C.
      float single = static_cast<float>(coordinates[axis]);
      uint32_t bits;
      memcpy(&bits, &single, 4);
      for (int k = 0; k < 4; ++k)
        job.replacement[4 * axis + k] = static_cast<uint8_t>(bits >> (8 * k));
    }
    jobs.push_back(job);
  }
  return plainPatchScan(image, jobs);
}
