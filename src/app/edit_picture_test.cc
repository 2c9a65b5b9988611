// The picture of an edit: where the views put the vertices, what the SVG
// holds of each kind, and how its file is written when it cannot be.
#include "app/edit_picture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "faulty_file_system.h"
#include "test_util.h"

namespace {

const double SIDE = 360, PAD = 12;
const double INF = std::numeric_limits<double>::infinity();
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The elements of class kind in each of the three views, in order.
std::vector<int> perView(const std::string& svg, const std::string& kind) {
  std::vector<int> counts;
  const std::string viewStart = "<g class=\"view\"";
  const std::string element = "class=\"" + kind + "\"";
  for (size_t at = svg.find(viewStart); at != std::string::npos;) {
    const size_t next = svg.find(viewStart, at + 1);
    const std::string view =
        svg.substr(at, next == std::string::npos ? std::string::npos : next - at);
    int n = 0;
    for (size_t p = view.find(element); p != std::string::npos; p = view.find(element, p + 1)) ++n;
    counts.push_back(n);
    at = next;
  }
  return counts;
}

// Whether text is well-formed for the XML this picture uses: one root,
// tags that nest, attributes quoted, and no markup character or reference
// out of place.
bool wellFormed(const std::string& text, std::string* why) {
  std::vector<std::string> open;
  bool rootSeen = false;
  size_t i = 0;
  auto fail = [&](const std::string& w) {
    *why = w + " at " + std::to_string(i);
    return false;
  };
  if (text.compare(0, 5, "<?xml") == 0) i = text.find("?>") + 2;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '&') {
      const size_t end = text.find(';', i);
      const std::string ref = text.substr(i, end == std::string::npos ? 0 : end - i + 1);
      if (ref != "&amp;" && ref != "&lt;" && ref != "&gt;" && ref != "&quot;") {
        return fail("a bare &");
      }
      i = end + 1;
    } else if (c == '>') {
      return fail("a bare >");
    } else if (c != '<') {
      if (open.empty() && c != '\n') return fail("text outside the root");
      ++i;
    } else {
      const size_t end = text.find('>', i);
      if (end == std::string::npos) return fail("an open tag");
      std::string tag = text.substr(i + 1, end - i - 1);
      i = end + 1;
      if (tag[0] == '/') {
        if (open.empty() || open.back() != tag.substr(1)) return fail("a close of " + tag);
        open.pop_back();
        continue;
      }
      const bool empty = tag.back() == '/';
      if (empty) tag.pop_back();
      const std::string name = tag.substr(0, tag.find(' '));
      size_t quotes = 0;
      for (char q : tag) quotes += q == '"';
      if (quotes % 2 != 0 || tag.find('<') != std::string::npos) return fail("a tag " + name);
      if (open.empty()) {
        if (rootSeen) return fail("a second root");
        rootSeen = true;
      }
      if (!empty) open.push_back(name);
    }
  }
  if (!open.empty()) return fail("unclosed " + open.back());
  return rootSeen || fail("no root");
}

struct Edit {
  std::vector<Vertex3> original, modified;
  std::vector<int> unmatched;
  EditPictureInput input(bool beside = false) const {
    EditPictureInput in;
    in.beside = beside;
    in.name = "body01";
    in.count = static_cast<int>(original.size());
    in.original = [this](int k) -> const Vertex3& { return original[static_cast<size_t>(k)]; };
    in.modified = [this](int k) -> const Vertex3& { return modified[static_cast<size_t>(k)]; };
    in.unmatched = &unmatched;
    in.records = 7;
    in.tolerance = 0.0005;
    return in;
  }
};

}  // namespace

// The picture given piece by piece as it is drawn, each view on a thread
// of its own making its own titles, is the picture drawn whole: on a model
// of some thousand vertices (several stretches a view), moved, unmatched
// and still.
TEST(EditPictureTest, PiecesMakeThePictureDrawnWhole) {
  Edit e;
  for (int k = 0; k < 3000; ++k) {
    const double t = k * 0.37;
    const Vertex3 p{std::sin(t) * 400, std::cos(t * 1.3) * 250, k * 0.05};
    e.original.push_back(p);
    Vertex3 m = p;
    if (k % 3 == 0) m.z += 12.5;
    if (k % 7 == 0) m.x -= 0.0004;
    e.modified.push_back(m);
    if (k % 101 == 0) e.unmatched.push_back(k);
  }
  const std::string whole = drawEditPicture(e.input(true));
  for (bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside" : "on one thread");
    EditPictureInput in = e.input(beside);
    std::string pieces;
    int count = 0;
    in.piece = [&](const char* data, size_t size) {
      pieces.append(data, size);
      ++count;
    };
    EXPECT_EQ(drawEditPicture(in), "");
    EXPECT_EQ(pieces, whole);
    EXPECT_GE(count, beside ? 10 : 4);
  }
}

