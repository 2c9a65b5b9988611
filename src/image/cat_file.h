// The CAT image: vertices are found by their stored bytes, not by offset.
#ifndef VXMEND_IMAGE_CAT_FILE_H_
#define VXMEND_IMAGE_CAT_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/binary_file.h"
#include "image/pattern_patch.h"

class DxfVertexList;
class ModelInfoTable;

class CatFile : public BinaryFile {
 public:
  // The image is baseName + ".cat".
  explicit CatFile(const std::string& baseName, const FileOps* ops = nullptr);

  // For every matched record, in table order, rewrites every occurrence of
  // the record's pattern with the three singles of vertex vertexIndex of the
  // modified list. Each record's scan sees the image as the earlier records
  // left it and goes on at the next byte after a hit, so an occurrence that a
  // rewrite destroyed is not counted and one that it created further on is.
  // With report, writes one found or NOT found line per matched record;
  // with hits, appends the number of rewrites of each matched record.
  void applyVertices(const ModelInfoTable& table, const DxfVertexList& modified, FILE* report,
                     std::vector<uint64_t>* hits = nullptr);

  // Byte i (0 to 3) of word, most significant first: the order in which a
  // record's words are laid out in its pattern.
  static uint8_t byteOfWord(uint32_t word, int i) {
    return static_cast<uint8_t>(word >> (8 * (3 - i)));
  }
};

#endif  // VXMEND_IMAGE_CAT_FILE_H_
