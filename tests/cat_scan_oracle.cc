/*
 * Searches a CAT image byte by byte for 12-byte vertex patterns, overwrites each match in place
 * and counts the matches per job. The table-driven scan makes one job for each record that has a
 * vertex, then hands them to the plain scan. Jobs share the image, so a later job sees what
 * earlier ones wrote.
 */
#include "cat_scan_oracle.h"

#include <cstring>

#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

std::vector<uint64_t> plainPatchScan(std::vector<uint8_t>* image,
                                     const std::vector<PatchJob>& jobs) {
  std::vector<uint64_t> hits;
  std::vector<uint8_t>& data = *image;
  for (const PatchJob& job : jobs) {
    uint64_t count = 0;
    // After a match p still moves on by one byte, so a match starting inside freshly written bytes
    // counts too.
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

std::vector<uint64_t> plainCatScan(std::vector<uint8_t>* image, const ModelInfoTable& table,
                                   const DxfVertexList& modified) {
  std::vector<PatchJob> jobs;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (r.vertexIndex == -1) continue;
    PatchJob job;
    // Pattern words go out high byte first, replacement floats low byte first.
    for (int k = 0; k < 12; ++k)
      job.pattern[k] = static_cast<uint8_t>(r.catWords[k / 4] >> (24 - 8 * (k % 4)));
    const Vertex3& v = modified.vertex(r.vertexIndex);
    const double coordinates[3] = {v.x * 0.01, v.y * 0.01, v.z * 0.01};
    for (int axis = 0; axis < 3; ++axis) {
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