// Degenerate models: a view shows each at one scale, within its square,
// never a NaN or an infinity, whatever the extent.
TEST(PictureScaleTest, PlacesEveryModelInsideItsViews) {
  struct Placed {
    PictureView view;
    int point;
    double u, v;
  };
  struct Case {
    const char* name;
    std::vector<Vertex3> points;
    std::vector<Placed> places;
    bool bar;
    const char* label;  // the scale bar's length, drawing units
    double barPixels;
  };
  const double mid = SIDE / 2, lo = PAD, hi = SIDE - PAD;
  const Case CASES[] = {
      {"one vertex",
       {{5, -3, 2}},
       {{VIEW_TOP, 0, mid, mid}, {VIEW_SIDE, 0, mid, mid}},
       false,
       "",
       0},
      // The largest extent (y, 2 scaled units) fills the room; x's half is centred.
      {"a box",
       {{0, 0, 0}, {1, 2, 0}},
       {{VIEW_TOP, 0, 96, hi},
        {VIEW_TOP, 1, 264, lo},
        {VIEW_FRONT, 1, 264, mid},
        {VIEW_SIDE, 1, hi, mid}},
       true,
       "500",
       84},
      {"all on a line",
       {{-1, 7, 7}, {3, 7, 7}, {1, 7, 7}},
       {{VIEW_TOP, 0, lo, mid},
        {VIEW_TOP, 1, hi, mid},
        {VIEW_TOP, 2, mid, mid},
        {VIEW_SIDE, 1, mid, mid}},
       true,
       "1000",
       84},
      {"flat",
       {{0, 0, 4}, {1, 1, 4}},
       {{VIEW_TOP, 1, hi, lo}, {VIEW_FRONT, 0, lo, mid}, {VIEW_SIDE, 1, hi, mid}},
       true,
       "200",
       84 * 2 / 2.5},
      {"huge",
       {{-1.7e308, 0, 0}, {1.7e308, 1e308, -1e308}},
       {{VIEW_TOP, 0, lo, 348 - 168 * (1 - 0.5 / 1.7)}, {VIEW_TOP, 1, hi, 180 - 168 * 0.5 / 1.7}},
       true,
       "5e+310",
       84 * 5 / (1.7 * 5)},
      {"tiny",
       {{0, 0, 0}, {1e-300, 0, 0}},
       {{VIEW_TOP, 0, lo, mid}, {VIEW_TOP, 1, hi, mid}},
       true,
       "2e-298",
       84 * 2 / 2.5},
      // Half of the smallest step is no step: one place.
      {"a step of the last place",
       {{0, 0, 0}, {4.9e-324, 0, 0}},
       {{VIEW_TOP, 1, mid, mid}},
       false,
       "",
       0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    PictureScale scale(SIDE, PAD);
    for (const Vertex3& p : c.points) scale.include(p);
    for (const Placed& p : c.places) {
      SCOPED_TRACE("view " + std::to_string(p.view) + ", point " + std::to_string(p.point));
      const PicturePoint at = scale.place(p.view, c.points[static_cast<size_t>(p.point)]);
      EXPECT_NEAR(at.u, p.u, 1e-6);
      EXPECT_NEAR(at.v, p.v, 1e-6);
    }
    for (const Vertex3& p : c.points) {
      for (PictureView view : {VIEW_TOP, VIEW_FRONT, VIEW_SIDE}) {
        const PicturePoint at = scale.place(view, p);
        EXPECT_TRUE(at.u >= lo && at.u <= hi && at.v >= lo && at.v <= hi) << at.u << " " << at.v;
      }
    }
    const ScaleBar bar = scale.bar();
    EXPECT_EQ(bar.shown, c.bar);
    EXPECT_EQ(bar.label, c.label);
    EXPECT_NEAR(bar.pixels, c.barPixels, 1e-6);
  }
}

TEST(PictureScaleTest, SampleIsEvenAndExact) {
  struct Case {
    int64_t n, most;
  };
  for (const Case& c : {Case{5, 20}, Case{20, 20}, Case{21, 20}, Case{50000, 20000},
                        Case{1000000, 20000}, Case{39999, 20000}}) {
    SCOPED_TRACE(std::to_string(c.n) + " of at most " + std::to_string(c.most));
    int64_t drawn = 0, gap = 0, widest = 0;
    for (int64_t j = 0; j < c.n; ++j) {
      ++gap;
      if (drawnInSample(j, c.n, c.most)) {
        ++drawn;
        widest = std::max(widest, gap);
        gap = 0;
      }
    }
    EXPECT_EQ(drawn, std::min(c.n, c.most));
    // Never two drawn further apart than the sample's step.
    EXPECT_LE(widest, (c.n + c.most - 1) / c.most);
  }
}

// Each drawn vertex is one element of its kind in each view; what is not
// drawn is counted in the legend.
TEST(EditPictureTest, DrawsEachKindOncePerView) {
  struct Case {
    const char* name;
    Edit edit;
    std::vector<int> still, moved, unmatched;  // elements per view
    std::vector<const char*> says;             // in the legend or title
  };
  Edit mixed;
  mixed.original = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}, {2, 2, 2}};
  mixed.modified = {{0, 0, 0}, {1.5, 0, 0}, {1, 1, 0}, {0, 1, 1}, {2, 2, 3}};
  mixed.unmatched = {3, 4};
  Edit nonFinite;
  nonFinite.original = {{0, 0, 0}, {NOT_A_NUMBER, 0, 0}, {1, 1, 1}, {1, INF, 0}, {2, 0, 0}};
  nonFinite.modified = {{0, 0, 0}, {NOT_A_NUMBER, 0, 0}, {1, 1, 2}, {1, 2, 0}, {2, 0, -INF}};
  Edit one;
  one.original = one.modified = {{3, 3, 3}};
  Edit empty;
  Edit big;
  for (int k = 0; k < 75030; ++k) {
    const Vertex3 p{k * 0.001, (k % 100) * 0.01, 0};
    big.original.push_back(p);
    big.modified.push_back(k % 3 == 1 ? Vertex3{p.x, p.y, 1} : p);
    if (k % 2500 == 2) big.unmatched.push_back(k);
  }
  const std::vector<int> none = {0, 0, 0};
  const Case CASES[] = {
      {"mixed",
       mixed,
       {2, 2, 2},
       {1, 1, 1},
       {2, 2, 2},
       {"5 vertices, 2 moved, 2 unmatched, 7 records, tolerance 0.0005",
        "1 of them moved (with an arrow)", "vertex 1 (1000, 0, 0) to (1500, 0, 0)</title>",
        "vertex 3 (0, 1000, 1000), no record</title>",
        "vertex 4 (2000, 2000, 2000) to (2000, 2000, 3000), no record</title>"}},
      {"not finite",
       nonFinite,
       {1, 1, 1},
       {1, 1, 1},
       none,
       {"left out: 3 vertices with a coordinate that is not a finite number", "moved: 1,"}},
      {"one vertex", one, {1, 1, 1}, none, none, {"every vertex at one place: no scale"}},
      {"no vertex", empty, none, none, none, {"no vertex to draw", "0 vertices"}},
      // 75030 vertices: 25010 moved, 31 unmatched (10 of them moved), the rest still.
      {"big",
       big,
       {20000, 20000, 20000},
       {20000, 20000, 20000},
       {31, 31, 31},
       {"still (not moved): 49999, 29999 not drawn: each view shows an even sample of 20000",
        "moved: 25000, 5000 more not drawn"}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EditPictureCounts counts;
    const std::string svg = drawEditPicture(c.edit.input(), &counts);
    std::string why;
    EXPECT_TRUE(wellFormed(svg, &why)) << why;
    EXPECT_EQ(perView(svg, "still"), c.still);
    EXPECT_EQ(perView(svg, "moved"), c.moved);
    EXPECT_EQ(perView(svg, "unmatched"), c.unmatched);
    for (const char* text : c.says) EXPECT_NE(svg.find(text), std::string::npos) << text;
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);
    EXPECT_EQ(counts.stillDrawn, c.still[0]);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);  // nothing fetched
    // Its parts drawn on threads of their own, the picture is the same.
    EXPECT_EQ(drawEditPicture(c.edit.input(true)), svg);
  }
}

