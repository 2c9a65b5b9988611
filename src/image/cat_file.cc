#include "image/cat_file.h"

CatFile::CatFile(const std::string& baseName, const FileOps* ops)
    : BinaryFile(baseName, ".cat", ops) {}

std::vector<uint64_t> CatFile::applyJobs(const std::vector<PatchJob>& jobs) {
  std::vector<uint64_t> hits;
  patchPatterns(data(), size(), jobs, &hits);
  return hits;
}
