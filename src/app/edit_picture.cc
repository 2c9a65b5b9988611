#include "app/edit_picture.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/model.h"
#include "app/exit.h"

namespace {

// The page: a title, three square views side by side, the scale bar and
// the legend below them, in pixels.
const double SIDE = 360;      // a view's square
const double PAD = 12;        // no point nearer its edge: an arrow's head or a ring fits
const double LEFT = 30;       // the page's margin, and room for a view's vertical axis
const double GAP = 40;        // between two views
const double VIEWS_TOP = 90;  // below the title and the views' headings
const double LEGEND_ROW = 20;
const double WIDTH = LEFT * 2 + SIDE * VIEW_COUNT + GAP * (VIEW_COUNT - 1);

const char STILL_COLOUR[] = "#8c8c8c";
const char MOVED_COLOUR[] = "#0a50dc";
const char UNMATCHED_COLOUR[] = "#e6007e";

// A move shorter than this in a view shows as a dot, without a head.
const double LONGEST_DOT = 3;

// The file's size stays within this: a browser opens it in a moment.
const double MOST_BYTES = 15 << 20;
// Bounds on what an element takes besides its title: a still vertex's
// circle, a moved or unmatched one's path (every coordinate of six
// characters), and everything but the views.
const double MOST_CIRCLE_MARKUP = 79;
const double MOST_PATH_MARKUP = 106;
const double HEAD_BYTES = 8192;

enum Kind : uint8_t { LEFT_OUT, STILL, MOVED, UNMATCHED };

struct ViewAxes {
  const char* heading;
  char across, up;
};
const ViewAxes VIEWS[VIEW_COUNT] = {
    {"top", 'x', 'y'},
    {"front", 'x', 'z'},
    {"side", 'y', 'z'},
};

bool finite(const Vertex3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

bool same(const Vertex3& a, const Vertex3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A pixel coordinate to a tenth, as "123.4" or "120": a printf per number
// would take most of the picture's time.
void putPixel(std::string* out, double value) {
  char text[32];
  char* end = text + sizeof text;
  char* at = end;
  const bool negative = value < 0;
  // Every place is within the page: the rounding cannot overflow.
  long long tenths = static_cast<long long>((negative ? -value : value) * 10 + 0.5);
  if (tenths % 10 != 0) {
    *--at = static_cast<char>('0' + tenths % 10);
    *--at = '.';
  }
  tenths /= 10;
  do {
    *--at = static_cast<char>('0' + tenths % 10);
    tenths /= 10;
  } while (tenths != 0);
  if (negative) *--at = '-';
  out->append(at, static_cast<size_t>(end - at));
}

void putInteger(std::string* out, int64_t n) { *out += std::to_string(n); }

// A coordinate in drawing units, to 7 significant digits, as "%.7g" would
// write it.
void putCoordinate(std::string* out, double scaled) {
  char text[32];
  const auto r =
      std::to_chars(text, text + sizeof text, scaled / DXF_SCALE, std::chars_format::general, 7);
  out->append(text, r.ptr);
}

void putVertex(std::string* out, const Vertex3& p) {
  out->push_back('(');
  putCoordinate(out, p.x);
  *out += ", ";
  putCoordinate(out, p.y);
  *out += ", ";
  putCoordinate(out, p.z);
  out->push_back(')');
}

// Text for XML: markup characters escaped, and bytes that are not UTF-8 or
// not allowed in XML (the name is the user's argument) as U+FFFD.
std::string xmlText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c >= 0x20 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\xEF\xBF\xBD";
    } else {
      // A whole UTF-8 sequence, shortest form, below U+110000 and no surrogate.
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool whole = n > 0 && c < 0xF5 && i + n <= s.size();
      for (size_t k = 1; whole && k < n; ++k) {
        whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      }
      if (whole && n >= 3) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d >= 0x90)) {
          whole = false;
        }
      }
      if (!whole) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