// Tens of thousands moved and as many without a record, with long
// coordinates: the file keeps within its bound, the still ones taking the
// room the others leave, and those the room they need.
TEST(EditPictureTest, FileStaysWithinItsBound) {
  Edit e;
  for (int k = 0; k < 90000; ++k) {
    const Vertex3 p{(k % 300) * 0.0123456, (k / 300) * 0.0123456, -1234.56789 + k * 1e-5};
    e.original.push_back(p);
    e.modified.push_back(k % 3 == 0 ? p : Vertex3{p.x + 0.001, p.y, p.z});
    if (k % 3 == 2) e.unmatched.push_back(k);
  }
  EditPictureCounts counts;
  const std::string svg = drawEditPicture(e.input(), &counts);
  EXPECT_LT(svg.size(), size_t(16) << 20);
  // Titles this long leave room for fewer than 20000 of each; the legend
  // counts the rest.
  EXPECT_GT(counts.movedDrawn, 15000);
  EXPECT_EQ(counts.unmatchedDrawn, counts.movedDrawn);
  EXPECT_EQ(perView(svg, "moved"), std::vector<int>(3, static_cast<int>(counts.movedDrawn)));
  EXPECT_EQ(perView(svg, "unmatched"), std::vector<int>(3, static_cast<int>(counts.movedDrawn)));
  EXPECT_NE(
      svg.find("moved: 30000, " + std::to_string(30000 - counts.movedDrawn) + " more not drawn"),
      std::string::npos);
  EXPECT_GT(counts.stillDrawn, 0);
  EXPECT_LT(counts.stillDrawn, 20000);
  EXPECT_EQ(perView(svg, "still"), std::vector<int>(3, static_cast<int>(counts.stillDrawn)));
  EXPECT_NE(svg.find("each view shows an even sample of " + std::to_string(counts.stillDrawn)),
            std::string::npos);
  EXPECT_EQ(drawEditPicture(e.input(true)), svg);
}

