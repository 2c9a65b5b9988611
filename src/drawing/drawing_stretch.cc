#include "drawing/drawing_stretch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A binary drawing starts with this sentinel, its terminating NUL included.
const char BINARY_SENTINEL[] = "AutoCAD Binary DXF\r\n\x1a";

// A stretch of a drawing is the lines that begin in one block of this many
// bytes (at most; fewer for a drawing that is not much larger).
const uint64_t MAX_BLOCK = uint64_t(2) << 20;
const uint64_t MIN_BLOCK = uint64_t(256) << 10;

}  // namespace

DrawingStretches::DrawingStretches(std::string* text, uint64_t blockBytes)
    : text_(text), size_(text->size()) {
  cut(blockBytes);
  findStarts();
}

DrawingStretches::DrawingStretches(FileSystem* fs, Handle file, uint64_t size, uint64_t blockBytes)
    : fs_(fs), file_(file), size_(size) {
  cut(blockBytes);
}

void DrawingStretches::cut(uint64_t blockBytes) {
  block_ = blockBytes ? blockBytes : std::min(MAX_BLOCK, std::max(MIN_BLOCK, size_ / 32 + 1));
  count_ = std::max<uint64_t>(1, (size_ + block_ - 1) / block_);
}

// The lines that begin in block c: from the first line start in it to
// the first in the next block, the last block's reaching to the end.
void DrawingStretches::locate(uint64_t c, Stretch* chunk) const {
  const uint64_t from = c * block_;
  const uint64_t to = from + block_;
  const bool last = c + 1 == count_;
  char* base;
  uint64_t have;  // bytes at base, the first being that at from - 1 (c > 0) or from
  const uint64_t origin = c == 0 ? 0 : from - 1;
  if (text_) {
    // Found before any stretch was scanned: a scan overwrites line ends.
    char* text = &(*text_)[0];
    chunk->begin = text + starts_[c];
    chunk->end = text + starts_[c + 1];
    if (c == 0 && text_->size() >= sizeof BINARY_SENTINEL &&
        memcmp(text, BINARY_SENTINEL, sizeof BINARY_SENTINEL) == 0) {
      chunk->binary = true;
    }
    endAtMark(chunk);
    return;
  } else {
    std::string& b = chunk->bytes;
    const uint64_t want = to - origin;
    chunk->readError = readMore(origin, want, &b);
    // The last block runs to the file's end, however far that is now.
    if (last && b.size() == want) {
      for (;;) {
        const size_t before = b.size();
        chunk->readError = readMore(origin + before, uint64_t(1) << 20, &b);
        if (chunk->readError || b.size() < before + (size_t(1) << 20)) break;
      }
    }
    if (chunk->readError) return;
    base = &b[0];
    have = b.size();
  }
  if (c == 0 && have >= sizeof BINARY_SENTINEL &&
      memcmp(base, BINARY_SENTINEL, sizeof BINARY_SENTINEL) == 0) {
    chunk->binary = true;
  }
  // The start: right after the first line end at or after from - 1.
  uint64_t start = 0;
  const uint64_t blockEnd = std::min(have, to - origin);
  if (c > 0) {
    const char* lf = static_cast<const char*>(memchr(base, '\n', static_cast<size_t>(blockEnd)));
    start = lf ? static_cast<uint64_t>(lf - base) + 1 : blockEnd;
  }
  uint64_t end = have;
  if (start >= blockEnd && c > 0) {
    end = start;  // no line begins in this block
  } else if (!last) {
    // The end: right after the first line end at or after to - 1.
    uint64_t at = blockEnd - 1;
    for (;;) {
      const char* lf =
          at < have
              ? static_cast<const char*>(memchr(base + at, '\n', static_cast<size_t>(have - at)))
              : nullptr;
      if (lf) {
        end = static_cast<uint64_t>(lf - base) + 1;
        break;
      }
      // The line runs on into the next blocks: read on to its end.
      std::string& b = chunk->bytes;
      const size_t before = b.size();
      chunk->readError = readMore(origin + before, std::max<size_t>(before, 1 << 16), &b);
      if (chunk->readError) return;
      base = &b[0];
      have = b.size();
      if (have == before) {
        end = have;
        break;
      }
      at = before;
    }
  }
  if (start > end) start = end;
  chunk->begin = base + start;
  chunk->end = base + end;
  endAtMark(chunk);
}

// A text-mode stream stops at the end-of-file marker. The last line of a
// stretch without a line end is ended at *end: the string's own
// terminator, the marker, or a byte read past the stretch.
void DrawingStretches::endAtMark(Stretch* chunk) {
  const size_t n = static_cast<size_t>(chunk->end - chunk->begin);
  if (char* mark = static_cast<char*>(memchr(chunk->begin, '\x1a', n))) {
    chunk->end = mark;
    chunk->mark = true;
  }
}

// For a drawing in memory, where each stretch begins: at the first line
// start in its block, or where the next begins.
void DrawingStretches::findStarts() {
  const char* text = text_->data();
  const uint64_t size = text_->size();
  starts_.assign(static_cast<size_t>(count_) + 1, size);
  starts_[0] = 0;
  // From the last block back, so that a block without a line start takes
  // the next one's and each byte is looked at once.
  for (uint64_t c = count_ - 1; c >= 1; --c) {
    const uint64_t from = std::min(c * block_, size);
    const uint64_t to = std::min(from + block_, size);
    const void* lf = memchr(text + from - 1, '\n', static_cast<size_t>(to - from + 1));
    starts_[c] =
        lf ? static_cast<uint64_t>(static_cast<const char*>(lf) - text) + 1 : starts_[c + 1];
  }
}

// Appends up to size bytes read at offset; stops early only at the end.
int DrawingStretches::readMore(uint64_t offset, uint64_t size, std::string* into) const {
  const size_t at = into->size();
  into->resize(at + static_cast<size_t>(size));
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    const int e = fs_->readAt(file_, offset + done, &(*into)[at + done],
                              static_cast<size_t>(size - done), &got);
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (got == 0) break;
    done += got;
  }
  into->resize(at + done);
  return 0;
}