std::string number(const char* format, double value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A move of a vertex from a to b: a line, a dot where it is too short
// to show, an arrow's head where it is long enough to take one.
void putMove(std::string* svg, PicturePoint a, PicturePoint b, const char* head) {
  svg->push_back('M');
  putPixel(svg, a.u);
  svg->push_back(' ');
  putPixel(svg, a.v);
  svg->push_back('L');
  putPixel(svg, b.u);
  svg->push_back(' ');
  putPixel(svg, b.v);
  svg->push_back('"');
  const double du = b.u - a.u, dv = b.v - a.v;
  if (du * du + dv * dv >= LONGEST_DOT * LONGEST_DOT) *svg += head;
}

// "12", or "12, 20000 drawn in each view (an even sample)".
std::string drawnOf(int64_t all, int64_t drawn, const std::string& notDrawn) {
  std::string s = std::to_string(all);
  if (drawn < all) {
    s += ", ";
    s += std::to_string(all - drawn);
    s += notDrawn;
  }
  return s;
}

}  // namespace

void PictureScale::include(const Vertex3& p) {
  const double c[3] = {p.x, p.y, p.z};
  fitted_ = false;
  for (int a = 0; a < 3; ++a) {
    if (!any_ || c[a] < lo_[a]) lo_[a] = c[a];
    if (!any_ || c[a] > hi_[a]) hi_[a] = c[a];
  }
  any_ = true;
}

double PictureScale::largestHalfExtent() const {
  return std::max(halfExtent(0), std::max(halfExtent(1), halfExtent(2)));
}

// The largest half extent spans the room within the pads; each axis's own
// is centred in it.
void PictureScale::fit() const {
  const double largest = largestHalfExtent();
  const double room = side_ - 2 * pad_;
  // An extent so small that the room over it overflows counts as none.
  perHalf_ = largest > 0 && std::isfinite(room / largest) ? room / largest : 0;
  for (int a = 0; a < 3; ++a) {
    const double share = largest > 0 ? halfExtent(a) / largest : 0;
    start_[a] = pad_ + (room - share * room) / 2;
    end_[a] = start_[a] + share * room;
  }
  fitted_ = true;
}

// Where coordinate c of the axis lands across the square.
double PictureScale::along(int axis, double c, bool upward) const {
  double at = side_ / 2;
  if (perHalf_ > 0) {
    // On halves, so that the distance from the lowest cannot overflow; a
    // tiny extent's quotient is kept within its axis's span.
    at = start_[axis] + (c / 2 - lo_[axis] / 2) * perHalf_;
    if (!(at >= start_[axis])) at = start_[axis];
    if (at > end_[axis]) at = end_[axis];
  }
  return upward ? side_ - at : at;
}

PicturePoint PictureScale::place(PictureView view, const Vertex3& p) const {
  if (!fitted_) fit();
  switch (view) {
    case VIEW_TOP: return {along(0, p.x, false), along(1, p.y, true)};
    case VIEW_FRONT: return {along(0, p.x, false), along(2, p.z, true)};
    case VIEW_SIDE: break;
  }
  return {along(1, p.y, false), along(2, p.z, true)};
}

// A round length (1, 2 or 5 times a power of ten, in drawing units) near a
// quarter of the room. Worked out on logarithms: the length itself may
// pass what a double holds.
ScaleBar PictureScale::bar() const {
  ScaleBar bar;
  if (!fitted_) fit();
  if (perHalf_ == 0) return bar;
  const double largest = largestHalfExtent();
  // The room spans 2 * largest scaled units, largest * 2 / DXF_SCALE drawing units.
  const double direct = largest * (0.5 / DXF_SCALE);
  const double quarter = std::isnormal(direct) ? std::log10(direct)
                                               : std::log10(largest) + std::log10(0.5 / DXF_SCALE);
  const double exponent = std::floor(quarter + 1e-12);
  const double mantissa = std::pow(10.0, quarter - exponent);
  // A mantissa a rounding below 5 or 2 is that number.
  const double m = mantissa * (1 + 1e-9);
  const int round = m >= 5 ? 5 : m >= 2 ? 2 : 1;
  bar.shown = true;
  bar.pixels = (side_ - 2 * pad_) / 4 * round / mantissa;
  const int e = static_cast<int>(exponent);
  char text[32];
  if (e >= -300 && e <= 300) {
    snprintf(text, sizeof text, "%g", round * std::pow(10.0, e));
  } else {
    snprintf(text, sizeof text, "%de%+d", round, e);
  }
  bar.label = text;
  return bar;
}

