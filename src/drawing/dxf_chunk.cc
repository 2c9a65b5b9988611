#include "drawing/dxf_chunk.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "text/scan_number.h"
#include "text/text_lines.h"

namespace {

// True when a value line holds word, blanks around it aside.
bool valueIs(const char* line, size_t length, const char* word) {
  // A NUL ends the line's text here too, as it ends a number for the
  // conversions: "ENTITIES\0junk" is ENTITIES.
  length = strnlen(line, length);
  size_t begin = 0;
  while (begin < length && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (length > begin && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
  size_t n = strlen(word);
  return length - begin == n && memcmp(line + begin, word, n) == 0;
}

// The lines of a stretch, with the rules of TextLines: a CR right before LF
// belongs to the line end, and a last line without one is still a line.
class ChunkLines {
 public:
  ChunkLines(char* begin, char* end) : pos_(begin), end_(end) {}

  // While undo is given, every byte overwritten is noted there, so that the
  // stretch can be put back as it was and scanned again.
  void keepUndo(std::vector<std::pair<char*, char>>* undo) { undo_ = undo; }

  bool next(const char** line, size_t* length) {
    if (pos_ >= end_) return false;
    char* start = pos_;
    const size_t left = static_cast<size_t>(end_ - pos_);
    char* lf = findLineEnd(start, left);
    char* stop = lf ? lf : end_;
    overwrite(stop);
    if (lf) {
      if (stop > start && stop[-1] == '\r') overwrite(--stop);
      pos_ = lf + 1;
    } else {
      pos_ = end_;
    }
    *line = start;
    *length = static_cast<size_t>(stop - start);
    return true;
  }

 private:
  void overwrite(char* p) {
    if (undo_) undo_->emplace_back(p, *p);
    *p = '\0';
  }

  char* pos_;
  char* end_;
  std::vector<std::pair<char*, char>>* undo_ = nullptr;
};

// Eight bytes at once: the count of those equal to '\n'.
inline int newlinesIn(uint64_t w) {
  const uint64_t x = w ^ 0x0A0A0A0A0A0A0A0Aull;
  const uint64_t t = ((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x;
  // One bit a byte, at its top; the multiply sums the bytes into the top one.
  return static_cast<int>((((~t & 0x8080808080808080ull) >> 7) * 0x0101010101010101ull) >> 56);
}

}  // namespace

int countLines(const char* begin, const char* end) {
  size_t n = 0;
  const char* p = begin;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    n += static_cast<size_t>(newlinesIn(w));
  }
  for (; p < end; ++p) n += *p == '\n';
  if (end > begin && end[-1] != '\n') ++n;
  return static_cast<int>(n);
}

void scanChunk(char* begin, char* end, int firstLine, bool startsInPair, const DxfState& before,
               const DxfScanOptions& options, DxfChunkResult* out) {
  ChunkLines lines(begin, end);
  // Without the state before it, the stretch may have to be scanned again
  // from its first line, up to its first code line with an integer.
  std::vector<std::pair<char*, char>> undo;
  if (!before.known) lines.keepUndo(&undo);
  int lineNumber = firstLine - 1;
  const char* codeLine;
  const char* valueLine;
  size_t codeLength;
  size_t valueLength;
  const bool known = before.known;
  int code = before.code;
  bool codeKnown = known;
  double x = before.x;
  double y = before.y;
  bool xOpen = !known;
  bool yOpen = !known;
  int began = known ? before.began : 0;
  bool beganOpen = !known;
  bool inEntities = before.inEntities;
  bool sectionOpened = before.sectionOpened;

  if (startsInPair && lines.next(&valueLine, &valueLength)) {
    ++lineNumber;
    out->hasHead = true;
    out->head.assign(valueLine, valueLength);
  }
  while (lines.next(&codeLine, &codeLength)) {
    ++lineNumber;
    if (!lines.next(&valueLine, &valueLength)) {
      out->hasTail = true;
      out->tail.assign(codeLine, codeLength);
      break;
    }
    ++lineNumber;
    // A code line without an integer leaves the previous code in force.
    int newCode;
    if (scanInt(codeLine, &newCode)) {
      code = newCode;
      if (!codeKnown) {
        codeKnown = true;
        lines.keepUndo(nullptr);
      }
    } else if (!codeKnown) {
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) *it->first = it->second;
      out->needsState = true;
      return;
    }

    if (options.entitiesOnly) {
      const bool opened = sectionOpened;
      sectionOpened = code == 0 && valueIs(valueLine, valueLength, "SECTION");
      if (opened && code == 2 && valueIs(valueLine, valueLength, "ENTITIES")) inEntities = true;
      if (code == 0 && valueIs(valueLine, valueLength, "ENDSEC")) inEntities = false;
      if (!inEntities) continue;
    }

    const bool isX = code >= 10 && code <= 12;
    const bool isY = code >= 20 && code <= 22;
    const bool isZ = code >= 30 && code <= 32;
    if (!isX && !isY && !isZ) continue;

    if (began == 0) began = lineNumber - 1;
    double value;
    size_t used = 0;
    if (!scanReal(valueLine, valueLength, &value, options.keepPartial ? &used : nullptr)) {
      out->bad = true;
      out->badLine = lineNumber;
      out->badCode = code;
      out->badText.assign(valueLine, std::min(valueLength, options.textLimit));
      break;
    }
    if (options.keepPartial) {
      // The number ends where the conversion stopped; a NUL ends the line's text.
      const size_t length = strnlen(valueLine, valueLength);
      size_t stop = used;
      while (stop < length && (valueLine[stop] == ' ' || valueLine[stop] == '\t')) ++stop;
      if (stop < length) {
        out->partialAt.push_back(out->points.size());
        if (out->partials.size() < options.keptPartials) {
          out->partials.push_back(DxfPartial{
              lineNumber, code, std::string(valueLine, std::min(length, options.textLimit)), used,
              out->points.size()});
        }
      }
    }
    if (isX) {
      x = value * DXF_SCALE;
      xOpen = false;
    } else if (isY) {
      y = value * DXF_SCALE;
      yOpen = false;
    } else {
      uint8_t open = 0;
      if (xOpen) open |= DxfPoint::OPEN_X;
      if (yOpen) open |= DxfPoint::OPEN_Y;
      if (beganOpen) open |= DxfPoint::OPEN_BEGAN;
      out->points.push_back(DxfPoint{Vertex3{x, y, value * DXF_SCALE}, began, open});
      began = 0;
      beganOpen = false;
      out->zSeen = true;
    }
  }
  out->lines = lineNumber - (firstLine - 1);
  out->codeSet = codeKnown;
  out->code = code;
  out->xSet = !xOpen;
  out->x = x;
  out->ySet = !yOpen;
  out->y = y;
  out->began = began;
  out->inEntities = inEntities;
  out->sectionOpened = sectionOpened;
}
