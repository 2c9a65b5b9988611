/*
 * Puts into words why a run failed or what it changed, as lines written to a stream the caller
 * gives. describeFailure and describeChanges are the entries for a whole run; both work from the
 * options, the names, the model and the facts the run gathered, which they do not alter. Where
 * those facts do not suffice, the helpers read the drawings or the table again through the
 * options' file system, in order to suggest another option or point out a format problem.
 * ByteSnapshot stands apart: it must be built before an image is patched and asked for its count
 * afterwards. The undo, lock and partial-number lines are shared by the failure and the success
 * report.
 */
#include "app/describe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "io/file_io.h"
#include "text/print_number.h"
#include "text/scan_number.h"

// The system's reason for a failed open, read or write, in the same words
// on every system.
std::string reasonOf(int error) {
  // The IO_ codes stand in one switch with the errno values, so none of them may equal an errno
  // listed here: two equal case labels do not compile.
  switch (error) {
    case 0: return "the system gave no reason";
    case IO_NOT_REGULAR: return "it is not a regular file (a device or a pipe)";
    case IO_CHANGED_SINCE_READ: return "another program changed it since it was read";
    case IO_NO_TEMP_NAME: return "every name tried for a temporary file beside it was taken";
    case ENOLCK:
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    // On systems where this equals ENOTSUP, a second label of the same value would not compile,
    // hence the condition around it.
    case EOPNOTSUPP:
#endif
    case ENOSYS: return "the file system does not support it";
    case ENOENT: return "not found (no such file or folder)";
    case EISDIR: return "it is a folder, not a file";
    case ENOTDIR: return "a part of its path is not a folder";
    case EACCES:
    case EPERM: return "no permission";
    case EROFS: return "the file system is read-only";
    case ENOSPC: return "the disk is full";
    case EFBIG: return "the file would pass the size limit";
    case ENAMETOOLONG: return "the name is too long";
    case EBUSY: return "the file is in use";
    case ENOMEM: return "not enough memory";
    case EIO: return "an input/output error";
#ifdef EDQUOT
    case EDQUOT: return "the disk quota is used up";
#endif
#ifdef ELOOP
    case ELOOP: return "too many symbolic links";
#endif
    // Codes not listed fall back to the system's own wording, which may differ between systems.
    // The text is copied into the returned string at once, so a later strerror call cannot change
    // it.
    default: return strerror(error);
  }
}

namespace {

// Lists of vertices or records stop after this many; the rest are counted.
const size_t MAX_LISTED = 20;

// The lines that -d adds start with this, to set them apart from the
// messages they explain.
const char INDENT[] = "  ";

using ::reasonOf;

// The reason, or where it is about another file than the one failing (a
// backup beside the image), that file and its reason.
std::string reasonOf(int error, const std::string& file) {
  // An empty file name means the error is about the file already being described. For example,
  // ENOSPC with "body.xpr.bak" gives "body.xpr.bak: the disk is full". The one-argument calls
  // reach the global function through the using-declaration above; without it this overload would
  // hide that one.
  if (file.empty()) return reasonOf(error);
  if (error == EISDIR) return file + " is a folder";
  return file + ": " + reasonOf(error);
}

// A text from a file, quoted, with bytes that would not show as \xNN.
std::string quoted(const std::string& text) {
  std::string q = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits; as a
  // negative char, one would widen to eight. A tab becomes \x09.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      q += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      q += hex;
    }
  }
  return q + "\"";
}

// "   k :   x,   y,   z", as the listings of -v write a vertex.
void printVertex(FILE* out, int k, const Vertex3& v) {
  fprintf(out, "%4d : ", k);
  printCoordinates(out, v.x, v.y, v.z);
}