bool drawnInSample(int64_t j, int64_t n, int64_t most) {
  if (n <= most) return true;
  return (j + 1) * most / n > j * most / n;
}

std::string drawEditPicture(const EditPictureInput& in, EditPictureCounts* countsOut) {
  const int n = in.count;
  std::vector<uint8_t> kinds(static_cast<size_t>(n > 0 ? n : 0));
  EditPictureCounts c;
  PictureScale scale(SIDE, PAD);
  const std::vector<int> none;
  const std::vector<int>& unmatched = in.unmatched ? *in.unmatched : none;
  size_t next = 0;
  for (int k = 0; k < n; ++k) {
    while (next < unmatched.size() && unmatched[next] < k) ++next;
    const bool isUnmatched = next < unmatched.size() && unmatched[next] == k;
    const Vertex3& o = in.original(k);
    const Vertex3& m = in.modified(k);
    Kind kind;
    if (!finite(o) || !finite(m)) {
      kind = LEFT_OUT;
      ++c.leftOut;
    } else {
      scale.include(o);
      scale.include(m);
      const bool moved = !same(o, m);
      if (isUnmatched) {
        kind = UNMATCHED;
        ++c.unmatched;
        c.unmatchedMoved += moved;
      } else if (moved) {
        kind = MOVED;
        ++c.moved;
      } else {
        kind = STILL;
        ++c.still;
      }
    }
    kinds[static_cast<size_t>(k)] = kind;
  }

  // The vertices drawn, by kind, each with its title, made once for the
  // three views.
  std::vector<int> drawn[4];
  auto sample = [&](Kind only, int64_t most) {
    int64_t seen = 0;
    const int64_t all = only == STILL ? c.still : only == MOVED ? c.moved : c.unmatched;
    drawn[only].clear();
    for (int k = 0; k < n; ++k) {
      if (kinds[static_cast<size_t>(k)] != only) continue;
      if (drawnInSample(seen++, all, most)) drawn[only].push_back(k);
    }
  };
  auto makeTitles = [&](const std::vector<int>& ks, std::string* titles,
                        std::vector<size_t>* ends) {
    for (int k : ks) {
      const Vertex3& o = in.original(k);
      const Vertex3& m = in.modified(k);
      *titles += "vertex ";
      putInteger(titles, k);
      titles->push_back(' ');
      putVertex(titles, o);
      if (!same(o, m)) {
        *titles += " to ";
        putVertex(titles, m);
      }
      if (kinds[static_cast<size_t>(k)] == UNMATCHED) *titles += ", no record";
      ends->push_back(titles->size());
    }
  };
  // One vertex's element in one view.
  auto element = [&](std::string* out, int view, int k, const char* title, size_t length) {
    const PictureView pv = static_cast<PictureView>(view);
    const double left = LEFT + view * (SIDE + GAP), top = VIEWS_TOP;
    PicturePoint a = scale.place(pv, in.original(k));
    a.u += left;
    a.v += top;
    const Kind kind = static_cast<Kind>(kinds[static_cast<size_t>(k)]);
    if (kind == STILL) {
      *out += "<circle class=\"still\" cx=\"";
      putPixel(out, a.u);
      *out += "\" cy=\"";
      putPixel(out, a.v);
      *out += "\" r=\"2.2\"><title>";
      out->append(title, length);
      *out += "</title></circle>\n";
      return;
    }
    PicturePoint b = scale.place(pv, in.modified(k));
    b.u += left;
    b.v += top;
    if (kind == MOVED) {
      *out += "<path class=\"moved\" d=\"";
      putMove(out, a, b, " marker-end=\"url(#head)\"");
    } else {
      *out += "<path class=\"unmatched\" d=\"";
      putMove(out, a, b, " marker-end=\"url(#head-unmatched)\"");
    }
    *out += "><title>";
    out->append(title, length);
    *out += "</title></path>\n";
  };
  auto elements = [&](std::string* out, int view, const std::vector<int>& ks,
                      const std::string& titles, const std::vector<size_t>& ends) {
    size_t start = 0;
    for (size_t i = 0; i < ks.size(); ++i) {
      element(out, view, ks[i], titles.data() + start, ends[i] - start);
      start = ends[i];
    }
  };

  // The moved and unmatched ones first, in each view, drawn last.
  std::string othersIn[VIEW_COUNT];
  double otherBytes = 0;
  int64_t othersMost = MOST_DRAWN;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sample(MOVED, othersMost);
    sample(UNMATCHED, othersMost);
    std::vector<int> ks = drawn[MOVED];
    ks.insert(ks.end(), drawn[UNMATCHED].begin(), drawn[UNMATCHED].end());
    std::string titles;
    std::vector<size_t> ends;
    makeTitles(ks, &titles, &ends);
    otherBytes = HEAD_BYTES;
    for (int view = 0; view < VIEW_COUNT; ++view) {
      othersIn[view].clear();
      elements(&othersIn[view], view, ks, titles, ends);
      otherBytes += static_cast<double>(othersIn[view].size());
    }
    // Only where tens of thousands moved and as many have no record would
    // they alone pass the bound: fewer of each are drawn then.
    if (otherBytes <= MOST_BYTES) break;
    othersMost = static_cast<int64_t>(static_cast<double>(othersMost) * (MOST_BYTES - HEAD_BYTES) /
                                      (otherBytes - HEAD_BYTES) * 0.98);
  }
  // The still ones take what room the file has left: fewer are drawn where
  // many moved, so that the file stays within MOST_BYTES.
  std::string titles;
  std::vector<size_t> titleEnds;
  int64_t stillMost = MOST_DRAWN;
  for (int attempt = 0;; ++attempt) {
    sample(STILL, stillMost);
    titles.clear();
    titleEnds.clear();
    makeTitles(drawn[STILL], &titles, &titleEnds);
    const double drawnStill = static_cast<double>(drawn[STILL].size());
    const double bytes =
        VIEW_COUNT * (static_cast<double>(titles.size()) + drawnStill * MOST_CIRCLE_MARKUP);
    if (otherBytes + bytes <= MOST_BYTES) break;
    const double room = MOST_BYTES - otherBytes;
    if (attempt == 2 || room <= 0) {
      drawn[STILL].clear();
      titles.clear();
      titleEnds.clear();
      break;
    }
    // Three bytes more each, for a new sample's titles, which may be longer.
    stillMost = static_cast<int64_t>(room / (bytes / drawnStill + VIEW_COUNT * 3));
  }
  c.stillDrawn = static_cast<int64_t>(drawn[STILL].size());
  c.movedDrawn = static_cast<int64_t>(drawn[MOVED].size());
  c.unmatchedDrawn = static_cast<int64_t>(drawn[UNMATCHED].size());
  if (countsOut) *countsOut = c;

  std::string svg;
  svg.reserve(static_cast<size_t>(otherBytes) +
              VIEW_COUNT * (titles.size() + titleEnds.size() * 80));
  // The scale bar and three or four rows of legend below the views.
  const double height = VIEWS_TOP + SIDE + 74 + LEGEND_ROW * (c.leftOut > 0 ? 4 : 3);
  const std::string name = xmlText(in.name);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number("%g", WIDTH) +
         "\" height=\"" + number("%g", height) + "\" viewBox=\"0 0 " + number("%g", WIDTH) + " " +
         number("%g", height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + name + ": the edit</title>\n";
  svg += "<style>\n";
  svg += std::string(".still{fill:") + STILL_COLOUR + "}\n";
  svg += std::string(".moved{fill:none;stroke:") + MOVED_COLOUR +
         ";stroke-width:2.2;stroke-linecap:round}\n";
  svg += std::string(".unmatched{fill:none;stroke:") + UNMATCHED_COLOUR +
         ";stroke-width:2.2;stroke-linecap:round;marker-start:url(#ring)}\n";
  svg += ".frame{fill:#fff;stroke:#b4b4b4}\n.axis{fill:none;stroke:#000}\n";
  svg += "</style>\n";
  // An arrow's head in each colour, and the ring around an unmatched
  // vertex's original position.
  svg += "<defs>\n";
  for (int unmatched = 0; unmatched < 2; ++unmatched) {
    svg += std::string("<marker id=\"") + (unmatched ? "head-unmatched" : "head") +
           "\" markerUnits=\"userSpaceOnUse\" markerWidth=\"12\" markerHeight=\"12\" "
           "refX=\"9\" refY=\"6\" orient=\"auto\"><path d=\"M2 2L9 6L2 10\" fill=\"none\" "
           "stroke=\"" +
           (unmatched ? UNMATCHED_COLOUR : MOVED_COLOUR) +
           "\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></marker>\n";
  }
  svg += std::string(
             "<marker id=\"ring\" markerUnits=\"userSpaceOnUse\" markerWidth=\"14\" "
             "markerHeight=\"14\" refX=\"7\" refY=\"7\"><circle cx=\"7\" cy=\"7\" r=\"4.5\" "
             "fill=\"none\" stroke=\"") +
         UNMATCHED_COLOUR + "\" stroke-width=\"2\"/></marker>\n";
  svg += "</defs>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  svg += "<text x=\"30\" y=\"28\" font-size=\"16\" font-weight=\"bold\">" + name +
         ": the edit</text>\n";
  const int64_t vertices = n;
  svg += "<text x=\"30\" y=\"50\">" + std::to_string(vertices) + " vertices, " +
         std::to_string(c.moved + c.unmatchedMoved) + " moved, " + std::to_string(c.unmatched) +
         " unmatched, " + std::to_string(in.records) + " records, tolerance " +
         number("%g", in.tolerance) + "</text>\n";

  for (int view = 0; view < VIEW_COUNT; ++view) {
    const double left = LEFT + view * (SIDE + GAP);
    const double top = VIEWS_TOP;
    const ViewAxes& axes = VIEWS[view];
    svg += "<g class=\"view\" id=\"";
    svg += axes.heading;
    svg += "\">\n<text x=\"" + number("%g", left) + "\" y=\"" + number("%g", top - 8) + "\">" +
           axes.heading + " (" + axes.across + " right, " + axes.up + " up)</text>\n";
    svg += "<rect class=\"frame\" x=\"" + number("%g", left) + "\" y=\"" + number("%g", top) +
           "\" width=\"" + number("%g", SIDE) + "\" height=\"" + number("%g", SIDE) + "\"/>\n";
    // The axes, outside the square's lower left corner.
    const double bottom = top + SIDE;
    svg += "<path class=\"axis\" d=\"M" + number("%g", left) + " " + number("%g", bottom + 12) +
           "h36m-5-3l5 3-5 3M" + number("%g", left - 12) + " " + number("%g", bottom) +
           "v-36m-3 5l3-5 3 5\"/>\n";
    svg += "<text x=\"" + number("%g", left + 42) + "\" y=\"" + number("%g", bottom + 16) + "\">" +
           axes.across + "</text>\n";
    svg += "<text x=\"" + number("%g", left - 16) + "\" y=\"" + number("%g", bottom - 42) + "\">" +
           axes.up + "</text>\n";
    elements(&svg, view, drawn[STILL], titles, titleEnds);
    svg += othersIn[view];
    std::string().swap(othersIn[view]);
    svg += "</g>\n";
  }

  // The scale bar, then the legend.
  const ScaleBar bar = scale.bar();
  double y = VIEWS_TOP + SIDE + 44;
  if (bar.shown) {
    const std::string end = number("%.1f", LEFT + bar.pixels);
    svg += "<path class=\"axis\" d=\"M30 " + number("%g", y - 4) + "v8M30 " + number("%g", y) +
           "H" + end + "M" + end + " " + number("%g", y - 4) + "v8\"/>\n";
    svg += "<text x=\"" + number("%.1f", LEFT + bar.pixels + 8) + "\" y=\"" + number("%g", y + 4) +
           "\">" + bar.label + " drawing units</text>\n";
  } else {
    svg += "<text x=\"30\" y=\"" + number("%g", y + 4) + "\">" +
           (c.still + c.moved + c.unmatched > 0 ? "every vertex at one place: no scale"
                                                : "no vertex to draw") +
           "</text>\n";
  }
  y += 30;
  auto row = [&](const std::string& swatch, const std::string& text) {
    svg += swatch + "<text x=\"56\" y=\"" + number("%g", y + 4) + "\">" + text + "</text>\n";
    y += LEGEND_ROW;
  };
  row(std::string("<circle cx=\"40\" cy=\"") + number("%g", y) + "\" r=\"2.5\" fill=\"" +
          STILL_COLOUR + "\"/>",
      "still (not moved): " +
          drawnOf(c.still, c.stillDrawn,
                  " not drawn: each view shows an even sample of " + std::to_string(c.stillDrawn)));
  row(std::string("<path d=\"M30 ") + number("%g", y) + "h18\" fill=\"none\" stroke=\"" +
          MOVED_COLOUR + "\" stroke-width=\"2.2\" marker-end=\"url(#head)\"/>",
      "moved: " + drawnOf(c.moved, c.movedDrawn, " more not drawn") +
          ", an arrow from the original to the modified position");
  std::string unmatchedText = "unmatched (no record has the original position): " +
                              drawnOf(c.unmatched, c.unmatchedDrawn, " more not drawn") +
                              ", a ring on top";
  if (c.unmatchedMoved > 0) {
    unmatchedText += ", " + std::to_string(c.unmatchedMoved) + " of them moved (with an arrow)";
  }
  row(std::string("<circle cx=\"40\" cy=\"") + number("%g", y) +
          "\" r=\"4\" fill=\"none\" stroke=\"" + UNMATCHED_COLOUR + "\" stroke-width=\"2\"/>",
      unmatchedText);
  if (c.leftOut > 0) {
    row("", "left out: " + std::to_string(c.leftOut) +
                " vertices with a coordinate that is not a finite number");
  }
  svg += "</svg>\n";
  return svg;
}

