// The picture of an edit as SVG text: the page, its three views with an
// element per drawn vertex, the scale bar and the legend, kept within a
// size a browser opens in a moment.
#include "app/edit_picture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/edit_picture_format.h"
#include "app/side_task.h"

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
// What a still vertex's element is taken to need besides its title where
// the room left for the still ones is shared out (more than its dot
// takes), and a bound on everything but the views.
const double STILL_MARKUP_BUDGET = 79;
const double HEAD_BYTES = 8192;
// The most any element takes besides its title: an unmatched vertex's
// path with its head, every place of seven characters.
const size_t MOST_ELEMENT_MARKUP = 27 + 4 * 8 + 35 + 8 + 17;

struct ViewAxes {
  const char* heading;
  char across, up;
};
const ViewAxes VIEWS[VIEW_COUNT] = {
    {"top", 'x', 'y'},
    {"front", 'x', 'z'},
    {"side", 'y', 'z'},
};

// The longest a title's text is: "vertex ", an index and a space, two vertices of
// three coordinates ("-1.234568e+308") and ", no record".
const size_t MOST_TITLE = 7 + 11 + 1 + 2 * (2 + 3 * 14 + 2 * 2) + 4 + 11;

// A move of a vertex from a to b: a line to where it moved (relative, the
// shorter to write), a dot where it is too short to show, an arrow's head
// where it is long enough to take one.
template <size_t N>
char* putMove(char* at, PicturePoint a, PicturePoint b, const char (&head)[N]) {
  const long long au = tenthsOf(a.u), av = tenthsOf(a.v);
  *at++ = 'M';
  at = putTenths(at, au);
  *at++ = ' ';
  at = putTenths(at, av);
  *at++ = 'l';
  at = putTenths(at, tenthsOf(b.u) - au);
  *at++ = ' ';
  at = putTenths(at, tenthsOf(b.v) - av);
  *at++ = '"';
  const double du = b.u - a.u, dv = b.v - a.v;
  if (du * du + dv * dv >= LONGEST_DOT * LONGEST_DOT) at = put(at, head);
  return at;
}

// A view whose drawing goes into the file as it is drawn: the drawing
// says how far it has come after each stretch of elements, in room made
// for the whole view beforehand, so that what it has drawn stays where it
// is. Drawn on a thread of its own, it is taken by await(); drawn where it
// is taken, given straight to the pieces.
class ViewInProgress {
 public:
  // Every this many elements the file is given what is drawn.
  static const size_t STRETCH = 512;

  // The view is drawn on the thread that takes its pieces.
  void giveTo(const std::function<void(const char*, size_t)>* piece) { direct_ = piece; }

  void drawn(const char* text, size_t size) {
    if (direct_) {
      if (size > given_) (*direct_)(text + given_, size - given_);
      given_ = size;
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      text_ = text;
      size_ = size;
    }
    changed_.notify_one();
  }
  // The view is drawn, or its drawing failed: nothing more comes.
  void ended() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
    }
    changed_.notify_one();
  }
  // Waits for more than from bytes, or the end; whether it ended.
  bool await(size_t from, const char** text, size_t* size) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return ended_ || size_ > from; });
    *text = text_;
    *size = size_;
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* text_ = nullptr;
  size_t size_ = 0;
  bool ended_ = false;
  const std::function<void(const char*, size_t)>* direct_ = nullptr;
  size_t given_ = 0;  // what direct_ has had
};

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

