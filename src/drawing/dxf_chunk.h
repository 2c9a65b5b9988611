// One stretch of a drawing's lines, scanned into the points it closes, so
// that the stretches of a large drawing can be scanned side by side and
// their points then taken in order (DxfVertexList).
#ifndef VXMEND_DRAWING_DXF_CHUNK_H_
#define VXMEND_DRAWING_DXF_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vxmend.h"

// Before the first code line that holds an integer, no coordinate is selected.
constexpr int NO_GROUP_CODE = -1;

// What the pairs before a stretch leave in force for it. A stretch scanned
// without it (known false) leaves what it needs of it open in its points.
struct DxfState {
  bool known = true;
  int code = NO_GROUP_CODE;
  double x = 0.0;  // scaled
  double y = 0.0;
  int began = 0;  // the code line of the open point's first coordinate; 0 when none
  bool inEntities = false;
  bool sectionOpened = false;  // the last pair was 0/SECTION
};

// A point closed by a Z-type pair. Where the stretch was scanned without the
// state before it, a coordinate or the first line set before the stretch is
// marked as open, to be taken from that state.
struct DxfPoint {
  enum : uint8_t { OPEN_X = 1, OPEN_Y = 2, OPEN_BEGAN = 4 };
  Vertex3 v;
  int line;  // where the point began (with OPEN_BEGAN: its first line in the stretch, or 0)
  uint8_t open;
};

// A coordinate's value line read only in part (see PartialNumber).
struct DxfPartial {
  int line;
  int code;
  std::string text;  // the first textLimit characters
  size_t used;
  size_t pointsBefore;  // points of the stretch closed before its pair
};

struct DxfChunkResult {
  int lines = 0;  // lines of the stretch
  std::vector<DxfPoint> points;
  // The first line, a value whose code line ends the stretch before (when
  // the stretch starts inside a pair), and the last, a code line whose value
  // starts the next; both as text.
  bool hasHead = false;
  std::string head;
  bool hasTail = false;
  std::string tail;
  // Scanned without the state before it, the stretch met a code line
  // without an integer before any with one: it must be scanned again with
  // the state.
  bool needsState = false;
  // A coordinate's value line without a number: the scan stopped there.
  bool bad = false;
  int badLine = 0;
  int badCode = 0;
  std::string badText;
  // Kept only when asked for: every partial number's, the first
  // keptPartials with their texts.
  std::vector<size_t> partialAt;  // pointsBefore of each
  std::vector<DxfPartial> partials;
  // What the stretch leaves in force, where it sets it.
  bool codeSet = false;
  int code = NO_GROUP_CODE;
  bool xSet = false, ySet = false;
  double x = 0.0, y = 0.0;
  bool zSeen = false;  // a point closed: began is then that of the pairs after it
  int began = 0;       // the first coordinate line after the last point (or in the stretch)
  bool inEntities = false;
  bool sectionOpened = false;
};

struct DxfScanOptions {
  bool entitiesOnly = false;
  bool keepPartial = false;
  size_t keptPartials = 0;
  size_t textLimit = 60;
};

// The lines of [begin, end): the line ends, and a last line without one.
int countLines(const char* begin, const char* end);

// Scans the lines of [begin, end), the first being line firstLine (from 1)
// of the drawing, with the value line of a pair first where startsInPair.
// *end must be writable: the last line is ended there. Line ends are
// overwritten as the lines are read.
void scanChunk(char* begin, char* end, int firstLine, bool startsInPair, const DxfState& before,
               const DxfScanOptions& options, DxfChunkResult* out);

#endif  // VXMEND_DRAWING_DXF_CHUNK_H_
