/*
 * Turns table records into the bytes to write into, or look for in, the two images. planWrites
 * needs the table already matched, since it goes by vertexIndex, while censusJobs goes by the
 * complete flag alone. Both walk the const table twice, first to count and then to fill.
 */
#include "app/plan.h"

#include <cstring>

#include "drawing/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

static_assert(PATTERN_SIZE == IMAGE_VERTEX_SIZE, "a CAT pattern is one stored vertex");

namespace {

// Little-endian whatever the host's byte order, and at any alignment.
void putSingle(uint8_t* p, float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  // The lowest byte goes first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A record's pattern, as the CAT image stores its vertex.
void putPattern(uint8_t* p, const ModelInfoRecord& r) {
  for (int w = 0; w < 3; ++w) {
    // Unlike putSingle, the highest byte goes first: the word 0x3A83126F is laid out as 3A 83 12
    // 6F.
    for (int i = 0; i < 4; ++i) p[4 * w + i] = byteOfWord(r.catWords[w], i);
  }
}

}  // namespace

void putImageVertex(uint8_t* p, const Vertex3& v) {
  putSingle(p, static_cast<float>(v.x * IMAGE_SCALE));
  putSingle(p + 4, static_cast<float>(v.y * IMAGE_SCALE));
  putSingle(p + 8, static_cast<float>(v.z * IMAGE_SCALE));
}

std::vector<PatchJob> censusJobs(const ModelInfoTable& table) {
  // Sized once: a large table's jobs would otherwise be copied into fresh
  // memory each time they outgrew it.
  size_t complete = 0;
  for (int j = 0; j < table.count(); ++j) complete += table.record(j).complete ? 1 : 0;
  std::vector<PatchJob> jobs;
  jobs.reserve(complete);
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (!r.complete) continue;
    PatchJob job;
    putPattern(job.pattern, r);
    memcpy(job.replacement, job.pattern, PATTERN_SIZE);
    jobs.push_back(job);
  }
  return jobs;
}

ImagePlan planWrites(const ModelInfoTable& table, const DxfVertexList& modified) {
  size_t matched = 0;
  for (int j = 0; j < table.count(); ++j) matched += table.record(j).vertexIndex >= 0 ? 1 : 0;
  ImagePlan plan;
  plan.records.reserve(matched);
  plan.xprWrites.reserve(matched);
  plan.catJobs.reserve(matched);
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (r.vertexIndex < 0) continue;
    XprWrite write;
    write.offset = r.xprOffset;
    // The index was found in the original drawing but is used on the modified one, so both must
    // number their vertices alike.
    putImageVertex(write.bytes, modified.vertex(r.vertexIndex));
    PatchJob job;
    putPattern(job.pattern, r);
    // Both images get the same 12 bytes; the assertion on the sizes keeps this copy within bounds.
    memcpy(job.replacement, write.bytes, PATTERN_SIZE);
    plan.records.push_back(j);
    plan.xprWrites.push_back(write);
    plan.catJobs.push_back(job);
  }
  return plan;
}