std::string drawEditPicture(const EditPictureInput& in, EditPictureCounts* countsOut) {
  const int n = in.count;
  EditPictureCounts c;
  PictureScale scale(SIDE, PAD);
  const std::vector<uint8_t> kinds = sortVertices(in, &scale, &c);

  // The vertices drawn, by kind, each with its title, made once for the
  // three views.
  std::vector<int> drawn[4];
  auto sample = [&](PictureKind only, int64_t most) {
    const int64_t all = only == STILL ? c.still : only == MOVED ? c.moved : c.unmatched;
    drawn[only] = sampleOf(kinds, only, all, most);
  };
  // Vertex k's title: its index, where it is and where it moved to. A
  // coordinate is given room for its longest form past the title's end.
  auto putTitle = [&](char* at, int k) {
    const Vertex3& o = in.original(k);
    const Vertex3& m = in.modified(k);
    at = put(at, "vertex ");
    at = std::to_chars(at, at + 12, k).ptr;
    *at++ = ' ';
    at = putVertex(at, o);
    if (!same(o, m)) {
      at = put(at, " to ");
      at = putVertex(at, m);
    }
    if (kinds[static_cast<size_t>(k)] == UNMATCHED) at = put(at, ", no record");
    return at;
  };
  auto makeTitles = [&](const std::vector<int>& ks, std::string* titles,
                        std::vector<size_t>* ends) {
    size_t length = titles->size();
    titles->resize(length + ks.size() * MOST_TITLE + 24);
    char* const start = &(*titles)[0];
    char* at = start + length;
    for (int k : ks) {
      at = putTitle(at, k);
      ends->push_back(static_cast<size_t>(at - start));
    }
    titles->resize(static_cast<size_t>(at - start));
  };
  // One vertex's element in one view: a still one as a dot (a line of no
  // length with round ends), a moved or unmatched one as its move.
  auto element = [&](char* at, int view, int k, const char* title, size_t length) {
    const PictureView pv = static_cast<PictureView>(view);
    const double left = LEFT + view * (SIDE + GAP), top = VIEWS_TOP;
    PicturePoint a = scale.place(pv, in.original(k));
    a.u += left;
    a.v += top;
    const PictureKind kind = static_cast<PictureKind>(kinds[static_cast<size_t>(k)]);
    if (kind == STILL) {
      at = put(at, "<path class=\"still\" d=\"M");
      at = putTenths(at, tenthsOf(a.u));
      *at++ = ' ';
      at = putTenths(at, tenthsOf(a.v));
      at = put(at, "h0\"><title>");
      memcpy(at, title, length);
      return put(at + length, "</title></path>\n");
    }
    PicturePoint b = scale.place(pv, in.modified(k));
    b.u += left;
    b.v += top;
    if (kind == MOVED) {
      at = put(at, "<path class=\"moved\" d=\"");
      at = putMove(at, a, b, " marker-end=\"url(#head)\"");
    } else {
      at = put(at, "<path class=\"unmatched\" d=\"");
      at = putMove(at, a, b, " marker-end=\"url(#head-unmatched)\"");
    }
    at = put(at, "><title>");
    memcpy(at, title, length);
    return put(at + length, "</title></path>\n");
  };
  // A view's elements of ks after what *out holds, with the titles made
  // beforehand, or without them each with its own made here. Given
  // progress, *out has room for them beforehand, and progress hears how
  // far it has come.
  auto elements = [&](std::string* out, int view, const std::vector<int>& ks,
                      const std::string* titles, const std::vector<size_t>* ends,
                      ViewInProgress* progress = nullptr) {
    const size_t from = out->size();
    out->resize(from + (titles ? titles->size() : ks.size() * MOST_TITLE + 24) +
                ks.size() * MOST_ELEMENT_MARKUP);
    char* const first = &(*out)[0];
    char* at = first + from;
    size_t start = 0;
    char own[MOST_TITLE + 24];
    for (size_t i = 0; i < ks.size(); ++i) {
      if (titles) {
        at = element(at, view, ks[i], titles->data() + start, (*ends)[i] - start);
        start = (*ends)[i];
      } else {
        at = element(at, view, ks[i], own, static_cast<size_t>(putTitle(own, ks[i]) - own));
      }
      if (progress && (i + 1) % ViewInProgress::STRETCH == 0) {
        progress->drawn(first, static_cast<size_t>(at - first));
      }
    }
    out->resize(static_cast<size_t>(at - first));
    if (progress) progress->drawn(first, out->size());
  };

  // The moved and unmatched ones, drawn last in each view, and the still
  // ones, as many of each as a view draws.
  sample(MOVED, MOST_DRAWN);
  sample(UNMATCHED, MOST_DRAWN);
  std::vector<int> others = drawn[MOVED];
  others.insert(others.end(), drawn[UNMATCHED].begin(), drawn[UNMATCHED].end());
  sample(STILL, MOST_DRAWN);
  std::string otherTitles, titles;
  std::vector<size_t> otherEnds, titleEnds;
  // Where the views fit in the file even with every title at its longest
  // and they go into it piece by piece, each view makes its titles as it
  // goes: the views start at once, and the first goes into the file while
  // it is drawn.
  const double drawnCount = static_cast<double>(drawn[STILL].size() + others.size());
  const bool ownTitles = in.beside && in.piece &&
                         HEAD_BYTES + VIEW_COUNT * drawnCount *
                                          static_cast<double>(MOST_TITLE + MOST_ELEMENT_MARKUP) <=
                             MOST_BYTES;
  if (!ownTitles) {
    // The still ones' titles meanwhile, where asked.
    SideTask<> stillTitles;
    stillTitles.start([&] { makeTitles(drawn[STILL], &titles, &titleEnds); }, in.beside);
    makeTitles(others, &otherTitles, &otherEnds);
    stillTitles.wait();
  }
  // Where they fit in the file even at their longest, they go straight
  // into it. Else the others are drawn first and measured, fewer of them
  // where even they would not fit, and the still ones take what room the
  // file has left.
  const double longest =
      HEAD_BYTES + VIEW_COUNT * (static_cast<double>(titles.size() + otherTitles.size()) +
                                 static_cast<double>(drawn[STILL].size() + others.size()) *
                                     static_cast<double>(MOST_ELEMENT_MARKUP));
  const bool measured = longest > MOST_BYTES;
  std::string othersIn[VIEW_COUNT];
  double otherBytes = longest;
  int64_t othersMost = MOST_DRAWN;
  for (int attempt = 0; measured && attempt < 3; ++attempt) {
    if (attempt > 0) {
      sample(MOVED, othersMost);
      sample(UNMATCHED, othersMost);
      others = drawn[MOVED];
      others.insert(others.end(), drawn[UNMATCHED].begin(), drawn[UNMATCHED].end());
      otherTitles.clear();
      otherEnds.clear();
      makeTitles(others, &otherTitles, &otherEnds);
    }
    otherBytes = HEAD_BYTES;
    for (int view = 0; view < VIEW_COUNT; ++view) {
      othersIn[view].clear();
      elements(&othersIn[view], view, others, &otherTitles, &otherEnds);
      otherBytes += static_cast<double>(othersIn[view].size());
    }
    // Only where tens of thousands moved and as many have no record would
    // they alone pass the bound: fewer of each are drawn then.
    if (otherBytes <= MOST_BYTES) break;
    othersMost = static_cast<int64_t>(static_cast<double>(othersMost) * (MOST_BYTES - HEAD_BYTES) /
                                      (otherBytes - HEAD_BYTES) * 0.98);
  }
  int64_t stillMost = MOST_DRAWN;
  for (int attempt = 0; measured; ++attempt) {
    if (attempt > 0) {
      sample(STILL, stillMost);
      titles.clear();
      titleEnds.clear();
      makeTitles(drawn[STILL], &titles, &titleEnds);
    }
    const double drawnStill = static_cast<double>(drawn[STILL].size());
    const double bytes =
        VIEW_COUNT * (static_cast<double>(titles.size()) + drawnStill * STILL_MARKUP_BUDGET);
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
  // The scale is fitted before the views may be drawn beside.
  const ScaleBar bar = scale.bar();
  // The second and third views drawn meanwhile, where asked; where the
  // text is taken piece by piece, each goes into the file as it is drawn,
  // the first one from here, while the others are drawn.
  std::string viewText[VIEW_COUNT];
  ViewInProgress progress[VIEW_COUNT];  // outlives the tasks, which the end of its scope joins
  SideTask<> viewTasks[VIEW_COUNT];
  const bool streamed = !measured && in.beside && in.piece;
  auto drawView = [&](int view) {
    struct Ended {
      ViewInProgress* progress;
      ~Ended() {
        if (progress) progress->ended();
      }
    } ended{streamed ? &progress[view] : nullptr};
    std::string& text = viewText[view];
    const size_t drawnHere = drawn[STILL].size() + others.size();
    if (streamed) {
      // Room for the whole view: what is drawn never moves.
      text.reserve((ownTitles ? drawnHere * MOST_TITLE + 48 : titles.size() + otherTitles.size()) +
                   drawnHere * MOST_ELEMENT_MARKUP);
    }
    elements(&text, view, drawn[STILL], ownTitles ? nullptr : &titles, &titleEnds, ended.progress);
    elements(&text, view, others, ownTitles ? nullptr : &otherTitles, &otherEnds, ended.progress);
  };
  for (int view = 1; !measured && in.beside && view < VIEW_COUNT; ++view) {
    viewTasks[view].start([&drawView, view] { drawView(view); }, true);
  }
  c.stillDrawn = static_cast<int64_t>(drawn[STILL].size());
  c.movedDrawn = static_cast<int64_t>(drawn[MOVED].size());
  c.unmatchedDrawn = static_cast<int64_t>(drawn[UNMATCHED].size());
  if (countsOut) *countsOut = c;

  std::string svg;
  size_t sent = 0;  // what the pieces have taken
  auto sendPiece = [&] {
    if (in.piece && svg.size() > sent) in.piece(svg.data() + sent, svg.size() - sent);
    sent = svg.size();
  };
  svg.reserve(
      streamed
          ? static_cast<size_t>(HEAD_BYTES)
          : static_cast<size_t>(measured ? otherBytes : HEAD_BYTES) +
                VIEW_COUNT *
                    (titles.size() + titleEnds.size() * MOST_ELEMENT_MARKUP +
                     (measured ? 0 : otherTitles.size() + others.size() * MOST_ELEMENT_MARKUP)));
  // The scale bar and three or four rows of legend below the views.
  const double height = VIEWS_TOP + SIDE + 74 + LEGEND_ROW * (c.leftOut > 0 ? 4 : 3);
  const std::string name = xmlText(in.name);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + svgNumber("%g", WIDTH) +
         "\" height=\"" + svgNumber("%g", height) + "\" viewBox=\"0 0 " + svgNumber("%g", WIDTH) +
         " " + svgNumber("%g", height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + name + ": the edit</title>\n";
  svg += "<style>\n";
  svg += std::string(".still{fill:none;stroke:") + STILL_COLOUR +
         ";stroke-width:4.4;stroke-linecap:round}\n";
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
         svgNumber("%g", in.tolerance) + "</text>\n";

  for (int view = 0; view < VIEW_COUNT; ++view) {
    const double left = LEFT + view * (SIDE + GAP);
    const double top = VIEWS_TOP;
    const ViewAxes& axes = VIEWS[view];
    svg += "<g class=\"view\" id=\"";
    svg += axes.heading;
    svg += "\">\n<text x=\"" + svgNumber("%g", left) + "\" y=\"" + svgNumber("%g", top - 8) +
           "\">" + axes.heading + " (" + axes.across + " right, " + axes.up + " up)</text>\n";
    svg += "<rect class=\"frame\" x=\"" + svgNumber("%g", left) + "\" y=\"" + svgNumber("%g", top) +
           "\" width=\"" + svgNumber("%g", SIDE) + "\" height=\"" + svgNumber("%g", SIDE) +
           "\"/>\n";
    // The axes, outside the square's lower left corner.
    const double bottom = top + SIDE;
    svg += "<path class=\"axis\" d=\"M" + svgNumber("%g", left) + " " +
           svgNumber("%g", bottom + 12) + "h36m-5-3l5 3-5 3M" + svgNumber("%g", left - 12) + " " +
           svgNumber("%g", bottom) + "v-36m-3 5l3-5 3 5\"/>\n";
    svg += "<text x=\"" + svgNumber("%g", left + 42) + "\" y=\"" + svgNumber("%g", bottom + 16) +
           "\">" + axes.across + "</text>\n";
    svg += "<text x=\"" + svgNumber("%g", left - 16) + "\" y=\"" + svgNumber("%g", bottom - 42) +
           "\">" + axes.up + "</text>\n";
    if (measured) {
      elements(&svg, view, drawn[STILL], &titles, &titleEnds);
      svg += othersIn[view];
      std::string().swap(othersIn[view]);
    } else if (streamed && view == 0) {
      sendPiece();
      progress[view].giveTo(&in.piece);
      drawView(view);
      std::string().swap(viewText[view]);
    } else if (streamed) {
      // What is drawn goes on at once.
      sendPiece();
      size_t given = 0;
      for (bool ended = false; !ended;) {
        const char* text = nullptr;
        size_t size = 0;
        ended = progress[view].await(given, &text, &size);
        if (size > given) in.piece(text + given, size - given);
        given = size;
      }
      viewTasks[view].wait();
      std::string().swap(viewText[view]);
    } else if (view > 0 && in.beside) {
      viewTasks[view].wait();
      svg += viewText[view];
      std::string().swap(viewText[view]);
    } else {
      elements(&svg, view, drawn[STILL], &titles, &titleEnds);
      elements(&svg, view, others, &otherTitles, &otherEnds);
    }
    svg += "</g>\n";
    sendPiece();
  }

  // The scale bar, then the legend.
  double y = VIEWS_TOP + SIDE + 44;
  if (bar.shown) {
    const std::string end = svgNumber("%.1f", LEFT + bar.pixels);
    svg += "<path class=\"axis\" d=\"M30 " + svgNumber("%g", y - 4) + "v8M30 " +
           svgNumber("%g", y) + "H" + end + "M" + end + " " + svgNumber("%g", y - 4) + "v8\"/>\n";
    svg += "<text x=\"" + svgNumber("%.1f", LEFT + bar.pixels + 8) + "\" y=\"" +
           svgNumber("%g", y + 4) + "\">" + bar.label + " drawing units</text>\n";
  } else {
    svg += "<text x=\"30\" y=\"" + svgNumber("%g", y + 4) + "\">" +
           (c.still + c.moved + c.unmatched > 0 ? "every vertex at one place: no scale"
                                                : "no vertex to draw") +
           "</text>\n";
  }
  y += 30;
  auto row = [&](const std::string& swatch, const std::string& text) {
    svg += swatch + "<text x=\"56\" y=\"" + svgNumber("%g", y + 4) + "\">" + text + "</text>\n";
    y += LEGEND_ROW;
  };
  row(std::string("<circle cx=\"40\" cy=\"") + svgNumber("%g", y) + "\" r=\"2.5\" fill=\"" +
          STILL_COLOUR + "\"/>",
      "still (not moved): " +
          drawnOf(c.still, c.stillDrawn,
                  " not drawn: each view shows an even sample of " + std::to_string(c.stillDrawn)));
  row(std::string("<path d=\"M30 ") + svgNumber("%g", y) + "h18\" fill=\"none\" stroke=\"" +
          MOVED_COLOUR + "\" stroke-width=\"2.2\" marker-end=\"url(#head)\"/>",
      "moved: " + drawnOf(c.moved, c.movedDrawn, " more not drawn") +
          ", an arrow from the original to the modified position");
  std::string unmatchedText = "unmatched (no record has the original position): " +
                              drawnOf(c.unmatched, c.unmatchedDrawn, " more not drawn") +
                              ", a ring on top";
  if (c.unmatchedMoved > 0) {
    unmatchedText += ", " + std::to_string(c.unmatchedMoved) + " of them moved (with an arrow)";
  }
  row(std::string("<circle cx=\"40\" cy=\"") + svgNumber("%g", y) +
          "\" r=\"4\" fill=\"none\" stroke=\"" + UNMATCHED_COLOUR + "\" stroke-width=\"2\"/>",
      unmatchedText);
  if (c.leftOut > 0) {
    row("", "left out: " + std::to_string(c.leftOut) +
                " vertices with a coordinate that is not a finite number");
  }
  svg += "</svg>\n";
  sendPiece();
  if (in.piece) svg.clear();  // the pieces had it
  return svg;
}
