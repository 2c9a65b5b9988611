// The XPR image: every vertex is stored at the offset its record gives.
#ifndef VXMEND_IMAGE_XPR_FILE_H_
#define VXMEND_IMAGE_XPR_FILE_H_

#include <string>
#include <vector>

#include "image/binary_file.h"

class DxfVertexList;
class ModelInfoTable;

class XprFile : public BinaryFile {
 public:
  // The image is baseName + ".xpr".
  explicit XprFile(const std::string& baseName, const FileOps* ops = nullptr);

  // For every matched record, in table order, writes vertex vertexIndex of
  // the modified list at the record's xprOffset (a later record's bytes stand
  // where offsets overlap). A record whose 12 bytes would reach past the end
  // of the image is skipped and its index appended to *skipped, if given.
  void applyVertices(const ModelInfoTable& table, const DxfVertexList& modified,
                     std::vector<int>* skipped = nullptr);
};

#endif  // VXMEND_IMAGE_XPR_FILE_H_