namespace {

IoStatus failed(IoResult result, int error) {
  IoStatus s;
  s.result = result;
  s.error = error;
  return s;
}

// A missing file: replaceFile replaces only one that exists.
bool missing(const IoStatus& s) { return s.result == IO_CANNOT_OPEN && s.error == ENOENT; }

// The picture may be read by whoever may read the drawing it shows.
FileAccess accessOfDrawing(FileSystem* fs, const std::string& name) {
  FileAccess access;
  access.mode = 0644;
  Handle h = NO_HANDLE;
  if (fs->open(name, &h) == 0) {
    FileAccess drawing;
    if (fs->getAccess(h, &drawing) == 0 && drawing.mode != 0) access.mode = drawing.mode & 0666;
    fs->close(h);
  }
  return access;
}

int writeAll(FileSystem* fs, Handle h, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t put = 0;
    const size_t want = std::min(text.size() - done, size_t(1) << 20);
    const int e = fs->write(h, text.data() + done, want, &put);
    if (e == EINTR) continue;
    if (e != 0) return e;
    if (put == 0) return EIO;
    done += put;
  }
  return 0;
}

bool noUnnamedFiles(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

// The folder the picture goes in, held for the calls that make a file in
// it: on POSIX the folder opened (its own "." resolved), on Windows its
// path, which is what the system's calls take there.
int openFolder(FileSystem* fs, const std::string& path, Folder* folder) {
#ifdef _WIN32
  (void)fs;
  folder->path = path;
  folder->readable = true;
  return 0;
#else
  std::string leaf, reached;
  return fs->resolve(path + "/.", folder, &leaf, &reached);
#endif
}

const int NEW_NAME_TAKEN = -100;  // another program made the file meanwhile

// A picture where there was none. Written without a name and named once
// complete, so that it appears whole or not at all; where the system has
// no unnamed files, made empty and replaced.
IoStatus writeNew(FileSystem* fs, const std::string& name, const std::string& text,
                  const std::string& accessOf) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : name.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  Folder folder;
  int e = openFolder(fs, dir, &folder);
  if (e != 0) return failed(IO_CANNOT_OPEN, e);
  struct Closer {
    FileSystem* fs;
    Folder* folder;
    ~Closer() { fs->closeFolder(folder); }
  } closer{fs, &folder};
  const FileAccess access = accessOfDrawing(fs, accessOf);
  Handle h = NO_HANDLE;
  e = fs->createUnnamed(folder, &h);
  if (e == 0) {
    e = writeAll(fs, h, text);
    if (e == 0) e = fs->setAccess(h, access);
    if (e == 0) e = fs->flush(h);
    if (e == 0) e = fs->nameUnnamed(h, folder, leaf);
    const int closed = fs->close(h);
    if (e == EEXIST) return failed(IO_WRITE_FAILED, NEW_NAME_TAKEN);
    if (e == 0 && closed != 0) e = closed;
    if (e != 0) {
      // A name given and then a failed close: what it holds is not sure.
      fs->unlink(folder, leaf);
      return failed(IO_WRITE_FAILED, e);
    }
    if (folder.readable) (void)fs->flushFolder(folder);
    return IoStatus();
  }
  if (!noUnnamedFiles(e)) return failed(IO_CANNOT_OPEN, e);
  e = fs->create(folder, leaf, access, &h);
  if (e == EEXIST) return failed(IO_WRITE_FAILED, NEW_NAME_TAKEN);
  if (e != 0) return failed(IO_CANNOT_OPEN, e);
  e = fs->setAccess(h, access);
  const int closed = fs->close(h);
  if (e == 0) e = closed;
  IoStatus s =
      e == 0 ? replaceFile(fs, name, reinterpret_cast<const uint8_t*>(text.data()), text.size())
             : failed(IO_WRITE_FAILED, e);
  if (s.result == IO_NOT_DURABLE) s = IoStatus();
  // The empty file was this run's: a failed picture leaves nothing.
  if (!s.ok()) fs->unlink(folder, leaf);
  return s;
}

}  // namespace

