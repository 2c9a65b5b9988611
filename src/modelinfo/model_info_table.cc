#include "modelinfo/model_info_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "drawing/dxf_chunk.h"
#include "drawing/dxf_vertex_list.h"
#include "drawing/listing.h"
#include "drawing/vertex_grid.h"
#include "io/file_io.h"
#include "platform/usable_cores.h"
#include "text/print_number.h"
#include "text/scan_number.h"
#include "text/text_lines.h"

namespace {

// A drawing this large is matched on several threads.
const int PARALLEL_VERTICES = 1 << 16;
// A table this large (with -m) is parsed on several threads.
const size_t PARALLEL_BYTES = size_t(4) << 20;

// Converts one line into *r, field by field as one sscanf of
// "%llx%lf%llx%lf%llx%lf%llx" would. The hexadecimal fields are read 64 bits
// wide so that a value beyond 32 bits is seen, whatever the C library's "%x"
// would do with it (keep the low bits or saturate); such a field does not
// convert, nor does a negative one (scanHex).
void parseRecord(const char* line, size_t length, ModelInfoRecord* r) {
  const char* end = line + length;
  unsigned long long hex[4] = {0, 0, 0, 0};  // offset, word 0, word 1, word 2
  double xyz[3] = {0.0, 0.0, 0.0};
  const char* p = line;
  int fields = 0;
  for (; fields < 7; ++fields) {
    if (fields % 2 == 0) {
      size_t used = 0;
      if (!scanHex(p, &hex[fields / 2], &used)) break;
      p += used;
    } else {
      size_t used = 0;
      if (!scanReal(p, static_cast<size_t>(end - p), &xyz[fields / 2], &used)) break;
      p += used;
    }
  }
  bool fits = true;
  for (unsigned long long& h : hex) {
    if (h > 0xFFFFFFFFull) {
      h = 0;
      fits = false;
    }
  }
  r->xprOffset = static_cast<uint32_t>(hex[0]);
  for (int w = 0; w < 3; ++w) r->catWords[w] = static_cast<uint32_t>(hex[w + 1]);
  r->x = xyz[0];
  r->y = xyz[1];
  r->z = xyz[2];
  r->complete = fields == 7 && fits;
}

bool matches(const ModelInfoRecord& r, const Vertex3& v) {
  return std::fabs(r.x - v.x) < MATCH_EPSILON && std::fabs(r.y - v.y) < MATCH_EPSILON &&
         std::fabs(r.z - v.z) < MATCH_EPSILON;
}

}  // namespace

ModelInfoTable::ModelInfoTable(const std::string& baseName, bool anySize)
    : count_(0), anySize_(anySize), fileName_(baseName + ".lst") {
  if (!anySize_) records_.reserve(MAX_ENTRIES);
}

int ModelInfoTable::read(FileSystem* fs) {
  std::string text;
  IoStatus read = readTextFile(fs, fileName_, &text);
  systemError_ = read.error;
  if (!read.ok()) return INFO_CANNOT_OPEN;
  return parseText(std::move(text));
}

int ModelInfoTable::parse(const char* data, size_t size) {
  return parseText(std::string(data, size));
}

int ModelInfoTable::parseText(std::string text) {
  grid_.reset();
  if (anySize_ && text.size() >= PARALLEL_BYTES && usableCores() > 1) {
    return parseInParts(std::move(text));
  }
  // A large table is sized once, for its lines, rather than grown.
  if (anySize_)
    records_.reserve(records_.size() +
                     static_cast<size_t>(countLines(text.data(), text.data() + text.size())));
  TextLines lines(std::move(text));
  const char* line;
  size_t length;
  // Every line takes a record, blank and heading lines too, and counts
  // toward the capacity.
  while (lines.next(&line, &length)) {
    records_.push_back(ModelInfoRecord{0, {0, 0, 0}, 0.0, 0.0, 0.0, -1, false});
    parseRecord(line, length, &records_.back());
    ++count_;
    if (!anySize_ && count_ == MAX_ENTRIES) {
      count_ = INFO_FULL;
      break;
    }
  }
  return count_;
}

