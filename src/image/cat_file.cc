#include "image/cat_file.h"

#include <cstring>

#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

CatFile::CatFile(const std::string& baseName, const FileOps* ops)
    : BinaryFile(baseName, ".cat", ops) {}

namespace {

// Rewrites every occurrence of pattern from the start of the image to its end.
uint64_t replaceAll(uint8_t* data, uint64_t size, const uint8_t* pattern,
                    const uint8_t* replacement) {
  if (size < PATTERN_SIZE) return 0;
  uint64_t hits = 0;
  const uint8_t* last = data + (size - PATTERN_SIZE);
  for (uint8_t* p = data; p <= last; ++p) {
    p = static_cast<uint8_t*>(memchr(p, pattern[0], static_cast<size_t>(last - p) + 1));
    if (!p) break;
    if (memcmp(p, pattern, PATTERN_SIZE) == 0) {
      memcpy(p, replacement, PATTERN_SIZE);
      ++hits;
    }
  }
  return hits;
}

}  // namespace

void CatFile::applyVertices(const ModelInfoTable& table, const DxfVertexList& modified,
                            FILE* report, std::vector<uint64_t>* hits) {
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (r.vertexIndex < 0) continue;
    uint8_t pattern[PATTERN_SIZE];
    for (int w = 0; w < 3; ++w) {
      for (int i = 0; i < 4; ++i) pattern[4 * w + i] = byteOfWord(r.catWords[w], i);
    }
    uint8_t replacement[PATTERN_SIZE];
    putImageVertex(replacement, modified.vertex(r.vertexIndex));
    uint64_t found = replaceAll(data(), size(), pattern, replacement);
    if (hits) hits->push_back(found);
    if (!report) continue;
    if (found > 0) {
      fprintf(report, "vertex[%3d] was found in CAT file. : %llu\n", r.vertexIndex,
              static_cast<unsigned long long>(found));
    } else {
      fprintf(report, "vertex[%3d] was NOT found in CAT file.\n", r.vertexIndex);
    }
  }
}
