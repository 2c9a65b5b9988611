/*
 * Runs patchPatterns over the image's own bytes, which it rewrites in place, with one count per
 * job.
 */
#include "image/cat_file.h"

CatFile::CatFile(const std::string& baseName, FileSystem* fs) : BinaryFile(baseName, ".cat", fs) {}

std::vector<uint64_t> CatFile::applyJobs(const std::vector<PatchJob>& jobs, PatternCensus* census) {
  std::vector<uint64_t> hits;
  patchPatterns(data(), size(), jobs, PatchOptions().census(census), &hits);
  return hits;
}