// A title's coordinates read as "%.7g" writes them, at the roundings
// that are hardest to get right: halves, the edges of fixed notation and
// of a decade, tiny and huge values, negative zero.
TEST(EditPictureTest, TitlesWriteCoordinatesAsPrintfDoes) {
  const double UNITS[] = {0.5,        1.5,       2.5e-5,      0.00012345675, 0.000099999995,
                          0.0001,     9999999.5, 9999999.4,   999999.95,     123456.75,
                          1234567.5,  -0.0,      0,           -697.6,        1018.7,
                          0.1 + 0.2,  1e-300,    -1e300,      3.14159265358, 86.00000049,
                          -1.0000005, 10000000,  0.004999995, 65536.125,     7.0000005};
  Edit e;
  for (double unit : UNITS) {
    const Vertex3 p{unit * DXF_SCALE, -unit * DXF_SCALE, unit * 3 * DXF_SCALE};
    e.original.push_back(p);
    e.modified.push_back(p);
  }
  const std::string svg = drawEditPicture(e.input());
  for (size_t k = 0; k < e.original.size(); ++k) {
    const Vertex3& p = e.original[k];
    char title[160];
    snprintf(title, sizeof title, "<title>vertex %zu (%.7g, %.7g, %.7g)</title>", k,
             p.x / DXF_SCALE, p.y / DXF_SCALE, p.z / DXF_SCALE);
    EXPECT_NE(svg.find(title), std::string::npos) << title;
  }
}

TEST(EditPictureTest, NameIsEscapedForXml) {
  Edit e;
  e.original = e.modified = {{0, 0, 0}};
  EditPictureInput in = e.input();
  in.name = "a&b<\"c\xff\x01\xC3\xA9";
  const std::string svg = drawEditPicture(in);
  std::string why;
  EXPECT_TRUE(wellFormed(svg, &why)) << why;
  EXPECT_NE(svg.find("<title>a&amp;b&lt;&quot;c\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9: the edit</title>"),
            std::string::npos);
}

class PictureFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("body01_edit.svg"); }
  std::string drawing() const { return dir_.file("body01_mod.dxf"); }
  void SetUp() override { writeFile(drawing(), "  0\nEOF\n"); }
  TempDir dir_;
};

