// A drawing cut into stretches of lines, each found from its own bytes, so
// that several threads can read and scan the stretches of one drawing side
// by side. A stretch is the lines that begin in one block of bytes: from the
// first line start in the block to the first in the next, the last block's
// reaching to the drawing's end.
#ifndef VXMEND_DRAWING_DRAWING_STRETCH_H_
#define VXMEND_DRAWING_DRAWING_STRETCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "drawing/dxf_chunk.h"
#include "io/file_system.h"

// One stretch, as found, then as scanned.
struct Stretch {
  // With a zero range, where each point stands among the drawing's points:
  // the first of its vertex, a repeat, or open (its coordinates came before
  // the stretch), for the taking to find out.
  enum Seen : uint8_t { SEEN_OPEN, SEEN_FIRST, SEEN_REPEAT };

  std::string bytes;  // read from the file; empty for a drawing in memory
  char* begin = nullptr;
  char* end = nullptr;
  bool mark = false;    // the text ends in it, at an end-of-file byte
  bool binary = false;  // the first, starting with the binary sentinel
  int readError = 0;
  bool noMemory = false;
  DxfChunkResult result;
  std::vector<uint8_t> seen;  // by point, a Seen
  bool fastFailed = false;    // a point without a key, or a stretch scanned again
};

// Finds the stretches of a drawing in memory or in an open file. locate may
// be called from several threads at once, for distinct stretches.
class DrawingStretches {
 public:
  // The drawing in memory; its text is overwritten by the scans, so that
  // every stretch's bounds are found here, before any is scanned.
  // blockBytes: the block of a stretch (0: the size that pays).
  DrawingStretches(std::string* text, uint64_t blockBytes);
  // The drawing read from an open file of size bytes, by its look-up.
  DrawingStretches(FileSystem* fs, Handle file, uint64_t size, uint64_t blockBytes);

  uint64_t count() const { return count_; }
  uint64_t size() const { return size_; }

  // Finds (or reads) stretch c into *s; a failed read is left in
  // s->readError.
  void locate(uint64_t c, Stretch* s) const;

 private:
  void cut(uint64_t blockBytes);
  void findStarts();
  int readMore(uint64_t offset, uint64_t size, std::string* into) const;
  static void endAtMark(Stretch* s);

  std::string* text_ = nullptr;
  FileSystem* fs_ = nullptr;
  Handle file_ = NO_HANDLE;
  uint64_t size_ = 0;
  uint64_t block_ = 0;
  uint64_t count_ = 0;
  std::vector<uint64_t> starts_;  // a drawing in memory: where each stretch begins
};

#endif  // VXMEND_DRAWING_DRAWING_STRETCH_H_