bool endsWith(const std::string& s, const char* tail) {
  // The size is tested first because s.size() - n would wrap for a shorter string, and compare
  // throws when its start lies past the end.
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Where a file that was not found was looked for, the name as the user
// typed it when the tool did not use all of it, and a name that carries
// what the tool adds itself.
void describeName(FILE* err, FileSystem* fs, const RunNames& names, int systemError) {
  // The folder helps only when the file was not found, so other errors skip the lookup; a lookup
  // that fails leaves the line out.
  std::string here;
  if (systemError == ENOENT && orReal(fs)->currentFolder(&here) == 0) {
    fprintf(err, "%snames are taken from the current folder, %s\n", INDENT, here.c_str());
  }
  // names.argument keeps the whole text while names.name holds the cut one, so the two differ just
  // when the argument is longer than MAX_NAME. An argument of 26 letters is reported with 26, 20
  // and its first 20 letters.
  if (names.argument.size() > MAX_NAME) {
    fprintf(err, "%sthe name %s has %d characters; only the first %d were used: %s\n", INDENT,
            quoted(names.argument).c_str(), static_cast<int>(names.argument.size()),
            static_cast<int>(MAX_NAME), quoted(names.name).c_str());
  }
  // The cut name is tested, as the file names are built from it: "body01_org" would lead to
  // body01_org_org.dxf. The four tails differ and have the same length, so at most one can match
  // and their order does not matter.
  for (const char* tail : {".dxf", ".lst", "_org", "_mod"}) {
    if (endsWith(names.name, tail)) {
      fprintf(err,
              "%sthe name ends in %s: give NAME alone, the part that NAME_org.dxf and "
              "NAME_mod.dxf share\n",
              INDENT, tail);
      break;
    }
  }
}

void describePath(FILE* err, const RunNames& names) {
  // The name must hold a backslash or a colon, as it does when parseCommandLine returns
  // COMMAND_PATH; otherwise the position is npos and the index below is out of range. For
  // "c:body01" the line names ':' as character 2.
  size_t at = names.name.find_first_of("\\:");
  fprintf(err, "%sthe name %s holds '%c' (character %d), which makes it a path\n", INDENT,
          quoted(names.argument).c_str(), names.name[at], static_cast<int>(at + 1));
  // The last separator is looked for in the cut name, but the suggestion is taken from the full
  // argument, so a long model name is shown whole. The position fits both, since the cut name is a
  // prefix of the argument.
  size_t last = names.name.find_last_of("\\:");
  fprintf(err, "%srun vxmend in the model's folder and give the name alone, as in: vxmend %s\n",
          INDENT, names.argument.substr(last + 1).c_str());
}

// The first bytes of a regular file, as far as they could be read.
std::string fileStart(FileSystem* fs, const std::string& name, size_t most) {
  fs = orReal(fs);
  Handle file;
  if (fs->open(name, &file) != 0) return std::string();
  // The buffer starts at full size and is trimmed to what arrived. Any failure after the open sets
  // the count back to 0, so callers get an empty string rather than a doubtful part, and the
  // handle is closed on success and failure alike.
  std::string text(most, '\0');
  size_t got = 0;
  FileInfo info;
  // The kind is asked of the open handle, not of the name, so it is the kind of the very file that
  // is read next. It comes before the read because reading a pipe could block.
  if (fs->statOpen(file, &info) != 0 || info.kind != FileInfo::REGULAR ||
      fs->read(file, &text[0], most, &got) != 0) {
    got = 0;
  }
  fs->close(file);
  text.resize(got);
  return text;
}

// A drawing whose lines end in CR alone (as old Mac programs save them)
// reads as one long line of no vertices.
void describeLineEnds(FILE* to, FileSystem* fs, const DxfVertexList& d) {
  const std::string start = fileStart(fs, d.fileName(), 64 << 10);
  // One LF in the first 64 KiB is enough to stay silent, which covers CR LF files too. An empty or
  // unreadable file holds no CR and is passed over as well.
  if (start.find('\r') == std::string::npos || start.find('\n') != std::string::npos) return;
  fprintf(to,
          "%s%s has lines that end in CR alone, which vxmend does not take as line ends: save it "
          "with LF or CR LF line ends\n",
          INDENT, d.fileName().c_str());
}

void describeDrawingsLineEnds(FILE* to, FileSystem* fs, const Model& m) {
  // Either list may be null when the run failed early, so each is tested by itself.
  if (m.original) describeLineEnds(to, fs, *m.original);
  if (m.modified) describeLineEnds(to, fs, *m.modified);
}

// A run that reached the limit of the lists or the table.
void describeAnySize(FILE* err) {
  fprintf(err, "%soption -m reads models of any size, beyond %d vertices and records\n", INDENT,
          MAX_ENTRIES - 1);
}

void describeDrawingRead(FILE* err, const RunOptions& o, const RunNames& names, const Model& m,
                         const Failure& f) {
  // Both lists must exist here; describeCause checks that before the call. The meaning of f.code
  // depends on the step that failed: here it is one of DxfVertexList's codes, in describeTableRead
  // one of ModelInfoTable's.
  const DxfVertexList& d = f.modifiedFailed ? *m.modified : *m.original;
  fprintf(err, "%s%s drawing: %s\n", INDENT, f.modifiedFailed ? "modified" : "original",
          d.fileName().c_str());
  switch (f.code) {
    case DxfVertexList::DXF_CANNOT_OPEN:
      fprintf(err, "%sit cannot be opened: %s\n", INDENT, reasonOf(f.io.error).c_str());
      describeName(err, o.fs, names, f.io.error);
      break;
    case DxfVertexList::DXF_BINARY:
      fprintf(err, "%sit is a binary DXF drawing, which vxmend cannot read: save it as text DXF\n",
              INDENT);
      break;
    case DxfVertexList::DXF_FULL:
      fprintf(err, "%sit has more than %d distinct vertices: the %dth begins at line %d\n", INDENT,
              MAX_ENTRIES - 1, MAX_ENTRIES, d.failureLine());
      describeAnySize(err);
      break;
    case DxfVertexList::DXF_BAD_VALUE:
      fprintf(err, "%sline %d, the value of group code %d, holds no number: %s\n", INDENT,
              d.failureLine(), d.badCode(), quoted(d.badText()).c_str());
      break;
    default: break;
  }
}

// The count of distinct vertices a drawing gives when read another way.
int countWith(FileSystem* fs, const std::string& baseName, double tolerance, bool entitiesOnly,
              bool anySize) {
  // A separate list is read so that the run's own stays as it is. If it cannot be allocated the
  // result is -1, which describeCounts discards along with a count of 0.
  std::unique_ptr<DxfVertexList> list(
      new (std::nothrow) DxfVertexList(baseName, tolerance, entitiesOnly, anySize));
  return list ? list->read(fs) : -1;
}

// The points the list's drawing dropped, by point number; null if none.
const DroppedPoint* droppedPoint(const std::vector<DroppedPoint>& dropped, int point) {
  // The vector must be sorted by point number for the binary search. lower_bound stops at the
  // first entry not below the wanted one, so equality is still to be checked: with points 3, 7 and
  // 9, asking for 5 lands on 7 and gives null. The pointer returned is into the vector and lasts
  // as long as that is unchanged.
  auto it = std::lower_bound(dropped.begin(), dropped.end(), point,
                             [](const DroppedPoint& d, int p) { return d.point < p; });
  return it != dropped.end() && it->point == point ? &*it : nullptr;
}

void printAround(FILE* err, const char* which, const DxfVertexList& d, int k) {
  // Shows k with one neighbour on each side. For k = 0 it starts at 0; for k equal to the count it
  // shows the last vertex and then says that the list ends, once.
  for (int i = std::max(0, k - 1); i <= k + 1; ++i) {
    if (i >= d.count()) {
      fprintf(err, "%s  %s %4d : (none: the list ends)\n", INDENT, which, i);
      break;
    }
    fprintf(err, "%s  %s ", INDENT, which);
    printVertex(err, i, d.vertex(i));
    fprintf(err, "  (line %d)\n", d.vertexLine(i));
  }
}

void describeCounts(FILE* err, const RunOptions& o, const RunNames& names, const Model& m) {
  const DxfVertexList& a = *m.original;
  const DxfVertexList& b = *m.modified;
  fprintf(err, "%s%s has %d distinct vertices, %s has %d\n", INDENT, a.fileName().c_str(),
          a.count(), b.fileName().c_str(), b.count());
  // Two drawings that pair up give their vertices the same point numbers
  // from the same lines: the first vertex that differs in either is where
  // they part ways.
  const int shorter = std::min(a.count(), b.count());
  // If one list is a prefix of the other, k stops at the shorter count: lists of 4 and 5 vertices
  // that agree throughout the first four part ways at vertex 4.
  int k = 0;
  while (k < shorter && a.vertexPoint(k) == b.vertexPoint(k) && a.vertexLine(k) == b.vertexLine(k))
    ++k;
  fprintf(err, "%sthe lists part ways at vertex %d:\n", INDENT, k);
  printAround(err, "original", a, k);
  printAround(err, "modified", b, k);

  // The drawing whose vertex k comes from a later point dropped the other's.
  const int pa = k < a.count() ? a.vertexPoint(k) : INT_MAX;
  // A list that has ended gets INT_MAX, which makes it the one whose next vertex comes later, so
  // the point is looked for among those it dropped.
  const int pb = k < b.count() ? b.vertexPoint(k) : INT_MAX;
  if (pa != pb) {
    // If the original's vertex k comes from point 6 and the modified drawing's from point 7, the
    // modified drawing has no vertex of its own for point 6, so 6 is looked up in droppedModified.
    const bool inModified = pa < pb;
    const DxfVertexList& d = inModified ? b : a;
    const DroppedPoint* p =
        droppedPoint(inModified ? m.droppedModified : m.droppedOriginal, std::min(pa, pb));
    // The lookup may find nothing, as when the other drawing has no such point at all; then no
    // dropped point is reported.
    if (p) {
      fprintf(err, "%s%s dropped a point as within the tolerance %g of its vertex %d:\n", INDENT,
              d.fileName().c_str(), o.tolerance, p->near);
      fprintf(err, "%s  point         ", INDENT);
      printCoordinates(err, p->at.x, p->at.y, p->at.z);
      fprintf(err, "  (line %d)\n", p->line);
      fprintf(err, "%s  vertex   ", INDENT);
      printVertex(err, p->near, d.vertex(p->near));
      fprintf(err, "  (line %d)\n", d.vertexLine(p->near));
    }
  }

  // Read both again the other ways that change what a drawing yields.
  struct Way {
    bool entitiesOnly;
    double tolerance;
    const char* name;
  };
  // The first way flips -s and keeps the tolerance. The two with tolerance 0 are added only when
  // the run used another one; at 0 they would repeat the run itself and the first way.
  std::vector<Way> ways = {
      {!o.entitiesOnly, o.tolerance, o.entitiesOnly ? "without -s" : "with -s"}};
  if (o.tolerance != 0.0) {
    ways.push_back({o.entitiesOnly, 0.0, "with tolerance 0"});
    ways.push_back(
        {!o.entitiesOnly, 0.0,
         o.entitiesOnly ? "without -s and with tolerance 0" : "with -s and tolerance 0"});
  }
  std::string agree;
  for (const Way& w : ways) {
    int ca = countWith(o.fs, names.org, w.tolerance, w.entitiesOnly, o.anySize);
    int cb = countWith(o.fs, names.mod, w.tolerance, w.entitiesOnly, o.anySize);
    // Drawings without an ENTITIES section agree with -s at 0, which helps nobody.
    if (ca <= 0 || ca != cb) continue;
    // The longest name here has 31 characters; with the separator, the brackets, the dash and two
    // ints of up to 11 characters each, a part takes at most 61, so 96 bytes hold it.
    char part[96];
    snprintf(part, sizeof part, "%s%s (%d - %d)", agree.empty() ? "" : ", ", w.name, ca, cb);
    agree += part;
  }
  if (!agree.empty()) fprintf(err, "%sthe counts would agree %s\n", INDENT, agree.c_str());
}

void describeTableRead(FILE* err, const RunOptions& o, const RunNames& names, const Model& m,
                       const Failure& f) {
  // The table must exist, which describeCause checks before the call.
  fprintf(err, "%smodel information file: %s\n", INDENT, m.table->fileName().c_str());
  if (f.code == ModelInfoTable::INFO_FULL) {
    fprintf(err,
            "%sit has %d lines or more: line %d is one more than the %d records it can hold "
            "(every line takes one, a heading or a blank line too)\n",
            INDENT, MAX_ENTRIES, MAX_ENTRIES, MAX_ENTRIES - 1);
    describeAnySize(err);
  } else {
    fprintf(err, "%sit cannot be opened: %s\n", INDENT, reasonOf(f.io.error).c_str());
    describeName(err, o.fs, names, f.io.error);
  }
}

// The complete record nearest to v by its largest axis difference, or -1.
// Only the few vertices listed are looked up, so a plain scan does.
int nearestRecord(const ModelInfoTable& table, const Vertex3& v, double* distance) {
  // Writes *distance only when it returns a record, so a caller must look at the result first. The
  // distance is the largest of the three axis differences, in line with a match that must hold on
  // every axis: (1, 2, 3) and (1.5, 2, 2.75) are 0.5 apart. Of equally near records the first is
  // kept.
  int best = -1;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (!r.complete) continue;
    double d = std::max({std::fabs(r.x - v.x), std::fabs(r.y - v.y), std::fabs(r.z - v.z)});
    // A NaN accepted as the first best would stay there, because no later distance compares as
    // less than it.
    if (std::isnan(d)) continue;
    if (best < 0 || d < *distance) {
      best = j;
      *distance = d;
    }
  }
  return best;
}

