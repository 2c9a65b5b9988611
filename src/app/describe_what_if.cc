#include "app/describe_what_if.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "drawing/dxf_vertex_list.h"
#include "io/file_io.h"

namespace {

// The first bytes of a regular file, as far as they could be read.
std::string fileStart(FileSystem* fs, const std::string& name, size_t most) {
  fs = orReal(fs);
  Handle file;
  if (fs->open(name, &file) != 0) return std::string();
  std::string text(most, '\0');
  size_t got = 0;
  FileInfo info;
  if (fs->statOpen(file, &info) != 0 || info.kind != FileInfo::REGULAR ||
      fs->read(file, &text[0], most, &got) != 0) {
    got = 0;
  }
  fs->close(file);
  text.resize(got);
  return text;
}

}  // namespace

// The count of distinct vertices a drawing gives when read another way.
int countWith(FileSystem* fs, const std::string& baseName, double tolerance, bool entitiesOnly,
              bool anySize) {
  std::unique_ptr<DxfVertexList> list(
      new (std::nothrow) DxfVertexList(baseName, tolerance, entitiesOnly, anySize));
  return list ? list->read(fs) : -1;
}

// Both drawings read again the other ways that change what a drawing
// yields.
std::string countsWouldAgree(const RunOptions& o, const RunNames& names) {
  struct Way {
    bool entitiesOnly;
    double tolerance;
    const char* name;
  };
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
    char part[96];
    snprintf(part, sizeof part, "%s%s (%d - %d)", agree.empty() ? "" : ", ", w.name, ca, cb);
    agree += part;
  }
  return agree;
}

bool linesEndInCrAlone(FileSystem* fs, const std::string& name) {
  const std::string start = fileStart(fs, name, 64 << 10);
  return start.find('\r') != std::string::npos && start.find('\n') == std::string::npos;
}

// Only the few vertices listed are looked up, so a plain scan does.
int nearestRecord(const ModelInfoTable& table, const Vertex3& v, double* distance) {
  int best = -1;
  for (int j = 0; j < table.count(); ++j) {
    const ModelInfoRecord& r = table.record(j);
    if (!r.complete) continue;
    double d = std::max({std::fabs(r.x - v.x), std::fabs(r.y - v.y), std::fabs(r.z - v.z)});
    if (std::isnan(d)) continue;
    if (best < 0 || d < *distance) {
      best = j;
      *distance = d;
    }
  }
  return best;
}

int matchedWithEntitiesOnly(const RunOptions& o, const RunNames& names,
                            const ModelInfoTable& table) {
  std::unique_ptr<DxfVertexList> s(new (std::nothrow)
                                       DxfVertexList(names.org, o.tolerance, true, o.anySize));
  std::unique_ptr<ModelInfoTable> t(new (std::nothrow) ModelInfoTable(table));
  if (s && t && s->read(o.fs) > 0 && t->matchVertices(*s) == 0) return s->count();
  return -1;
}
