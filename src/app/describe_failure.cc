// -d after a failure: what is known of its cause, by the exit code, in the
// words a user can act on.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "app/describe.h"
#include "app/describe_lines.h"
#include "app/describe_what_if.h"
#include "app/reason.h"
#include "io/file_io.h"

namespace {

// The size test comes first because s.size() - n is unsigned and would wrap for a text shorter
// than the tail. For "a_org" and "_org" the compare starts at 5 - 4 = 1.
bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Where a file that was not found was looked for, the name as the user
// typed it when the tool did not use all of it, and a name that carries
// what the tool adds itself.
void describeName(TextOutput& err, FileSystem* fs, const RunNames& names, int systemError) {
  std::string here;
  // Only ENOENT makes the folder worth naming: with another error the file was reached or refused,
  // not missed. A current folder that cannot be had drops this line alone, and the checks of the
  // name below still run.
  if (systemError == ENOENT && orReal(fs)->currentFolder(&here) == 0) {
    err.print("%snames are taken from the current folder, %s\n", INDENT, here.c_str());
  }
  // The length is taken from the argument as typed, since names.name holds just the part that was
  // used. The count is in bytes, so a UTF-8 letter beyond ASCII counts more than once.
  if (names.argument.size() > MAX_NAME) {
    err.print("%sthe name %s has %d characters; only the first %d were used: %s\n", INDENT,
              quoted(names.argument).c_str(), static_cast<int>(names.argument.size()),
              static_cast<int>(MAX_NAME), quoted(names.name).c_str());
  }
  // The tails are looked for in the name as used, after any cut. They are all four characters long
  // and differ, so at most one can match: "bridge_org" gets the line for "_org".
  for (const char* tail : {".dxf", ".lst", "_org", "_mod"}) {
    if (endsWith(names.name, tail)) {
      err.print(
          "%sthe name ends in %s: give NAME alone, the part that NAME_org.dxf and "
          "NAME_mod.dxf share\n",
          INDENT, tail);
      break;
    }
  }
}

void describePath(TextOutput& err, const RunNames& names) {
  // Requires a name that holds a backslash or a colon, because the position found is used as an
  // index just below. The position is printed counting from 1: for "C:\models\bridge" it is ':' as
  // character 2.
  size_t at = names.name.find_first_of("\\:");
  err.print("%sthe name %s holds '%c' (character %d), which makes it a path\n", INDENT,
            quoted(names.argument).c_str(), names.name[at], static_cast<int>(at + 1));
  // The last separator is sought so that only the final part is suggested: "C:\models\bridge"
  // gives "bridge". Were there none, npos + 1 would be 0 and the whole argument would be given.
  size_t last = names.name.find_last_of("\\:");
  err.print("%srun vxmend in the model's folder and give the name alone, as in: vxmend %s\n",
            INDENT, names.argument.substr(last + 1).c_str());
}

// A run that reached the limit of the lists or the table.
void describeAnySize(TextOutput& err) {
  // A list or table holds MAX_ENTRIES - 1 entries, so this is the same number that the messages
  // printed before it give as the limit.
  err.print("%soption -m reads models of any size, beyond %d vertices and records\n", INDENT,
            MAX_ENTRIES - 1);
}

// Reads through m.original or m.modified without a test, so both must be set; describeCause checks
// that before the call.
void describeDrawingRead(TextOutput& err, const RunOptions& o, const RunNames& names,
                         const Model& m, const Failure& f) {
  const DxfVertexList& d = f.modifiedFailed ? *m.modified : *m.original;
  err.print("%s%s drawing: %s\n", INDENT, f.modifiedFailed ? "modified" : "original",
            d.fileName().c_str());
  // Each code has its own facts: a failed open has the system's error, the other two that name a
  // line take it from the list itself, which must therefore outlive the failed read. A code
  // without a case leaves just the drawing's name.
  switch (f.code) {
    case DxfVertexList::DXF_CANNOT_OPEN:
      err.print("%sit cannot be opened: %s\n", INDENT, reasonOf(f.systemError).c_str());
      describeName(err, o.fs, names, f.systemError);
      break;
    case DxfVertexList::DXF_BINARY:
      err.print("%sit is a binary DXF drawing, which vxmend cannot read: save it as text DXF\n",
                INDENT);
      break;
    case DxfVertexList::DXF_FULL:
      // The entry that did not fit is number MAX_ENTRIES, one past the limit. Were MAX_ENTRIES
      // 1000, 999 vertices would fit and the line named would be that of the 1000th.
      err.print("%sit has more than %d distinct vertices: the %dth begins at line %d\n", INDENT,
                MAX_ENTRIES - 1, MAX_ENTRIES, d.failureLine());
      describeAnySize(err);
      break;
    case DxfVertexList::DXF_BAD_VALUE:
      err.print("%sline %d, the value of group code %d, holds no number: %s\n", INDENT,
                d.failureLine(), d.badCode(), quoted(d.badText()).c_str());
      break;
    default: break;
  }
}

// The points the list's drawing dropped, by point number; null if none.
const DroppedPoint* droppedPoint(const std::vector<DroppedPoint>& dropped, int point) {
  // A binary search, so the dropped points must be in ascending order of point number. The pointer
  // returned leads into the vector and holds only while that is unchanged.
  auto it = std::lower_bound(dropped.begin(), dropped.end(), point,
                             [](const DroppedPoint& d, int p) { return d.point < p; });
  return it != dropped.end() && it->point == point ? &*it : nullptr;
}

// Prints the vertices k - 1 to k + 1, without a negative one at k = 0. The first index past the
// end gets a line of its own and stops the loop: with 5 vertices and k = 5, vertex 4 is printed,
// then 5 as none.
void printAround(TextOutput& err, const char* which, const DxfVertexList& d, int k) {
  for (int i = std::max(0, k - 1); i <= k + 1; ++i) {
    if (i >= d.count()) {
      err.print("%s  %s %4d : (none: the list ends)\n", INDENT, which, i);
      break;
    }
    err.print("%s  %s ", INDENT, which);
    printVertex(err, i, d.vertex(i));
    err.print("  (line %d)\n", d.vertexLine(i));
  }
}

// Both drawings must have been read, as they are used without a test.
void describeCounts(TextOutput& err, const RunOptions& o, const RunNames& names, const Model& m) {
  const DxfVertexList& a = *m.original;
  const DxfVertexList& b = *m.modified;
  err.print("%s%s has %d distinct vertices, %s has %d\n", INDENT, a.fileName().c_str(), a.count(),
            b.fileName().c_str(), b.count());
  // Two drawings that pair up give their vertices the same point numbers
  // from the same lines: the first vertex that differs in either is where
  // they part ways.
  const int shorter = std::min(a.count(), b.count());
  int k = 0;
  // Both the point number and the line must agree. Where one list is the beginning of the other,
  // the loop stops at the shorter count, and k is then the first vertex that only the longer list
  // has.
  while (k < shorter && a.vertexPoint(k) == b.vertexPoint(k) && a.vertexLine(k) == b.vertexLine(k))
    ++k;
  err.print("%sthe lists part ways at vertex %d:\n", INDENT, k);
  printAround(err, "original", a, k);
  printAround(err, "modified", b, k);

  // The drawing whose vertex k comes from a later point dropped the other's.
  const int pa = k < a.count() ? a.vertexPoint(k) : INT_MAX;
  // A list that has ended counts as coming from the latest point possible, so the other drawing's
  // vertex is the one looked up. With vertex k from point 7 in the original and point 9 in the
  // modified drawing, point 7 is sought among those the modified one dropped.
  const int pb = k < b.count() ? b.vertexPoint(k) : INT_MAX;
  // Equal points mean that only the lines differ, or that both lists ended together; neither
  // points to a dropped vertex.
  if (pa != pb) {
    const bool inModified = pa < pb;
    const DxfVertexList& d = inModified ? b : a;
    const DroppedPoint* p =
        droppedPoint(inModified ? m.droppedModified : m.droppedOriginal, std::min(pa, pb));
    // Null when the drawing with the later point never dropped that one, for instance because it
    // lacks it altogether; then nothing is said of the tolerance.
    if (p) {
      err.print("%s%s dropped a point as within the tolerance %g of its vertex %d:\n", INDENT,
                d.fileName().c_str(), o.tolerance, p->near);
      err.print("%s  point         ", INDENT);
      err.coordinates(p->at.x, p->at.y, p->at.z);
      err.print("  (line %d)\n", p->line);
      err.print("%s  vertex   ", INDENT);
      // The index near belongs to the list that dropped the point, so it is looked up in d and not
      // in the other drawing.
      printVertex(err, p->near, d.vertex(p->near));
      err.print("  (line %d)\n", d.vertexLine(p->near));
    }
  }

  // This reads both drawings from their files again, once for each way tried: one way at tolerance
  // 0, three otherwise. The lists in m are not touched.
  const std::string agree = countsWouldAgree(o, names);
  if (!agree.empty()) err.print("%sthe counts would agree %s\n", INDENT, agree.c_str());
}

void describeTableRead(TextOutput& err, const RunOptions& o, const RunNames& names, const Model& m,
                       const Failure& f) {
  err.print("%smodel information file: %s\n", INDENT, m.table->fileName().c_str());
  // Any code but INFO_FULL is reported as a failure to open, with the system's reason.
  if (f.code == ModelInfoTable::INFO_FULL) {
    err.print(
        "%sit has %d lines or more: line %d is one more than the %d records it can hold "
        "(every line takes one, a heading or a blank line too)\n",
        INDENT, MAX_ENTRIES, MAX_ENTRIES, MAX_ENTRIES - 1);
    describeAnySize(err);
  } else {
    err.print("%sit cannot be opened: %s\n", INDENT, reasonOf(f.systemError).c_str());
    describeName(err, o.fs, names, f.systemError);
  }
}

// A table of no complete record is a file of another format (its fields
// separated by commas, say): said once, with the line that shows it.
void describeNoRecord(TextOutput& err, const RunOptions& o, const ModelInfoTable& table) {
  if (table.count() == 0) {
    err.print("%s%s holds no line, so no record\n", INDENT, table.fileName().c_str());
    return;
  }
  // The first line that starts with a number, past any heading; else the
  // first.
  std::string text;
  readTextFile(o.fs, table.fileName(), &text);
  std::string line;
  int number = 0;
  size_t at = 0;
  // Lines are numbered from 1, and since each line of the file takes a record, the table's count
  // bounds the search.
  for (int n = 1; at < text.size() && n <= table.count(); ++n) {
    // A last line without a line end gives npos, which the minimum turns into the end of the text;
    // at then passes the size and the loop ends.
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
  // Cut before quoting, so an escape such as \x09 is never split, though the quoted text can come
  // out longer than 120 characters.
  if (line.size() > 120) line = line.substr(0, 120) + "...";
  err.print(
      "%sno line of %s holds the seven fields of a record (offset, x, word, y, word, z, word, "
      "separated by blanks); line %d is %s\n",
      INDENT, table.fileName().c_str(), number, quoted(line).c_str());
  if (line.find(',') != std::string::npos) {
    err.print("%sits fields are separated by commas: separate them by blanks or tabs\n", INDENT);
  }
}

void describeNotFound(TextOutput& err, const RunOptions& o, const RunNames& names, const Model& m) {
  const DxfVertexList& a = *m.original;
  const ModelInfoTable& table = *m.table;
  err.print(
      "%s%d of the %d vertices of %s have no record in %s (a record must agree "
      "within %g on every axis):\n",
      INDENT, static_cast<int>(m.unmatched.size()), a.count(), a.fileName().c_str(),
      table.fileName().c_str(), MATCH_EPSILON);
  bool anyComplete = false;
  // One complete record is enough to make the list of nearest records worth printing, so the scan
  // stops there. With none, the table's format is the cause to explain, and the what-if with -s is
  // skipped too.
  for (int j = 0; j < table.count() && !anyComplete; ++j) anyComplete = table.record(j).complete;
  if (!anyComplete) {
    describeNoRecord(err, o, table);
    return;
  }
  for (size_t n = 0; n < m.unmatched.size() && n < MAX_LISTED; ++n) {
    const int i = m.unmatched[n];
    err.print("%svertex ", INDENT);
    printVertex(err, i, a.vertex(i));
    err.print("  (line %d)\n", a.vertexLine(i));
    double distance = 0.0;
    // The distance is the largest of the three axis differences, not a straight line: from (1, 2,
    // 3) to (1, 2.5, 3.1) it is 0.5. That makes it comparable with MATCH_EPSILON, which applies to
    // each axis.
    const int j = nearestRecord(table, a.vertex(i), &distance);
    if (j < 0) {
      err.print("%s  no record of %s is complete\n", INDENT, table.fileName().c_str());
      continue;
    }
    const ModelInfoRecord& r = table.record(j);
    err.print("%s  nearest record ", INDENT);
    printVertex(err, j, Vertex3{r.x, r.y, r.z});
    err.print(", largest axis difference %g\n", distance);
  }
  // With 23 unmatched vertices, 20 are listed above and this line counts the other 3.
  if (m.unmatched.size() > MAX_LISTED) {
    err.print("%sand %d more vertices without a record\n", INDENT,
              static_cast<int>(m.unmatched.size() - MAX_LISTED));
  }
  // A run already under -s has nothing to gain from this. The trial reads the original drawing
  // afresh and matches it against a copy of the table, so m stays as it was; it gives -1 unless
  // every vertex finds a record.
  if (!o.entitiesOnly) {
    const int all = matchedWithEntitiesOnly(o, names, table);
    if (all >= 0)
      err.print("%swith -s every vertex would have a record (%d vertices)\n", INDENT, all);
  }
}

// What the images' codes of load() and save() mean, with the system's reason.
void describeImage(TextOutput& err, const RunOptions& o, const RunNames& names, const Failure& f) {
  // The exit code alone tells which image and which direction: what is not .xpr is taken as .cat,
  // and what is not a read as a write. Only the four image codes may come here.
  const bool xpr = f.exitCode == EXIT_XPR_READ || f.exitCode == EXIT_XPR_WRITE;
  const bool read = f.exitCode == EXIT_XPR_READ || f.exitCode == EXIT_CAT_READ;
  err.print("%simage: %s%s\n", INDENT, names.base.c_str(), xpr ? ".xpr" : ".cat");
  const std::string reason = reasonOf(f.systemError, f.errorFile);
  if (read) {
    switch (f.code) {
      case BinaryFile::LOAD_NO_SIZE:
        err.print("%sits size cannot be looked up: %s\n", INDENT, reason.c_str());
        break;
      case BinaryFile::LOAD_NO_MEMORY:
        err.print("%sthere is not enough memory to hold it whole\n", INDENT);
        break;
      case BinaryFile::LOAD_CANNOT_OPEN:
        err.print("%sit cannot be opened: %s\n", INDENT, reason.c_str());
        break;
      case BinaryFile::LOAD_SHORT:
        // Without a system error the file simply ended early, so a change during the read is given
        // as the reason.
        err.print("%sit gave fewer bytes than its size: %s\n", INDENT,
                  f.systemError ? reason.c_str() : "it changed while it was read");
        break;
      default: break;
    }
  } else if (f.lockHeld) {
    err.print("%sanother run held the image's lock for 60 seconds; nothing was written\n", INDENT);
  } else if (f.code == BinaryFile::SAVE_NOT_DURABLE) {
    err.print("%sit was replaced, but flushing its folder failed: %s\n", INDENT, reason.c_str());
    err.print("%sthe new content may not survive a power loss\n", INDENT);
  } else {
    err.print(
        "%s%s: %s; the image is as it was\n", INDENT,
        f.code == BinaryFile::SAVE_CANNOT_WRITE ? "it cannot be written" : "writing it failed",
        reason.c_str());
  }
  // The .xpr image is dealt with before .cat, so a failure at .cat leaves the pair half done
  // unless the run only checked.
  if (!xpr && !o.checkOnly) {
    err.print("%s%s.xpr has already been rewritten; that stands\n", INDENT, names.base.c_str());
  }
}

// What is known of the cause of f.
void describeCause(TextOutput& err, const RunOptions& options, const RunNames& names,
                   const Model& m, const Failure& f) {
  // Tested before the exit code, whose cases would look for a cause in the files. Only this
  // function returns: describeFailure still goes on to the undo commands and the partial reads.
  if (f.outOfMemory) {
    err.print("%sthere was not enough memory for this step; nothing was written by it\n", INDENT);
    return;
  }
  switch (f.exitCode) {
    case EXIT_PATH: describePath(err, names); break;
    case EXIT_DXF_READ:
      if (m.original && m.modified) describeDrawingRead(err, options, names, m, f);
      // Outside the test above, since it checks each drawing for null itself and can still report
      // on the one that exists.
      describeDrawingsLineEnds(err, options.fs, m);
      break;
    case EXIT_DXF_COUNT:
      describeCounts(err, options, names, m);
      describeDrawingsLineEnds(err, options.fs, m);
      break;
    case EXIT_INFO_READ:
      if (m.table) describeTableRead(err, options, names, m, f);
      break;
    case EXIT_NOT_FOUND: describeNotFound(err, options, names, m); break;
    case EXIT_XPR_READ:
    case EXIT_XPR_WRITE:
    case EXIT_CAT_READ:
    case EXIT_CAT_WRITE: describeImage(err, options, names, f); break;
    case EXIT_OUTPUT:
      err.print("%swhat the run printed on standard output was lost: %s\n", INDENT,
                reasonOf(f.systemError).c_str());
      err.print("%s%s\n", INDENT,
                options.checkOnly ? "check mode: nothing was written"
                                  : "the images were written all the same, as asked");
      break;
    default: break;
  }
}

}  // namespace

// The lock and the cause come first, then how to undo, then the numbers read in part, which may
// lie behind the failure. The steps other than the cause depend on the run's facts and not on f,
// and print nothing where they have nothing to tell.
void describeFailure(TextOutput& err, const RunOptions& options, const RunNames& names,
                     const Model& m, const StageFacts& facts, const Failure& f) {
  describeLock(err, names, facts);
  describeCause(err, options, names, m, f);
  describeUndo(err, options, names, facts);
  describePartialReads(err, options, m);
}