// A table of no complete record is a file of another format (its fields
// separated by commas, say): said once, with the line that shows it.
void describeNoRecord(FILE* err, const RunOptions& o, const ModelInfoTable& table) {
  if (table.count() == 0) {
    fprintf(err, "%s%s holds no line, so no record\n", INDENT, table.fileName().c_str());
    return;
  }
  // The first line that starts with a number, past any heading; else the
  // first.
  std::string text;
  // The file is read again as plain text so that a line can be quoted as it stands there.
  readTextFile(o.fs, table.fileName(), &text);
  std::string line;
  int number = 0;
  size_t at = 0;
  for (int n = 1; at < text.size() && n <= table.count(); ++n) {
    // A last line without a line end makes find return npos, which min turns into the end of the
    // text; at then passes the size and the loop stops.
    size_t end = std::min(text.find('\n', at), text.size());
    std::string here = text.substr(at, end - at);
    if (!here.empty() && here.back() == '\r') here.pop_back();
    at = end + 1;
    const size_t first = here.find_first_not_of(" \t");
    const bool holdsNumber = first != std::string::npos && strchr("0123456789+-.", here[first]);
    if (number == 0 || holdsNumber) {
      line = here;
      number = n;
    }
    if (holdsNumber) break;
  }
  // The cut comes before quoting, so the 120 counts bytes of the file, not the longer \xNN forms.
  if (line.size() > 120) line = line.substr(0, 120) + "...";
  fprintf(err,
          "%sno line of %s holds the seven fields of a record (offset, x, word, y, word, z, word, "
          "separated by blanks); line %d is %s\n",
          INDENT, table.fileName().c_str(), number, quoted(line).c_str());
  // Commas are looked for in the shortened line, so the hint refers to something the reader can
  // see in the quoted text.
  if (line.find(',') != std::string::npos) {
    fprintf(err, "%sits fields are separated by commas: separate them by blanks or tabs\n", INDENT);
  }
}