IoStatus writeEditPicture(FileSystem* fs, const std::string& fileName, const std::string& text,
                          const std::string& accessOf) {
  fs = orReal(fs);
  // What a run killed as its replacement took the name left.
  removeStaleTemporaries(fs, fileName);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(text.data());
  for (int attempt = 0; attempt < 2; ++attempt) {
    IoStatus s = replaceFile(fs, fileName, data, text.size());
    // Replaced, but its folder's flush failed: the picture is not the
    // model, and the next run draws it again.
    if (s.result == IO_NOT_DURABLE) return IoStatus();
    if (!missing(s)) return s;
    s = writeNew(fs, fileName, text, accessOf);
    if (!(s.result == IO_WRITE_FAILED && s.error == NEW_NAME_TAKEN)) return s;
  }
  return failed(IO_WRITE_FAILED, EEXIST);
}

void EditPictureTask::start(const Run& run, const Model& m, bool beside) {
  started_ = true;
  task_.start(
      [this, &run, &m] {
        try {
          EditPictureInput in;
          in.name = run.names.name;
          in.count = m.original->count();
          const DxfVertexList& original = *m.original;
          const DxfVertexList& modified = *m.modified;
          in.original = [&original](int k) -> const Vertex3& { return original.vertex(k); };
          in.modified = [&modified](int k) -> const Vertex3& { return modified.vertex(k); };
          in.unmatched = &m.unmatched;
          in.records = m.table->count();
          in.tolerance = run.options.tolerance;
          status_ = writeEditPicture(run.options.fs, pictureFileName(run.names.name),
                                     drawEditPicture(in), run.names.mod + ".dxf");
        } catch (const std::bad_alloc&) {
          status_.result = IO_NO_MEMORY;
          status_.error = ENOMEM;
        }
      },
      beside);
}

bool EditPictureTask::finish(const Run& run) {
  if (!started_) return true;
  task_.wait();
  started_ = false;
  if (status_.ok()) return true;
  printPictureFailure(run.err, pictureFileName(run.names.name), status_.error);
  return false;
}
