// -d after a run that ended 0: what it changed in the drawings, the table
// and both images, and how to undo it.
#include <cstring>
#include <string>
#include <vector>

#include "app/describe.h"
#include "app/describe_lines.h"

// Builds the report top down from the finished run's model and facts: vertex and record counts
// first, then one line per image, then backups, with undo, lock and partial-read notes left to
// helpers. It only reads its inputs and writes to out; a run that never reached a plan gets no
// report. Check mode uses the same counts but words them as what would happen.
void describeChanges(TextOutput& out, const RunOptions& o, const RunNames& names, const Model& m,
                     const StageFacts& facts) {
  if (!facts.planned) return;
  const DxfVertexList& a = *m.original;
  const DxfVertexList& b = *m.modified;
  const ModelInfoTable& table = *m.table;
  const ImagePlan& plan = facts.plan;

  int moved = 0;
  for (int k = 0; k < a.count(); ++k) {
    const Vertex3& v = a.vertex(k);
    const Vertex3& w = b.vertex(k);
    // Each comparison adds 0 or 1, so a vertex counts once however many coordinates differ. The
    // compare is exact, with no tolerance, and b must hold at least as many vertices as a.
    moved += v.x != w.x || v.y != w.y || v.z != w.z;
  }
  int incomplete = 0;
  for (int j = 0; j < table.count(); ++j) incomplete += !table.record(j).complete;
  const size_t matched = plan.records.size();
  // Derived, not counted: 10 records with 2 incomplete and 5 matched leave 3. The subtraction is
  // unsigned, so it relies on plan.records holding complete records only, each once.
  const size_t unmatched = static_cast<size_t>(table.count() - incomplete) - matched;

  out.print("%s:\n", o.checkOnly ? "What the run would change (check mode: nothing was written)"
                                 : "What the run changed");
  out.print("%sdrawings: %d vertices in each of %s and %s; %d of them moved\n", INDENT, a.count(),
            a.fileName().c_str(), b.fileName().c_str(), moved);
  if (a.count() == 0) describeDrawingsLineEnds(out, o.fs, m);
  out.print("%s%s: %d records: %d matched, %d match no vertex, %d incomplete\n", INDENT,
            table.fileName().c_str(), table.count(), static_cast<int>(matched),
            static_cast<int>(unmatched), incomplete);

  const std::string xpr = names.base + ".xpr";
  const std::string cat = names.base + ".cat";
  if (o.checkOnly) {
    out.print("%s%s: not read in check mode; %d records would be written\n", INDENT, xpr.c_str(),
              static_cast<int>(matched));
  } else {
    out.print(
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
    // catHits, plan.catJobs and plan.records run in parallel: index k means the same record in all
    // three.
    for (size_t k = 0; k < facts.catHits.size(); ++k) {
      occurrences += facts.catHits[k];
      const PatchJob& job = plan.catJobs[k];
      // A pattern equal to its replacement is still an occurrence, but rewriting it changes no
      // bytes, so it stays out of changing.
      if (memcmp(job.pattern, job.replacement, PATTERN_SIZE) != 0) changing += facts.catHits[k];
      if (facts.catHits[k] == 0) absent.push_back(k);
    }
    out.print(
        "%s%s: %llu occurrences %s (%llu of them to other bytes); records whose pattern is not "
        "in the image: %d",
        INDENT, cat.c_str(), static_cast<unsigned long long>(occurrences),
        o.checkOnly ? "found" : "rewritten", static_cast<unsigned long long>(changing),
        static_cast<int>(absent.size()));
    // The line is still open here. Two absent records give " (record 4 for vertex 7, record 9 for
    // vertex 2)"; with none, no bracket is opened or closed.
    for (size_t n = 0; n < absent.size() && n < MAX_LISTED; ++n) {
      const int j = plan.records[absent[n]];
      out.print("%srecord %d for vertex %d", n == 0 ? " (" : ", ", j, table.record(j).vertexIndex);
    }
    if (absent.size() > MAX_LISTED)
      out.print(", and %d more", static_cast<int>(absent.size() - MAX_LISTED));
    if (!absent.empty()) out.put(')');
    out.put('\n');
  } else {
    out.print("%s%s: not rewritten (without -c)\n", INDENT, cat.c_str());
  }
  // Without -c, changing is still 0, so the .xpr count alone decides.
  if (!o.checkOnly && facts.xprBytesChanged == 0 && changing == 0) {
    out.print("%snothing changed: the images hold the bytes they held before\n", INDENT);
  }
  for (const std::string& backup : facts.backups) {
    out.print("%sthe previous content is kept in %s\n", INDENT, backup.c_str());
  }
  describeUndo(out, o, names, facts);
  describeLock(out, names, facts);
  describePartialReads(out, o, m);
}
