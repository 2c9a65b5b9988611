#include "image/xpr_file.h"

#include "geometry/dxf_vertex_list.h"
#include "modelinfo/model_info_table.h"

XprFile::XprFile(const std::string& baseName, const FileOps* ops)
    : BinaryFile(baseName, ".xpr", ops) {}

void XprFile::applyVertices(const ModelInfoTable& table, const DxfVertexList& modified,
                            std::vector<int>* skipped) {
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (r.vertexIndex < 0) continue;
    // 64-bit, so that an offset near 4 GiB cannot wrap around.
    if (static_cast<uint64_t>(r.xprOffset) + 12 > size()) {
      if (skipped) skipped->push_back(j);
      continue;
    }
    putImageVertex(data() + r.xprOffset, modified.vertex(r.vertexIndex));
  }
}
