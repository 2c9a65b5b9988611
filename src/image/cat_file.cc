#include "image/cat_file.h"

#include <cstring>

#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

CatFile::CatFile(const std::string& baseName, const FileOps* ops)
    : BinaryFile(baseName, ".cat", ops) {}

void CatFile::applyVertices(const ModelInfoTable& table, const DxfVertexList& modified,
                            FILE* report, std::vector<uint64_t>* hits) {
  std::vector<PatchJob> jobs;
  std::vector<int> vertexOfJob;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (r.vertexIndex < 0) continue;
    PatchJob job;
    for (int w = 0; w < 3; ++w) {
      for (int i = 0; i < 4; ++i) job.pattern[4 * w + i] = byteOfWord(r.catWords[w], i);
    }
    putImageVertex(job.replacement, modified.vertex(r.vertexIndex));
    jobs.push_back(job);
    vertexOfJob.push_back(r.vertexIndex);
  }
  std::vector<uint64_t> found;
  patchPatterns(data(), size(), jobs, &found);
  if (hits) hits->insert(hits->end(), found.begin(), found.end());
  if (!report) return;
  for (size_t k = 0; k < found.size(); ++k) {
    if (found[k] > 0) {
      fprintf(report, "vertex[%3d] was found in CAT file. : %llu\n", vertexOfJob[k],
              static_cast<unsigned long long>(found[k]));
    } else {
      fprintf(report, "vertex[%3d] was NOT found in CAT file.\n", vertexOfJob[k]);
    }
  }
}