TEST_F(PictureFileTest, NewPictureTakesTheDrawingsReadAndWriteBits) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
    if (unnamed && IS_WINDOWS) {
      noteSkippedCase("unnamed files", "Windows has none");
      continue;
    }
    removeFile(path());
    FaultyFileSystem fs;
    if (!unnamed) fs.fail("createUnnamed", 0, ENOTSUP);
#ifndef _WIN32
    ::chmod(drawing().c_str(), 0750);
#endif
    ASSERT_TRUE(writeEditPicture(&fs, path(), "<svg/>\n", drawing()).ok());
    EXPECT_EQ(readFile(path()), "<svg/>\n");
    // Named once complete; else made empty and replaced, whose temporary
    // asks for an unnamed file again.
    EXPECT_EQ(fs.count("rename"), unnamed ? 0 : 1);
    EXPECT_EQ(fs.count("createUnnamed"), unnamed ? 1 : 2);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  }
}

TEST_F(PictureFileTest, OldPictureIsReplacedWithoutBackup) {
  writeFile(path(), "old");
  ASSERT_TRUE(writeEditPicture(nullptr, path(), "new", drawing()).ok());
  EXPECT_EQ(readFile(path()), "new");
  EXPECT_FALSE(std::filesystem::exists(path() + ".bak"));
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

// Each failure leaves the folder as it was: an old picture whole, no new
// one, no temporary.
TEST_F(PictureFileTest, FailuresLeaveTheFolderAsItWas) {
  struct Case {
    const char* name;
    bool old;          // a picture was there before
    const char* call;  // the call that fails, and how
    int nth, error;
    bool unnamed;  // the system has unnamed files
    IoResult result;
  };
  const Case CASES[] = {
      {"disk full, new picture", false, "write", 1, ENOSPC, true, IoResult::WRITE_FAILED},
      {"disk full, old picture", true, "write", 1, ENOSPC, true, IoResult::WRITE_FAILED},
      {"disk full, no unnamed files", false, "write", 1, ENOSPC, false, IoResult::WRITE_FAILED},
      {"flush fails, new picture", false, "flush", 1, EIO, true, IoResult::WRITE_FAILED},
      {"rename fails, old picture", true, "rename", 1, EIO, true, IoResult::WRITE_FAILED},
      {"no room for a file", false, "createUnnamed", 1, ENOSPC, true, IoResult::CANNOT_OPEN},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    removeFile(path());
    if (c.old) writeFile(path(), "old");
    const std::map<std::string, std::string> before = snapshot(dir_.path());
    FaultyFileSystem fs;
    if (!c.unnamed) fs.fail("createUnnamed", 0, ENOTSUP);
    fs.fail(c.call, c.nth, c.error);
    const IoStatus s = writeEditPicture(&fs, path(), "new picture", drawing());
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.error, c.error);
    EXPECT_TRUE(fs.allFired());
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
}

// The picture written a piece at a time as it is drawn: the pieces make
// the file, a failure among them leaves the folder as it was, and a
// picture that goes or comes meanwhile is written whole in the end.
TEST_F(PictureFileTest, PiecesWrittenAsTheyAreDrawn) {
  const std::string pieces[] = {"<svg>\n", "<g/>\n", "</svg>\n"};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  enum Meanwhile { NOTHING, PICTURE_GOES, PICTURE_COMES };
  struct Case {
    const char* name;
    bool old;             // a picture was there at the start
    int failedAt;         // the write that fails for want of room (0: none)
    Meanwhile meanwhile;  // after the first piece
  };
  const Case CASES[] = {
      {"new picture", false, 0, NOTHING},
      {"old picture", true, 0, NOTHING},
      {"disk full at the second piece, new picture", false, 2, NOTHING},
      {"disk full at the second piece, old picture", true, 2, NOTHING},
      {"old picture removed meanwhile", true, 0, PICTURE_GOES},
      {"another program's picture made meanwhile", false, 0, PICTURE_COMES},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Without unnamed files a new picture is only written whole at the end.
    const bool streamed = c.old || !IS_WINDOWS;
    if (c.failedAt > 0 && !streamed) {
      noteSkippedCase(c.name, "a new picture is written whole where there are no unnamed files");
      continue;
    }
    removeFile(path());
    if (c.old) writeFile(path(), "old");
    const std::map<std::string, std::string> before = snapshot(dir_.path());
    FaultyFileSystem fs;
    if (c.failedAt > 0) fs.fail("write", c.failedAt, ENOSPC);
    IoStatus s;
    {
      EditPictureFile file;
      file.begin(&fs, path(), drawing());
      for (const std::string& piece : pieces) {
        file.add(piece.data(), piece.size());
        if (&piece != &pieces[0]) continue;
        if (c.meanwhile == PICTURE_GOES) removeFile(path());
        if (c.meanwhile == PICTURE_COMES) writeFile(path(), "theirs");
      }
      s = file.finish([&] { return whole; });
    }
    if (c.failedAt > 0) {
      EXPECT_EQ(s.result, IoResult::WRITE_FAILED);
      EXPECT_EQ(s.error, ENOSPC);
      EXPECT_EQ(snapshot(dir_.path()), before);
    } else {
      EXPECT_TRUE(s.ok()) << s.error;
      EXPECT_EQ(readFile(path()), whole);
      if (c.meanwhile == NOTHING && streamed) {
        EXPECT_EQ(fs.count("write"), 3);
      }
    }
    EXPECT_TRUE(fs.allFired());
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
}

TEST_F(PictureFileTest, FolderInTheWayIsNotTouched) {
  ASSERT_TRUE(makeDirectory(path()));
  writeFile(path() + "/inside", "kept");
  const IoStatus s = writeEditPicture(nullptr, path(), "new", drawing());
  EXPECT_EQ(s.result, IoResult::CANNOT_OPEN);
  EXPECT_EQ(s.error, EISDIR);
  EXPECT_EQ(readFile(path() + "/inside"), "kept");
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

TEST_F(PictureFileTest, ReadOnlyFolderRefusesBoth) {
  if (IS_WINDOWS)
    GTEST_SKIP() << "a read-only folder does not stop files being made in it on Windows";
#ifndef _WIN32
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "old picture" : "new picture");
    removeFile(path());
    if (old) writeFile(path(), "old");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
    // Root writes in any folder: the child drops that power first.
    const int code = runInChild([&] {
      dropFileCapabilities();
      const IoStatus s = writeEditPicture(nullptr, path(), "new", drawing());
      return s.result == IoResult::CANNOT_OPEN && s.error == EACCES ? 0 : 1;
    });
    ::chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::filesystem::exists(path()), old);
    if (old) {
      EXPECT_EQ(readFile(path()), "old");
    }
    EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  }
#endif
}