void describeNotFound(FILE* err, const RunOptions& o, const RunNames& names, const Model& m) {
  const DxfVertexList& a = *m.original;
  const ModelInfoTable& table = *m.table;
  fprintf(err,
          "%s%d of the %d vertices of %s have no record in %s (a record must agree "
          "within %g on every axis):\n",
          INDENT, static_cast<int>(m.unmatched.size()), a.count(), a.fileName().c_str(),
          table.fileName().c_str(), MATCH_EPSILON);
  // One complete record is enough to make a search for the nearest worthwhile, so the scan stops
  // at the first. With none, a single explanation replaces the same remark under each vertex.
  bool anyComplete = false;
  for (int j = 0; j < table.count() && !anyComplete; ++j) anyComplete = table.record(j).complete;
  if (!anyComplete) {
    describeNoRecord(err, o, table);
    return;
  }
  for (size_t n = 0; n < m.unmatched.size() && n < MAX_LISTED; ++n) {
    const int i = m.unmatched[n];
    fprintf(err, "%svertex ", INDENT);
    printVertex(err, i, a.vertex(i));
    fprintf(err, "  (line %d)\n", a.vertexLine(i));
    double distance = 0.0;
    const int j = nearestRecord(table, a.vertex(i), &distance);
    if (j < 0) {
      fprintf(err, "%s  no record of %s is complete\n", INDENT, table.fileName().c_str());
      continue;
    }
    const ModelInfoRecord& r = table.record(j);
    fprintf(err, "%s  nearest record ", INDENT);
    printVertex(err, j, Vertex3{r.x, r.y, r.z});
    fprintf(err, ", largest axis difference %g\n", distance);
  }
  if (m.unmatched.size() > MAX_LISTED) {
    fprintf(err, "%sand %d more vertices without a record\n", INDENT,
            static_cast<int>(m.unmatched.size() - MAX_LISTED));
  }
  // Tries whether -s would have helped, which makes sense only when it was not given. The matching
  // runs on a copy of the table, so the run's own records stay as the failure left them.
  if (!o.entitiesOnly) {
    std::unique_ptr<DxfVertexList> s(new (std::nothrow)
                                         DxfVertexList(names.org, o.tolerance, true, o.anySize));
    std::unique_ptr<ModelInfoTable> t(new (std::nothrow) ModelInfoTable(table));
    // The order matters: both allocations are checked, then the list is filled, then matched. An
    // empty list would leave no vertex unmatched and so look like a success, hence the demand for
    // more than 0 vertices.
    if (s && t && s->read(o.fs) > 0 && t->matchVertices(*s) == 0) {
      fprintf(err, "%swith -s every vertex would have a record (%d vertices)\n", INDENT,
              s->count());
    }
  }
}

