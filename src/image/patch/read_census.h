// The census of a patch's patterns taken while the image is read.
#ifndef VXMEND_IMAGE_PATCH_READ_CENSUS_H_
#define VXMEND_IMAGE_PATCH_READ_CENSUS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "image/patch/census.h"
#include "image/patch/patch.h"

// A census taken while the image is read, once the patterns are known:
// each thread of the read counts the windows of the bytes it has read,
// while they are still near its processor, and where it read its part
// before the patterns came, counts it once they do; so no pass over the
// image is left once the read ends. The image is counted in the stretches
// takeCensus counts it in with the same options, and the census is the one takeCensus takes, but
// for its runs, which are split where the read came in pieces (they hold
// the same windows). Where the read comes in fewer parts than there are
// stretches, the count is made at finish() instead, by slices of the image
// on threads of their own.
class ReadCensus {
 public:
  explicit ReadCensus(const PatchOptions& options = PatchOptions());
  ~ReadCensus();
  ReadCensus(const ReadCensus&) = delete;
  ReadCensus& operator=(const ReadCensus&) = delete;

  // The patterns to count (the jobs' own, not their replacements), from
  // any thread, once; an empty list takes no census. A read that is
  // watched waits for it: it must come, from another thread than the
  // read's.
  void count(std::vector<PatchJob> jobs);
  // Before the read starts: the image's buffer of size bytes, read in
  // `parts` parts, part k from partStarts[k] (ascending, the first 0) to
  // the next one's start, each by one thread.
  void reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts, size_t parts);
  // On the thread that reads part k: its bytes from its start up to `to`
  // are in. Where that is the whole part, waits for count() if it has not
  // come yet. Allocates nothing.
  void arrived(size_t part, uint64_t to);
  // Once the read has ended with the whole image in data, and count() was
  // called: counts what the read left and gives the census, as takeCensus
  // would for this image (an image in another buffer than the one read, a
  // file that grew, is counted whole). Out of memory is thrown, with
  // *census left empty.
  void finish(const uint8_t* data, uint64_t size, PatternCensus* census);

 private:
  struct Counter;
  void build();

  const PatchOptions options_;
  std::mutex mutex_;  // guards what count() and reading() give, until the counter is built
  std::vector<PatchJob> jobs_;
  bool jobsGiven_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  std::vector<uint64_t> partStarts_;
  bool imageGiven_ = false;
  std::unique_ptr<Counter> counter_;
  bool built_ = false;  // the counter was built, or there is none to build
  std::condition_variable builtSeen_;
  std::atomic<Counter*> live_{nullptr};  // the counter, once built
};

#endif  // VXMEND_IMAGE_PATCH_READ_CENSUS_H_
