// The CAT image: vertices are found by their stored bytes, not by offset.
#ifndef VXMEND_IMAGE_CAT_FILE_H_
#define VXMEND_IMAGE_CAT_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/binary_file.h"
#include "image/patch/census.h"
#include "image/patch/patch.h"

class CatFile : public BinaryFile {
 public:
  // The image is baseName + ".cat".
  explicit CatFile(const std::string& baseName, FileSystem* fs = nullptr);

  // For each job in order, rewrites every occurrence of its pattern with its
  // replacement. Each job's scan sees the image as the earlier jobs left it
  // and goes on at the next byte after a hit, so an occurrence that a
  // rewrite destroyed is not counted and one that it created further on is.
  // Returns the number of rewrites of each job. A census taken of the image
  // as it stands (takeCensus) spares its count where it fits the jobs.
  std::vector<uint64_t> applyJobs(const std::vector<PatchJob>& jobs,
                                  PatternCensus* census = nullptr);
};

#endif  // VXMEND_IMAGE_CAT_FILE_H_
