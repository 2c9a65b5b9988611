// The stretches of one drawing scanned on several threads and taken in
// order on the caller's, into its vertex list (DxfVertexList::read and
// parse). The threads work at most a window of stretches ahead of the
// taking, so that a drawing read from its file is never held whole; the
// points come out exactly as one scan from the first line to the last
// would give them.
#ifndef VXMEND_DRAWING_DRAWING_SCAN_H_
#define VXMEND_DRAWING_DRAWING_SCAN_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drawing/drawing_stretch.h"
#include "drawing/dxf_chunk.h"
#include "drawing/zero_range_dedup.h"
#include "io/file_system.h"

class DxfVertexList;

// A stretch is the lines that begin in its block of bytes, so that each
// thread finds its own from the bytes alone (DrawingStretches); its lines
// are counted first, and the counts of the stretches before it tell where
// its pairs begin. Scanned without the pairs before it, a stretch leaves in
// its points what those set, and what the taking fills in (PointTaking);
// one that meets a code line without an integer before any with one (a
// code left in force across the stretches) is scanned again in its turn,
// with what came before it.
class DrawingScan {
 public:
  // threads: beside the caller's (0: all on the caller's; below 0: as many
  // as pays).
  DrawingScan(DxfVertexList* list, int threads) : list_(list), threads_(threads) {}
  ~DrawingScan() { stopWorkers(); }
  DrawingScan(const DrawingScan&) = delete;
  DrawingScan& operator=(const DrawingScan&) = delete;

  // The drawing in memory, its text to be overwritten. Returns what
  // DxfVertexList::parse does.
  int fromText(std::string* text);
  // The drawing read from an open file, of size bytes by its look-up.
  int fromFile(FileSystem* fs, Handle file, uint64_t size);

 private:
  int run();
  void stopWorkers();
  void work();
  Stretch* scan(uint64_t c, bool scanIt);
  int take();
  std::unique_ptr<Stretch> newStretch();
  void spareBytes(std::string* bytes);
  void recycle(std::unique_ptr<Stretch> s);
  static std::string firstLine(const char* begin, const char* end);

  enum : uint8_t { FREE, CLAIMED, DONE };

  DxfVertexList* list_;
  int threads_;
  std::unique_ptr<DrawingStretches> stretches_;
  uint64_t chunks_ = 0;
  DxfScanOptions options_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Stretch>> slots_;
  std::vector<int64_t> lineStart_;  // by stretch: its first line, from 0; -1 until counted
  std::vector<uint8_t> state_;
  uint64_t next_ = 0;   // the next stretch to be taken up
  uint64_t taken_ = 0;  // stretches taken in order
  uint64_t window_ = 2;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  // The room of stretches taken, for the next ones: a drawing's stretches
  // are alike in size, and memory got anew from the system costs a page
  // fault a page, each behind the process's lock on its memory map, which
  // the other threads' reads and faults wait for.
  std::vector<std::unique_ptr<Stretch>> spare_;  // their points and verdicts
  std::vector<std::string> spareBytes_;          // their bytes
  // With a zero range, the points' verdicts found by the stretches' threads.
  std::unique_ptr<ZeroRangeDedup> dedup_;
};

#endif  // VXMEND_DRAWING_DRAWING_SCAN_H_
