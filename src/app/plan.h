// The writes of a run: what the matched records of the model information
// table put into the two images, as bytes.
#ifndef VXMEND_APP_PLAN_H_
#define VXMEND_APP_PLAN_H_

#include <cstdint>
#include <vector>

#include "image/cat_file.h"
#include "image/xpr_file.h"
#include "vxmend.h"

class DxfVertexList;
class ModelInfoTable;

// One entry per matched record, in table order: entry k of each list
// belongs to record records[k].
struct ImagePlan {
  std::vector<int> records;
  // The modified vertex at the record's offset.
  std::vector<XprWrite> xprWrites;
  // The record's pattern, to be replaced by the modified vertex.
  std::vector<PatchJob> catJobs;
};

// Plans the writes of every record that matched a vertex of the original
// drawing: its vertex, vertexIndex, as the modified drawing has it.
ImagePlan planWrites(const ModelInfoTable& table, const DxfVertexList& modified);

// The patterns the CAT stage looks for once every record that can match
// has: each complete record's, in table order, as a job that changes
// nothing. A census of them (takeCensus) can be taken before the drawings
// are matched.
std::vector<PatchJob> censusJobs(const ModelInfoTable& table);

// Byte i (0 to 3) of word, most significant first: the order in which a
// record's words are laid out in its pattern.
inline uint8_t byteOfWord(uint32_t word, int i) {
  return static_cast<uint8_t>(word >> (8 * (3 - i)));
}

// Writes vertex v (scaled unit) as the three little-endian singles of the
// image unit: single(v.x * IMAGE_SCALE), then y, then z. The product is
// formed in double and rounded once, to nearest.
void putImageVertex(uint8_t* p, const Vertex3& v);

#endif  // VXMEND_APP_PLAN_H_
