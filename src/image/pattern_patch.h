// Rewriting every occurrence of many 12-byte patterns in one image, record
// after record, with the result of scanning the whole image once per record.
#ifndef VXMEND_IMAGE_PATTERN_PATCH_H_
#define VXMEND_IMAGE_PATTERN_PATCH_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

constexpr int PATTERN_SIZE = 12;

// Candidate positions listed at most, over all patterns: 2 Mi positions of
// 8 bytes, 16 MiB; in an image under 4 GiB a position takes 4 bytes, and
// the same 16 MiB list twice as many.
constexpr size_t DEFAULT_POSITION_BUDGET = size_t(2) << 20;

// A thread of the counting pass is worth starting for this much image.
constexpr uint64_t BYTES_PER_THREAD = uint64_t(4) << 20;

// With this many positions listed, a rewrite first rules out the windows
// around it that no pattern can overlap where they meet: worth a table of
// every pattern's first and last bytes.
constexpr uint64_t LISTED_FOR_OVERLAPS = 65536;

// A job with this many candidate positions or more shares its rewrites
// with worker threads, once jobs have visited 64 times as many.
constexpr uint64_t SHARED_FROM = 256;

struct PatchJob {
  uint8_t pattern[PATTERN_SIZE];
  uint8_t replacement[PATTERN_SIZE];
};

// For each job in order: every position p from 0 to size - PATTERN_SIZE, in
// ascending order, where the image as it stands equals the job's pattern
// gets the replacement, and the job's scan goes on at p + 1. Appends to
// *hits the number of replacements of each job.
//
// The result is that of scanning the whole image once per job, at a cost
// no content can blow up: one pass counts every pattern, and the counts are
// kept true at every replacement, so a job whose pattern is absent or whose
// replacement equals its pattern costs nothing. The positions of the
// patterns that later jobs rewrite are listed, up to positionBudget of them,
// those needed first before the others; a replacement at p only changes
// the windows that start within 11 bytes of p, and only those are looked at
// again (with listedForOverlaps positions listed or more, only those some
// pattern can overlap where they meet); a job with sharedFrom candidates or
// more shares them out to worker threads, each rewriting those of a part of
// the image. A job that would rewrite a large part of the image is done by
// one plain scan instead, and the counts are then taken anew. The counting pass runs on up to `threads` threads (0:
// the processors the process may use, at most 16), one for every
// bytesPerThread of the image at the most, over stretches of the image,
// whose counts are kept true at every rewrite, so that lists are made anew
// by one pass; the results do not depend on any of these settings.
//
// A census taken of the same image, untouched since, for jobs with the same
// patterns in the same order, is the first counting pass's result: that
// pass is then not made again. Any other census is let be.
struct PatternCensus;
void patchPatterns(uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                   std::vector<uint64_t>* hits, size_t positionBudget = DEFAULT_POSITION_BUDGET,
                   unsigned threads = 0, uint64_t bytesPerThread = BYTES_PER_THREAD,
                   PatternCensus* census = nullptr,
                   uint64_t listedForOverlaps = LISTED_FOR_OVERLAPS,
                   uint64_t sharedFrom = SHARED_FROM);

// What the counting pass of patchPatterns finds of the jobs' patterns (their
// replacements aside), by stretch of the image: taken beforehand, while the
// replacements are not known yet, a run counts the CAT image while the
// drawings are still read.
struct PatternCensus {
  // A run of windows from first to lastStart that holds pattern id turned
  // by its period, one window after the other.
  struct Run {
    size_t id;
    uint64_t first;
    uint64_t lastStart;
  };
  std::vector<uint8_t> patterns;       // PATTERN_SIZE bytes a pattern, by id
  std::vector<uint64_t> stretches;     // where each stretch of windows begins, then the end
  std::vector<uint64_t> counts;        // by stretch and id
  // By stretch: the runs it took, and whether they are all there; where
  // one stretch's did not fit its room, none are kept.
  std::vector<std::vector<Run>> runs;
  std::vector<char> runsWhole;
};

// Takes the census of the jobs' patterns in the image, with the threads that
// patchPatterns would count them with. An image counted by one thread gets
// no census: its count is made with the jobs.
void takeCensus(const uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                PatternCensus* census, unsigned threads = 0,
                uint64_t bytesPerThread = BYTES_PER_THREAD);

// A census taken while the image is read, once the patterns are known:
// each thread of the read counts the windows of the bytes it has read,
// while they are still near its processor, and where it read its part
// before the patterns came, counts it once they do; so no pass over the
// image is left once the read ends. The image is counted in the stretches
// takeCensus counts it in, and the census is the one takeCensus takes, but
// for its runs, which are split where the read came in pieces (they hold
// the same windows). Where the read comes in fewer parts than there are
// stretches, the count is made at finish() instead, by slices of the image
// on threads of their own.
class ReadCensus {
 public:
  explicit ReadCensus(unsigned threads = 0, uint64_t bytesPerThread = BYTES_PER_THREAD);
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

  const unsigned threads_;
  const uint64_t bytesPerThread_;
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

#endif  // VXMEND_IMAGE_PATTERN_PATCH_H_