// What the images' codes of load() and save() mean, with the system's reason.
void describeImage(FILE* err, const RunOptions& o, const RunNames& names, const Failure& f) {
  // describeCause passes just the four image codes here, so what is not XPR is CAT and what is not
  // a read is a write.
  const bool xpr = f.exitCode == ExitCode::XPR_READ || f.exitCode == ExitCode::XPR_WRITE;
  const bool read = f.exitCode == ExitCode::XPR_READ || f.exitCode == ExitCode::CAT_READ;
  fprintf(err, "%simage: %s%s\n", INDENT, names.base.c_str(), xpr ? ".xpr" : ".cat");
  const std::string reason = reasonOf(f.io.error, f.io.file);
  if (read) {
    switch (f.loadResult()) {
      case LoadResult::NO_SIZE:
        fprintf(err, "%sits size cannot be looked up: %s\n", INDENT, reason.c_str());
        break;
      case LoadResult::NO_MEMORY:
        fprintf(err, "%sthere is not enough memory to hold it whole\n", INDENT);
        break;
      case LoadResult::CANNOT_OPEN:
        fprintf(err, "%sit cannot be opened: %s\n", INDENT, reason.c_str());
        break;
      case LoadResult::SHORT:
        // With an error code the system's reason is given. Without one the file simply ended
        // before the size looked up earlier, which means that it changed in between.
        fprintf(err, "%sit gave fewer bytes than its size: %s\n", INDENT,
                f.io.error ? reason.c_str() : "it changed while it was read");
        break;
      default: break;
    }
  } else if (f.lockHeld) {
    fprintf(err, "%sanother run held the image's lock for 60 seconds; nothing was written\n",
            INDENT);
  } else if (f.saveResult() == SaveResult::NOT_DURABLE) {
    // Kept apart from the other save failures because here the new image is already in place,
    // while the last branch tells the user that the old one still stands.
    fprintf(err, "%sit was replaced, but flushing its folder failed: %s\n", INDENT, reason.c_str());
    fprintf(err, "%sthe new content may not survive a power loss\n", INDENT);
  } else {
    fprintf(
        err, "%s%s: %s; the image is as it was\n", INDENT,
        f.saveResult() == SaveResult::CANNOT_WRITE ? "it cannot be written" : "writing it failed",
        reason.c_str());
  }
  // The CAT image comes after the XPR image, so a failure here leaves a new XPR beside an old CAT.
  // Check mode writes neither, so the line is left out.
  if (!xpr && !o.checkOnly) {
    fprintf(err, "%s%s.xpr has already been rewritten; that stands\n", INDENT, names.base.c_str());
  }
}

// The number a partly read text gave: the characters taken, without the
// blanks before them.
std::string numberTaken(const std::string& text, size_t used) {
  // used counts from the start of the text, leading blanks included: "  1e-3xyz" with used = 6
  // gives "1e-3". The range from tab to CR together with the space is what isspace accepts in the
  // C locale.
  size_t begin = 0;
  while (begin < used && (text[begin] == ' ' || (text[begin] >= '\t' && text[begin] <= '\r')))
    ++begin;
  return text.substr(begin, used - begin);
}