// A run killed at any call of the write leaves the old picture or the new
// one (or none, where there was none), and the next write leaves no
// temporary.
TEST_F(PictureFileTest, KilledWriteLeavesOldOrNewAtEveryStep) {
  if (IS_WINDOWS) GTEST_SKIP() << "each write is killed in a forked child";
  for (bool old : {false, true}) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(old ? "old picture" : "new picture") +
                   (unnamed ? ", unnamed files" : ", no unnamed files"));
      auto prepare = [&] {
        for (const std::string& name : tempFilesIn(dir_.path())) removeFile(dir_.file(name));
        removeFile(path());
        if (old) writeFile(path(), "old");
      };
      prepare();
      FaultyFileSystem counting;
      if (!unnamed) counting.fail("createUnnamed", 0, ENOTSUP);
      ASSERT_TRUE(writeEditPicture(&counting, path(), "new", drawing()).ok());
      std::map<std::string, int> nth;
      int kills = 0;
      for (const std::string& kind : counting.calls()) {
        const int n = ++nth[kind];
        SCOPED_TRACE(kind + " " + std::to_string(n));
        prepare();
        FaultyFileSystem killing;
        if (!unnamed) killing.fail("createUnnamed", 0, ENOTSUP);
        killing.exitAt(kind, n, 77);
        const int code = runInChild(
            [&] { return writeEditPicture(&killing, path(), "new", drawing()).ok() ? 0 : 1; });
        ASSERT_TRUE(code == 77 || code == 0) << code;
        kills += code == 77;
        const bool there = std::filesystem::exists(path());
        const std::string now = there ? readFile(path()) : "(none)";
        // Where there are no unnamed files a new picture is made empty first.
        EXPECT_TRUE(now == "new" || now == (old ? "old" : "(none)") || (!unnamed && now.empty()))
            << now;
        ASSERT_TRUE(writeEditPicture(nullptr, path(), "next", drawing()).ok());
        EXPECT_EQ(readFile(path()), "next");
        EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
      }
      EXPECT_GT(kills, 3);
    }
  }
}