// The lines of the table in parts, each on its own thread, with the rules of
// TextLines: the first 0x1A byte ends the text, a CR right before LF belongs
// to the line end, a last line without one is still a line. Each part is
// the lines that begin in it, so that its records' places follow from the
// counts of the parts before it.
int ModelInfoTable::parseInParts(std::string text) {
  const size_t eof = text.find('\x1a');
  if (eof != std::string::npos) text.resize(eof);
  char* const base = &text[0];
  const size_t size = text.size();
  const unsigned parts = std::min(8u, usableCores());
  std::vector<size_t> bounds(parts + 1, size);
  bounds[0] = 0;
  for (unsigned t = 1; t < parts; ++t) {
    const size_t from = std::max(bounds[t - 1], size / parts * t);
    const void* lf = from < size ? memchr(base + from, '\n', size - from) : nullptr;
    bounds[t] = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) + 1 : size;
  }
  std::vector<size_t> first(parts + 1, records_.size());
  for (unsigned t = 0; t < parts; ++t) {
    first[t + 1] =
        first[t] + static_cast<size_t>(countLines(base + bounds[t], base + bounds[t + 1]));
  }
  records_.resize(first[parts], ModelInfoRecord{0, {0, 0, 0}, 0.0, 0.0, 0.0, -1, false});
  auto parsePart = [&](unsigned t) {
    char* p = base + bounds[t];
    char* const end = base + bounds[t + 1];
    for (size_t j = first[t]; p < end; ++j) {
      char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      char* stop = lf ? lf : end;
      if (lf) {
        *lf = '\0';
        if (stop > p && stop[-1] == '\r') *--stop = '\0';
      }
      parseRecord(p, static_cast<size_t>(stop - p), &records_[j]);
      p = lf ? lf + 1 : end;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < parts; ++t) {
    try {
      helpers.emplace_back(parsePart, t);
    } catch (const std::system_error&) {
      parsePart(t);  // no thread to be had: the part is parsed here
    }
  }
  parsePart(0);
  for (std::thread& h : helpers) h.join();
  count_ += static_cast<int>(first[parts] - first[0]);
  return count_;
}

void ModelInfoTable::prepareMatch() {
  if (grid_) return;
  // A record with a NaN or infinite coordinate can match nothing.
  std::shared_ptr<VertexGrid> grid = std::make_shared<VertexGrid>(MATCH_EPSILON);
  grid->reserve(static_cast<size_t>(count_));
  for (int j = 0; j < count_; ++j) {
    const ModelInfoRecord& r = records_[static_cast<size_t>(j)];
    if (r.complete && std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z)) {
      grid->add(Vertex3{r.x, r.y, r.z}, j);
    }
  }
  grid_ = grid;
}

int ModelInfoTable::matchVertices(const DxfVertexList& original, std::vector<int>* unmatched) {
  prepareMatch();
  const VertexGrid& grid = *grid_;
  // The vertices are looked up in ranges, on several threads for a large
  // drawing; each range notes its matches in order, and the ranges are
  // then taken in order, so that a record near several vertices keeps the
  // last, as one pass in order gives.
  struct Range {
    std::vector<std::pair<int, int>> matches;  // record, vertex
    std::vector<int> unmatched;
  };
  const int n = original.count();
  unsigned threads = n >= PARALLEL_VERTICES ? std::min(8u, usableCores()) : 1;
  std::vector<Range> ranges(threads);
  auto lookUp = [&](unsigned t) {
    Range& out = ranges[t];
    const int from = static_cast<int>(static_cast<int64_t>(n) * t / threads);
    const int to = static_cast<int>(static_cast<int64_t>(n) * (t + 1) / threads);
    for (int i = from; i < to; ++i) {
      const Vertex3& v = original.vertex(i);
      bool found = false;
      auto match = [&](int j) {
        const ModelInfoRecord& r = records_[static_cast<size_t>(j)];
        if (r.complete && matches(r, v)) {
          out.matches.emplace_back(j, i);
          found = true;
        }
        return false;
      };
      // Off the grid only with a NaN, which matches no record.
      grid.visitNear(v, match);
      if (!found) out.unmatched.push_back(i);
    }
  };
  std::vector<std::thread> helpers;
  std::vector<std::exception_ptr> errors(threads);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&, t] {
        try {
          lookUp(t);
        } catch (...) {
          errors[t] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the range is looked up here.
      errors[t] = nullptr;
      lookUp(t);
    }
  }
  try {
    lookUp(0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& h : helpers) h.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  int result = 0;
  for (const Range& r : ranges) {
    for (const auto& m : r.matches) records_[static_cast<size_t>(m.first)].vertexIndex = m.second;
    if (!r.unmatched.empty()) result = -1;
    if (unmatched) unmatched->insert(unmatched->end(), r.unmatched.begin(), r.unmatched.end());
  }
  // The grid is not needed again by the run, and the images' stages want
  // the room: a later matching builds it anew.
  grid_.reset();
  return result;
}

void ModelInfoTable::printList(FILE* out) const {
  fprintf(out, "\n=== Model information file : %s ===\n", fileName_.c_str());
  Listing listing(out);
  for (int j = 0; j < count_; ++j) {
    const ModelInfoRecord& r = records_[static_cast<size_t>(j)];
    listing.number(j);
    listing.text(" : ");
    listing.coordinates(r.x, r.y, r.z);
    listing.text(", ");
    listing.number(r.vertexIndex, 3);
    listing.endLine();
  }
}