// The -e arguments and the coordinates that were read only in part: a run
// may go on with them, or fail far from them, without a word otherwise.
void describePartialReads(FILE* stream, const RunOptions& o, const Model& m) {
  // The total covers all partial numbers, while the loops below print a limited share of them; the
  // difference feeds the last line. Returning on 0 does not lose the bare -e remark, as
  // parseCommandLine also records a bare -e in rangesReadInPart, since no number follows it.
  const int total = static_cast<int>(o.rangesReadInPart.size()) + m.partialOriginal.total +
                    m.partialModified.total;
  if (total == 0) return;
  fprintf(stream, "%snumbers read only in part (what follows a number is ignored):\n", INDENT);
  int listed = 0;
  for (const RangeArgument& arg : o.rangesReadInPart) {
    if (listed >= static_cast<int>(MAX_LISTED)) break;
    ++listed;
    double value;
    size_t used = 0;
    // The text is scanned again as the command line did it, to learn how much was taken. The range
    // shown is the final one, which another argument may have set: after "-e0.5x" and "-e2" the
    // first is reported as read as 0.5, with the range at 2.
    if (!scanReal(arg.value.c_str(), &value, &used)) {
      fprintf(stream, "%s  option %s holds no number and was ignored; the range is %g\n", INDENT,
              quoted(arg.given).c_str(), o.tolerance);
    } else {
      fprintf(stream, "%s  option %s was read as %s, the rest ignored; the range is %g\n", INDENT,
              quoted(arg.given).c_str(), numberTaken(arg.value, used).c_str(), o.tolerance);
    }
  }
  if (!o.nameAfterBareRange.empty()) {
    const std::string& v = o.nameAfterBareRange;
    fprintf(stream,
            "%s  the argument after the bare -e, %s, was read as a file name, not as the range: "
            "give the range in the same argument, as -e%s, or as --range %s\n",
            INDENT, quoted(v).c_str(), v.c_str(), v.c_str());
  }
  // A list pointer may be null here; it is used only inside the inner loop, so a drawing with
  // partial numbers must have its list.
  const std::pair<const DxfVertexList*, const PartialNumbers*> drawings[] = {
      {m.original.get(), &m.partialOriginal}, {m.modified.get(), &m.partialModified}};
  for (const auto& d : drawings) {
    for (const PartialNumber& p : d.second->first) {
      // The limit is shared by the arguments and both drawings. The break leaves the inner loop
      // alone, but the second drawing then meets the same test at once.
      if (listed >= static_cast<int>(MAX_LISTED)) break;
      ++listed;
      fprintf(stream, "%s  %s line %d, the value of group code %d, was read as %s: %s\n", INDENT,
              d.first->fileName().c_str(), p.line, p.code, numberTaken(p.text, p.used).c_str(),
              quoted(p.text).c_str());
    }
  }
  if (total > listed) fprintf(stream, "%s  and %d more\n", INDENT, total - listed);
}

}  // namespace

ByteSnapshot::ByteSnapshot(const uint8_t* data, uint64_t size,
                           const std::vector<XprWrite>& writes) {
  // The writes that fit, merged where they overlap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const XprWrite& w : writes) {
    // Two steps instead of offset + IMAGE_VERTEX_SIZE > size, since that sum could wrap for a huge
    // offset. The first test also keeps size - offset from wrapping. In an image of 100 bytes a
    // write at 90 counts only if a vertex takes 10 bytes or fewer.
    if (w.offset > size || size - w.offset < uint64_t(IMAGE_VERTEX_SIZE)) continue;
    spans.push_back({w.offset, w.offset + IMAGE_VERTEX_SIZE});
  }
  // Sorted by start, a span can meet only the last merged one, so a single comparison is enough.
  // Merging makes a byte that two writes cover count once: spans 0 to 12 and 8 to 20 become 0 to
  // 20. Spans that just touch are joined too.
  std::sort(spans.begin(), spans.end());
  for (const auto& s : spans) {
    if (!spans_.empty() && s.first <= spans_.back().second) {
      spans_.back().second = std::max(spans_.back().second, s.second);
    } else {
      spans_.push_back(s);
    }
  }
  // The old bytes lie back to back in span order, and changedBytes relies on that order.
  for (const auto& s : spans_) bytes_.insert(bytes_.end(), data + s.first, data + s.second);
}

uint64_t ByteSnapshot::changedBytes(const uint8_t* data) const {
  // data must be the same image after patching, at least as long as before. The spans are walked
  // in the order they were stored, so one running index finds each old byte. A byte rewritten with
  // its old value adds 0.
  uint64_t changed = 0;
  size_t at = 0;
  for (const auto& s : spans_) {
    for (uint64_t p = s.first; p < s.second; ++p) changed += data[p] != bytes_[at++];
  }
  return changed;
}

namespace {

// A file name as a command shell takes it: quoted where it holds more than
// the characters of plain names, in Windows' own separators on Windows.
std::string shellName(std::string name) {
#ifdef _WIN32
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  // Quotes are enough here, as a Windows file name cannot itself hold a double quote.
  if (name.find_first_of(" &()[]{}^=;!'+,`~%") == std::string::npos) return name;
  return "\"" + name + "\"";
#else
  // An empty name counts as not plain, so it comes out as '' and still takes its place as an
  // argument.
  bool plain = !name.empty();
  for (unsigned char c : name) {
    plain = plain && (isalnum(c) || strchr("._/+-,:@%=", c));
  }
  if (plain) return name;
  std::string q = "'";
  // Nothing can be escaped within single quotes, so a quote in the name closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : name) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
#endif
}

}  // namespace

// Under -b, the commands that take back exactly this run: each image it
// replaced gets its backup back. The .bak of an image it did not replace is
// an older run's, and putting it back would set the images out of step.
void describeUndo(FILE* to, const RunOptions& o, const RunNames& names, const StageFacts& facts) {
  // Without -b there is no backup to put back, and a run that was checked only or stopped before
  // its plan replaced nothing.
  if (!o.keepBackups || o.checkOnly || !facts.planned) return;
#ifdef _WIN32
  // With /y the command overwrites the image without asking.
  const char MOVE[] = "move /y";
#else
  const char MOVE[] = "mv";
#endif
  const size_t BAK = strlen(".bak");
  std::vector<std::string> replaced;
  for (const std::string& backup : facts.backups) {
    // Keeps the subtraction below from wrapping. The entries must end in .bak, as just the length
    // is checked: "body.xpr.bak" gives "body.xpr".
    if (backup.size() <= BAK) continue;
    const std::string image = backup.substr(0, backup.size() - BAK);
    replaced.push_back(image);
    fprintf(to, "%sto undo this run: %s %s %s\n", INDENT, MOVE, shellName(backup).c_str(),
            shellName(image).c_str());
  }
  for (const std::string& image : {names.base + ".xpr", names.base + ".cat"}) {
    if (std::find(replaced.begin(), replaced.end(), image) != replaced.end()) continue;
    FileInfo info;
    // A folder or link of that name is no backup at all, and a failed save
    // says so where it stood in the way.
    if (orReal(o.fs)->stat(image + ".bak", &info) != 0 || info.kind != FileInfo::REGULAR) continue;
    fprintf(to, "%s%s.bak is older than this run, which did not replace %s: it is no part of %s\n",
            INDENT, image.c_str(), image.c_str(),
            replaced.empty() ? "an undo (this run changed no image)" : "the undo");
  }
}

// A writing run whose file system refused the model's lock.
void describeLock(FILE* to, const RunNames& names, const StageFacts& facts) {
  // These lines come before the test for the lock, so they are printed whether or not the run held
  // it.
  for (const std::string& n : facts.leftAlone)
    fprintf(to, "%s%s has a temporary's name but is not a file a run makes: left as it is\n",
            INDENT, n.c_str());
  if (!facts.unlocked) return;
  fprintf(to, "%sthe model's lock on %s.xpr was refused: %s; the run went on unlocked\n", INDENT,
          names.base.c_str(), reasonOf(facts.lockError).c_str());
}

namespace {

// What is known of the cause of f.
void describeCause(FILE* err, const RunOptions& options, const RunNames& names, const Model& m,
                   const Failure& f) {
  // Tested before the exit code, which tells just the step: the descriptions below would otherwise
  // blame that step's usual causes.
  if (f.outOfMemory) {
    fprintf(err, "%sthere was not enough memory for this step; nothing was written by it\n",
            INDENT);
    return;
  }
  switch (f.exitCode) {
    case ExitCode::PATH: describePath(err, names); break;
    case ExitCode::DXF_READ:
      // A drawing failure may come before both lists exist, so they are checked here. The count
      // and not-found cases use the model's pointers unchecked and rely on a run that got past
      // reading.
      if (m.original && m.modified) describeDrawingRead(err, options, names, m, f);
      describeDrawingsLineEnds(err, options.fs, m);
      break;
    case ExitCode::DXF_COUNT:
      describeCounts(err, options, names, m);
      // A drawing with CR line ends alone yields no vertices, so it can show up as a difference in
      // counts instead of a failed read.
      describeDrawingsLineEnds(err, options.fs, m);
      break;
    case ExitCode::INFO_READ:
      if (m.table) describeTableRead(err, options, names, m, f);
      break;
    case ExitCode::NOT_FOUND: describeNotFound(err, options, names, m); break;
    case ExitCode::XPR_READ:
    case ExitCode::XPR_WRITE:
    case ExitCode::CAT_READ:
    case ExitCode::CAT_WRITE: describeImage(err, options, names, f); break;
    case ExitCode::OUTPUT:
      fprintf(err, "%swhat the run printed on standard output was lost: %s\n", INDENT,
              reasonOf(f.io.error).c_str());
      fprintf(err, "%s%s\n", INDENT,
              options.checkOnly ? "check mode: nothing was written"
                                : "the images were written all the same, as asked");
      break;
    default: break;
  }
}

}  // namespace

void describeFailure(FILE* err, const RunOptions& options, const RunNames& names, const Model& m,
                     const StageFacts& facts, const Failure& f) {
  // The undo lines belong to a failure too: a run may replace the XPR image and then fail on the
  // CAT image.
  describeLock(err, names, facts);
  describeCause(err, options, names, m, f);
  describeUndo(err, options, names, facts);
  describePartialReads(err, options, m);
}

void describeChanges(FILE* out, const RunOptions& o, const RunNames& names, const Model& m,
                     const StageFacts& facts) {
  // Without a plan there is nothing to sum up. Past this point both drawings and the table are
  // used unchecked, so a planned run must have all three.
  if (!facts.planned) return;
  const DxfVertexList& a = *m.original;
  const DxfVertexList& b = *m.modified;
  const ModelInfoTable& table = *m.table;
  const ImagePlan& plan = facts.plan;

  // Both lists are indexed by the same k, which needs equal counts. The coordinates are compared
  // exactly, so even a change smaller than the tolerance counts as a move.
  int moved = 0;
  for (int k = 0; k < a.count(); ++k) {
    const Vertex3& v = a.vertex(k);
    const Vertex3& w = b.vertex(k);
    moved += v.x != w.x || v.y != w.y || v.z != w.z;
  }
  int incomplete = 0;
  for (int j = 0; j < table.count(); ++j) incomplete += !table.record(j).complete;
  const size_t matched = plan.records.size();
  // The plan must list complete records only, each once, or this unsigned subtraction would wrap.
  // With 10 records, 2 of them incomplete and 5 matched, 3 match no vertex.
  const size_t unmatched = static_cast<size_t>(table.count() - incomplete) - matched;

  fprintf(out, "%s:\n",
          o.checkOnly ? "What the run would change (check mode: nothing was written)"
                      : "What the run changed");
  fprintf(out, "%sdrawings: %d vertices in each of %s and %s; %d of them moved\n", INDENT,
          a.count(), a.fileName().c_str(), b.fileName().c_str(), moved);
  // No vertices at all is a success that may hide a format problem, so the line ends are checked
  // here as well.
  if (a.count() == 0) describeDrawingsLineEnds(out, o.fs, m);
  fprintf(out, "%s%s: %d records: %d matched, %d match no vertex, %d incomplete\n", INDENT,
          table.fileName().c_str(), table.count(), static_cast<int>(matched),
          static_cast<int>(unmatched), incomplete);

  const std::string xpr = names.base + ".xpr";
  const std::string cat = names.base + ".cat";
  if (o.checkOnly) {
    fprintf(out, "%s%s: not read in check mode; %d records would be written\n", INDENT, xpr.c_str(),
            static_cast<int>(matched));
  } else {
    fprintf(out,
            "%s%s: %llu records written, %llu bytes changed, %llu records skipped as out of "
            "range\n",
            INDENT, xpr.c_str(), static_cast<unsigned long long>(matched - facts.xprSkipped),
            static_cast<unsigned long long>(facts.xprBytesChanged),
            static_cast<unsigned long long>(facts.xprSkipped));
  }

  uint64_t occurrences = 0;
  uint64_t changing = 0;  // occurrences rewritten with other bytes
  std::vector<size_t> absent;
  if (facts.catPatched) {
    // catHits, plan.catJobs and plan.records share the index k. With hits of 2, 0 and 1, where the
    // last job's replacement equals its pattern, there are 3 occurrences, 2 of them changing, and
    // record entry 1 is absent.
    for (size_t k = 0; k < facts.catHits.size(); ++k) {
      occurrences += facts.catHits[k];
      const PatchJob& job = plan.catJobs[k];
      if (memcmp(job.pattern, job.replacement, PATTERN_SIZE) != 0) changing += facts.catHits[k];
      if (facts.catHits[k] == 0) absent.push_back(k);
    }
    fprintf(out,
            "%s%s: %llu occurrences %s (%llu of them to other bytes); records whose pattern is not "
            "in the image: %d",
            INDENT, cat.c_str(), static_cast<unsigned long long>(occurrences),
            o.checkOnly ? "found" : "rewritten", static_cast<unsigned long long>(changing),
            static_cast<int>(absent.size()));
    // The first entry opens the bracket, and it is closed below under the same condition, that
    // some record is absent. With 22 absent, 20 are listed and "and 2 more" follows.
    for (size_t n = 0; n < absent.size() && n < MAX_LISTED; ++n) {
      const int j = plan.records[absent[n]];
      fprintf(out, "%srecord %d for vertex %d", n == 0 ? " (" : ", ", j,
              table.record(j).vertexIndex);
    }
    if (absent.size() > MAX_LISTED)
      fprintf(out, ", and %d more", static_cast<int>(absent.size() - MAX_LISTED));
    if (!absent.empty()) fputc(')', out);
    fputc('\n', out);
  } else {
    fprintf(out, "%s%s: not rewritten (without -c)\n", INDENT, cat.c_str());
  }
  // Both images must be unchanged for this line. Rewriting equal bytes does not count as a change,
  // so it can appear although records were written.
  if (!o.checkOnly && facts.xprBytesChanged == 0 && changing == 0) {
    fprintf(out, "%snothing changed: the images hold the bytes they held before\n", INDENT);
  }
  for (const std::string& backup : facts.backups) {
    fprintf(out, "%sthe previous content is kept in %s\n", INDENT, backup.c_str());
  }
  describeUndo(out, o, names, facts);
  describeLock(out, names, facts);
  describePartialReads(out, o, m);
}
