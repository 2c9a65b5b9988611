#include "drawing/dxf_vertex_list.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "drawing/dxf_chunk.h"
#include "drawing/first_seen.h"
#include "drawing/listing.h"
#include "io/file_io.h"
#include "platform/usable_cores.h"
#include "text/print_number.h"

namespace {

// A binary drawing starts with this sentinel, its terminating NUL included.
const char BINARY_SENTINEL[] = "AutoCAD Binary DXF\r\n\x1a";

// A stretch of a drawing is the lines that begin in one block of this many
// bytes (at most; fewer for a drawing that is not much larger).
const uint64_t MAX_BLOCK = uint64_t(2) << 20;
const uint64_t MIN_BLOCK = uint64_t(256) << 10;
// A drawing this large is worth scanning on several threads.
const uint64_t PARALLEL_BYTES = uint64_t(512) << 10;

}  // namespace

// The drawing as stretches of lines, scanned on several threads and taken in
// order on the caller's. A stretch is the lines that begin in its block of
// bytes, so that each thread finds its own from the bytes alone; its lines
// are counted first, and the counts of the stretches before it tell where
// its pairs begin. Scanned without the pairs before it, a stretch leaves in
// its points what those set (the X, the Y, the point's first line), and
// what the taking fills in; one that meets a code line without an integer
// before any with one (a code left in force across the stretches) is
// scanned again in its turn, with what came before it. The threads work at
// most a window of stretches ahead of the taking, so that a drawing read
// from its file is never held whole.
class DrawingScan {
 public:
  DrawingScan(DxfVertexList* list, int threads) : list_(list), threads_(threads) {}
  ~DrawingScan() { stopWorkers(); }

  // The drawing in memory, its text to be overwritten.
  int fromText(std::string* text) {
    text_ = text;
    size_ = text->size();
    return run();
  }

  // The drawing read from an open file, of size bytes by its look-up.
  int fromFile(FileSystem* fs, Handle file, uint64_t size) {
    fs_ = fs;
    file_ = file;
    size_ = size;
    return run();
  }

 private:
  struct Chunk {
    std::string bytes;  // read from the file; empty for a drawing in memory
    char* begin = nullptr;
    char* end = nullptr;
    bool mark = false;    // the text ends in it, at an end-of-file byte
    bool binary = false;  // the first, starting with the binary sentinel
    int readError = 0;
    bool noMemory = false;
    DxfChunkResult result;
    // With a zero range, where each point stands among the drawing's
    // points: the first of its vertex, a repeat, or open (its coordinates
    // came before the stretch), for the taking to find out.
    std::vector<uint8_t> seen;
    bool fastFailed = false;  // a point without a key, or a stretch scanned again
  };
  enum : uint8_t { SEEN_OPEN, SEEN_FIRST, SEEN_REPEAT };

  struct KeyHash {
    size_t operator()(const ExactKey& k) const { return static_cast<size_t>(k.hash); }
  };

  // A point's place in the drawing's order: its stretch, then its place
  // there; 0 in the stretch is the pair split from the stretch before.
  static uint64_t idOf(uint64_t c, size_t i) { return (c << 32) | (static_cast<uint64_t>(i) + 1); }

  int run() {
    block_ = list_->blockBytes_ ? list_->blockBytes_
                                : std::min(MAX_BLOCK, std::max(MIN_BLOCK, size_ / 32 + 1));
    chunks_ = std::max<uint64_t>(1, (size_ + block_ - 1) / block_);
    slots_.resize(static_cast<size_t>(chunks_));
    lineStart_.assign(static_cast<size_t>(chunks_) + 1, -1);
    lineStart_[0] = 0;
    state_.assign(static_cast<size_t>(chunks_), 0);
    if (text_) findStarts();
    options_.entitiesOnly = list_->entitiesOnly_;
    options_.keepPartial = list_->partial_ != nullptr;
    options_.keptPartials = PartialNumbers::MAX_KEPT;
    options_.textLimit = DxfVertexList::MAX_BAD_TEXT;
    // Without -s, a stretch can be scanned without what came before it; the
    // ENTITIES section's bounds are taken in order.
    int threads = threads_;
    if (threads < 0) {
      const unsigned cores = usableCores();
      // Half the processors at most, the other drawing having the rest,
      // and one thread a megabyte: a thread started costs what scanning a
      // few hundred kilobytes does.
      const uint64_t most = std::min<uint64_t>(std::min(8u, cores / 2), size_ >> 20);
      threads =
          cores > 1 && size_ >= PARALLEL_BYTES ? static_cast<int>(std::max<uint64_t>(1, most)) : 0;
    }
    if (options_.entitiesOnly) threads = 0;
    window_ = static_cast<uint64_t>(threads + 2);
    // With a zero range a point is new exactly when no point before it has
    // its coordinates: the threads find that out for their own stretches.
    // Where that cannot be told (a NaN, a stretch scanned again) the taking
    // goes on the plain way from there. -d's dropped points name the vertex
    // they lay near, which the plain way finds.
    fast_ = threads > 0 && list_->tolerance_ == 0.0 && !list_->dropped_;
    inserted_.assign(static_cast<size_t>(chunks_), 0);
    for (int t = 0; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or only the caller's
      }
    }
    const int rc = take();
    stopWorkers();
    return rc;
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void work() {
    for (;;) {
      uint64_t c;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return stop_ || next_ >= chunks_ || next_ < taken_ + window_; });
        if (stop_ || next_ >= chunks_) return;
        c = next_++;
        state_[c] = CLAIMED;
      }
      scan(c, true);
      if (fast_) dedup(c);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        state_[c] = DONE;
      }
      changed_.notify_all();
    }
  }

  // Reads (or finds) stretch c, counts its lines, then, where asked, scans
  // it without the state before it.
  void scan(uint64_t c, bool scanIt) {
    std::unique_ptr<Chunk> chunk;
    int lines = 0;
    try {
      chunk.reset(new Chunk);
      locate(c, chunk.get());
      if (!chunk->readError) lines = countLines(chunk->begin, chunk->end);
    } catch (const std::bad_alloc&) {
      if (!chunk) chunk.reset(new (std::nothrow) Chunk);
      if (chunk) chunk->noMemory = true;
    }
    int64_t first;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return lineStart_[c] >= 0; });
      first = lineStart_[c];
      lineStart_[c + 1] = first + lines;
    }
    changed_.notify_all();
    if (chunk) chunk->result.lines = lines;
    if (scanIt && chunk && !chunk->readError && !chunk->noMemory && !chunk->binary) {
      try {
        DxfState unknown;
        unknown.known = false;
        scanChunk(chunk->begin, chunk->end, static_cast<int>(first) + 1, first % 2 == 1, unknown,
                  options_, &chunk->result);
        chunk->result.lines = lines;
        if (!chunk->result.needsState) std::string().swap(chunk->bytes);
      } catch (const std::bad_alloc&) {
        chunk->noMemory = true;
      }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    slots_[c] = std::move(chunk);
  }

  // Enters the points of stretch c among the drawing's, then, once every
  // stretch before it has, tells for each whether it is the first of its
  // vertex. Always marks the stretch entered, so that none waits for it.
  void dedup(uint64_t c) {
    Chunk* chunk;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      chunk = slots_[c].get();
    }
    const bool usable = chunk && !chunk->readError && !chunk->noMemory && !chunk->binary &&
                        !chunk->result.needsState;
    if (chunk && !usable) chunk->fastFailed = true;
    // The points' keys, listed shard by shard, so that each shard is
    // locked once a stretch.
    std::vector<ExactKey> keys;
    std::vector<uint32_t> order;
    if (usable) {
      try {
        const std::vector<DxfPoint>& points = chunk->result.points;
        chunk->seen.assign(points.size(), SEEN_OPEN);
        keys.resize(points.size());
        std::vector<uint32_t> perShard(FirstSeen::SHARDS + 1, 0);
        for (size_t i = 0; i < points.size(); ++i) {
          if (points[i].open & (DxfPoint::OPEN_X | DxfPoint::OPEN_Y)) continue;
          if (!ExactKey::of(points[i].v, &keys[i])) {
            chunk->fastFailed = true;
            break;
          }
          chunk->seen[i] = SEEN_REPEAT;  // keyed; told below
          ++perShard[FirstSeen::shardOf(keys[i]) + 1];
        }
        if (!chunk->fastFailed) {
          for (size_t s = 1; s <= FirstSeen::SHARDS; ++s) perShard[s] += perShard[s - 1];
          order.resize(perShard[FirstSeen::SHARDS]);
          for (size_t i = 0; i < points.size(); ++i) {
            if (chunk->seen[i] == SEEN_OPEN) continue;
            order[perShard[FirstSeen::shardOf(keys[i])]++] = static_cast<uint32_t>(i);
          }
          firstSeen_.addAll(keys.data(), order.data(), order.size(), c << 32);
        }
      } catch (const std::bad_alloc&) {
        chunk->fastFailed = true;
      }
    }
    bool go;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      inserted_[c] = 1;
      while (insertedUpTo_ < chunks_ && inserted_[insertedUpTo_]) ++insertedUpTo_;
      changed_.notify_all();
      changed_.wait(hold, [&] { return stop_ || insertedUpTo_ >= c; });
      go = !stop_;
    }
    if (!go || !usable || chunk->fastFailed) return;
    try {
      std::vector<uint64_t> firsts(keys.size());
      firstSeen_.firstAll(keys.data(), order.data(), order.size(), firsts.data());
      for (uint32_t i : order) {
        chunk->seen[i] = firsts[i] == idOf(c, i) ? SEEN_FIRST : SEEN_REPEAT;
      }
    } catch (const std::bad_alloc&) {
      chunk->fastFailed = true;
    }
  }

  // The lines that begin in block c: from the first line start in it to
  // the first in the next block, the last block's reaching to the end.
  void locate(uint64_t c, Chunk* chunk) {
    const uint64_t from = c * block_;
    const uint64_t to = from + block_;
    const bool last = c + 1 == chunks_;
    char* base;
    uint64_t have;  // bytes at base, the first being that at from - 1 (c > 0) or from
    const uint64_t origin = c == 0 ? 0 : from - 1;
    if (text_) {
      // Found before any stretch was scanned: a scan overwrites line ends.
      char* text = &(*text_)[0];
      chunk->begin = text + starts_[c];
      chunk->end = text + starts_[c + 1];
      if (c == 0 && text_->size() >= sizeof BINARY_SENTINEL &&
          memcmp(text, BINARY_SENTINEL, sizeof BINARY_SENTINEL) == 0) {
        chunk->binary = true;
      }
      endAtMark(chunk);
      return;
    } else {
      std::string& b = chunk->bytes;
      const uint64_t want = to - origin;
      chunk->readError = readMore(origin, want, &b);
      // The last block runs to the file's end, however far that is now.
      if (last && b.size() == want) {
        for (;;) {
          const size_t before = b.size();
          chunk->readError = readMore(origin + before, uint64_t(1) << 20, &b);
          if (chunk->readError || b.size() < before + (size_t(1) << 20)) break;
        }
      }
      if (chunk->readError) return;
      base = &b[0];
      have = b.size();
    }
    if (c == 0 && have >= sizeof BINARY_SENTINEL &&
        memcmp(base, BINARY_SENTINEL, sizeof BINARY_SENTINEL) == 0) {
      chunk->binary = true;
    }
    // The start: right after the first line end at or after from - 1.
    uint64_t start = 0;
    const uint64_t blockEnd = std::min(have, to - origin);
    if (c > 0) {
      const char* lf = static_cast<const char*>(memchr(base, '\n', static_cast<size_t>(blockEnd)));
      start = lf ? static_cast<uint64_t>(lf - base) + 1 : blockEnd;
    }
    uint64_t end = have;
    if (start >= blockEnd && c > 0) {
      end = start;  // no line begins in this block
    } else if (!last) {
      // The end: right after the first line end at or after to - 1.
      uint64_t at = blockEnd - 1;
      for (;;) {
        const char* lf =
            at < have
                ? static_cast<const char*>(memchr(base + at, '\n', static_cast<size_t>(have - at)))
                : nullptr;
        if (lf) {
          end = static_cast<uint64_t>(lf - base) + 1;
          break;
        }
        // The line runs on into the next blocks: read on to its end.
        std::string& b = chunk->bytes;
        const size_t before = b.size();
        chunk->readError = readMore(origin + before, std::max<size_t>(before, 1 << 16), &b);
        if (chunk->readError) return;
        base = &b[0];
        have = b.size();
        if (have == before) {
          end = have;
          break;
        }
        at = before;
      }
    }
    if (start > end) start = end;
    chunk->begin = base + start;
    chunk->end = base + end;
    endAtMark(chunk);
  }

  // A text-mode stream stops at the end-of-file marker. The last line of a
  // stretch without a line end is ended at *end: the string's own
  // terminator, the marker, or a byte read past the stretch.
  static void endAtMark(Chunk* chunk) {
    const size_t n = static_cast<size_t>(chunk->end - chunk->begin);
    if (char* mark = static_cast<char*>(memchr(chunk->begin, '\x1a', n))) {
      chunk->end = mark;
      chunk->mark = true;
    }
  }

  // For a drawing in memory, where each stretch begins: at the first line
  // start in its block, or where the next begins.
  void findStarts() {
    const char* text = text_->data();
    const uint64_t size = text_->size();
    starts_.assign(static_cast<size_t>(chunks_) + 1, size);
    starts_[0] = 0;
    // From the last block back, so that a block without a line start takes
    // the next one's and each byte is looked at once.
    for (uint64_t c = chunks_ - 1; c >= 1; --c) {
      const uint64_t from = std::min(c * block_, size);
      const uint64_t to = std::min(from + block_, size);
      const void* lf = memchr(text + from - 1, '\n', static_cast<size_t>(to - from + 1));
      starts_[c] =
          lf ? static_cast<uint64_t>(static_cast<const char*>(lf) - text) + 1 : starts_[c + 1];
    }
  }

  // Appends up to size bytes read at offset; stops early only at the end.
  int readMore(uint64_t offset, uint64_t size, std::string* into) {
    const size_t at = into->size();
    into->resize(at + static_cast<size_t>(size));
    size_t done = 0;
    while (done < size) {
      size_t got = 0;
      const int e = fs_->readAt(file_, offset + done, &(*into)[at + done],
                                static_cast<size_t>(size - done), &got);
      if (e == EINTR) continue;
      if (e != 0) return e;
      if (got == 0) break;
      done += got;
    }
    into->resize(at + done);
    return 0;
  }

  // Takes the stretches in order, scanning on the caller's thread those
  // that no other has taken up.
  int take() {
    DxfVertexList& l = *list_;
    DxfState st;
    bool pendingTail = false;
    std::string tail;
    int tailLine = 0;
    for (uint64_t c = 0; c < chunks_; ++c) {
      bool mine = false;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        if (state_[c] == FREE && next_ == c) {
          ++next_;
          state_[c] = CLAIMED;
          mine = true;
        }
      }
      if (mine) {
        scan(c, false);
      } else {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return state_[c] == DONE; });
      }
      std::unique_ptr<Chunk> chunk;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        chunk = std::move(slots_[c]);
        taken_ = c + 1;
      }
      changed_.notify_all();
      if (!chunk || chunk->noMemory) return l.count_ = DxfVertexList::DXF_NO_MEMORY;
      if (chunk->readError) {
        l.systemError_ = chunk->readError;
        return DxfVertexList::DXF_CANNOT_OPEN;
      }
      if (chunk->binary) return l.count_ = DxfVertexList::DXF_BINARY;
      DxfChunkResult& r = chunk->result;
      const bool inPair = lineStart_[c] % 2 == 1;
      // A pair split between two stretches comes before the second's own.
      if (pendingTail && inPair && r.lines > 0) {
        const std::string head = mine ? firstLine(chunk->begin, chunk->end) : r.head;
        std::string pair = tail + "\r\n" + head + "\r\n";
        DxfChunkResult split;
        scanChunk(&pair[0], &pair[0] + pair.size(), tailLine, false, st, options_, &split);
        if (!merge(split, &st, nullptr, c)) return l.count_;
        pendingTail = false;
      }
      if (mine || r.needsState) {
        const int lines = r.lines;
        r = DxfChunkResult();
        scanChunk(chunk->begin, chunk->end, static_cast<int>(lineStart_[c]) + 1, inPair, st,
                  options_, &r);
        r.lines = lines;
        std::string().swap(chunk->bytes);
        if (!mine) chunk->fastFailed = true;
      }
      if (fast_ && mine) {
        // Back in its slot for its turn at the stretches' entries.
        Chunk* held = chunk.get();
        {
          std::lock_guard<std::mutex> hold(mutex_);
          slots_[c] = std::move(chunk);
        }
        dedup(c);
        std::lock_guard<std::mutex> hold(mutex_);
        chunk = std::move(slots_[c]);
        (void)held;
      }
      if (fast_ && !slow_ && chunk->fastFailed) goSlow();
      if (!merge(r, &st, chunk.get(), c)) return l.count_;
      if (r.hasTail) {
        pendingTail = true;
        tail = std::move(r.tail);
        tailLine = static_cast<int>(lineStart_[c] + r.lines);
      }
      if (chunk->mark) break;
    }
    return l.count_;
  }

  // The first line of [begin, end), as ChunkLines would give it.
  static std::string firstLine(const char* begin, const char* end) {
    const char* lf =
        static_cast<const char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
    const char* stop = lf ? lf : end;
    if (lf && stop > begin && stop[-1] == '\r') --stop;
    return std::string(begin, stop);
  }

  // Takes a stretch's points, partial numbers and failure, and what it
  // leaves in force. Returns false when the read ends there.
  bool merge(const DxfChunkResult& r, DxfState* st, const Chunk* chunk, uint64_t c) {
    DxfVertexList& l = *list_;
    size_t partial = 0;
    size_t kept = 0;
    auto notePartials = [&](size_t upTo) {
      for (; partial < r.partialAt.size() && r.partialAt[partial] <= upTo; ++partial) {
        ++l.partial_->total;
        if (kept < r.partials.size() && l.partial_->first.size() < PartialNumbers::MAX_KEPT) {
          const DxfPartial& p = r.partials[kept];
          l.partial_->first.push_back(PartialNumber{p.line, p.code, p.text, p.used});
        }
        ++kept;
      }
    };
    for (size_t i = 0; i < r.points.size(); ++i) {
      if (l.partial_) notePartials(i);
      const DxfPoint& p = r.points[i];
      Vertex3 v = p.v;
      if (p.open & DxfPoint::OPEN_X) v.x = st->x;
      if (p.open & DxfPoint::OPEN_Y) v.y = st->y;
      int line = p.line;
      if ((p.open & DxfPoint::OPEN_BEGAN) && st->began != 0) line = st->began;
      if (!(fast_ && !slow_ ? takeFast(v, line, chunk ? chunk->seen[i] : uint8_t(SEEN_OPEN),
                                       chunk ? idOf(c, i) : c << 32)
                            : l.takePoint(v, line))) {
        return false;
      }
    }
    if (l.partial_) notePartials(r.points.size());
    if (r.bad) {
      l.failureLine_ = r.badLine;
      l.badCode_ = r.badCode;
      l.badText_ = r.badText;
      l.count_ = DxfVertexList::DXF_BAD_VALUE;
      return false;
    }
    if (r.codeSet) st->code = r.code;
    if (r.xSet) st->x = r.x;
    if (r.ySet) st->y = r.y;
    if (r.zSeen || st->began == 0) st->began = r.began;
    st->inEntities = r.inEntities;
    st->sectionOpened = r.sectionOpened;
    return true;
  }

  // A point in the way of a zero range, what the stretches' threads found
  // for it taken or found out here: an open point (its coordinates came
  // before its stretch, so it was not entered) is a repeat where a point
  // before it has its vertex; else it is the first, and a point after it
  // that its thread took for the first is not. Returns false when the list
  // is then full.
  bool takeFast(const Vertex3& v, int line, uint8_t seen, uint64_t id) {
    DxfVertexList& l = *list_;
    if (seen == SEEN_REPEAT) return l.takeKnown(v, line, false);
    ExactKey k{};
    if (!ExactKey::of(v, &k)) {
      goSlow();
      return l.takePoint(v, line);
    }
    bool isNew = late_.empty() || late_.count(k) == 0;
    if (isNew && seen == SEEN_OPEN) {
      const uint64_t first = firstSeen_.first(k);
      isNew = first == FirstSeen::NONE || first > id;
      if (isNew) late_.insert(k);
    }
    return l.takeKnown(v, line, isNew);
  }

  void goSlow() {
    slow_ = true;
    list_->rebuildGrid();
  }

  enum : uint8_t { FREE, CLAIMED, DONE };

  DxfVertexList* list_;
  int threads_;
  std::string* text_ = nullptr;
  FileSystem* fs_ = nullptr;
  Handle file_ = NO_HANDLE;
  uint64_t size_ = 0;
  uint64_t block_ = MAX_BLOCK;
  uint64_t chunks_ = 0;
  DxfScanOptions options_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Chunk>> slots_;
  std::vector<int64_t> lineStart_;  // by stretch: its first line, from 0; -1 until counted
  std::vector<uint8_t> state_;
  std::vector<uint64_t> starts_;  // a drawing in memory: where each stretch begins
  uint64_t next_ = 0;             // the next stretch to be taken up
  uint64_t taken_ = 0;            // stretches taken in order
  uint64_t window_ = 2;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  bool fast_ = false;  // a zero range, taken by the stretches' threads
  bool slow_ = false;  // from here on the plain way
  FirstSeen firstSeen_;
  std::vector<uint8_t> inserted_;               // by stretch: its points entered
  uint64_t insertedUpTo_ = 0;                   // stretches entered, from the first on
  std::unordered_set<ExactKey, KeyHash> late_;  // open points found to be the first
};

DxfVertexList::DxfVertexList(const std::string& baseName, double tolerance, bool entitiesOnly,
                             bool anySize)
    : count_(0),
      fileName_(baseName + ".dxf"),
      tolerance_(tolerance),
      entitiesOnly_(entitiesOnly),
      anySize_(anySize),
      grid_(std::isnan(tolerance) ? 0.0 : tolerance) {
  if (tolerance == 0.0) exact_.reset(new std::unordered_map<ExactKey, int, ExactKeyHash>());
  if (!anySize_) {
    vertices_.reserve(MAX_ENTRIES);
    lines_.reserve(MAX_ENTRIES);
    points_.reserve(MAX_ENTRIES);
  }
}

int DxfVertexList::read(FileSystem* fs) {
  FileSystem* real = orReal(fs);
  Handle file = NO_HANDLE;
  int e = real->open(fileName_, &file);
  FileInfo info;
  if (e == 0) e = real->statOpen(file, &info);
  if (e == 0 && info.kind != FileInfo::REGULAR) {
    e = info.kind == FileInfo::FOLDER ? EISDIR : IO_NOT_REGULAR;
  }
  if (e != 0) {
    if (file != NO_HANDLE) real->close(file);
    systemError_ = e;
    return DXF_CANNOT_OPEN;
  }
  int rc;
  try {
    DrawingScan scan(this, fs ? 0 : threads_);
    rc = scan.fromFile(real, file, info.size);
  } catch (const std::bad_alloc&) {
    rc = count_ = DXF_NO_MEMORY;
  }
  real->close(file);
  return rc;
}

int DxfVertexList::parse(const char* data, size_t size) {
  return parseText(std::string(data, size));
}

int DxfVertexList::parseText(std::string text) {
  try {
    DrawingScan scan(this, threads_);
    return scan.fromText(&text);
  } catch (const std::bad_alloc&) {
    return count_ = DXF_NO_MEMORY;
  }
}

bool DxfVertexList::takePoint(const Vertex3& v, int line) {
  ExactKey key{};
  if (exact_ && !ExactKey::of(v, &key)) {
    exact_.reset();
    rebuildGrid();
  }
  int near;
  if (exact_) {
    const auto it = exact_->find(key);
    near = it == exact_->end() ? -1 : it->second;
  } else {
    near = nearVertex(v);
  }
  const int point = pointsSeen_++;
  if (near >= 0) {
    if (dropped_) dropped_->push_back(DroppedPoint{v, point, line, near});
    return true;
  }
  vertices_.push_back(v);
  lines_.push_back(line);
  points_.push_back(point);
  if (exact_) {
    exact_->emplace(key, count_);
    gridStale_ = true;
  } else {
    grid_.add(v, count_);
  }
  ++count_;
  if (!anySize_ && count_ == MAX_ENTRIES) {
    failureLine_ = line;
    count_ = DXF_FULL;
    return false;
  }
  return true;
}

bool DxfVertexList::takeKnown(const Vertex3& v, int line, bool isNew) {
  exact_.reset();
  const int point = pointsSeen_++;
  if (!isNew) return true;
  vertices_.push_back(v);
  lines_.push_back(line);
  points_.push_back(point);
  gridStale_ = true;
  ++count_;
  if (!anySize_ && count_ == MAX_ENTRIES) {
    failureLine_ = line;
    count_ = DXF_FULL;
    return false;
  }
  return true;
}

void DxfVertexList::rebuildGrid() {
  if (!gridStale_) return;
  grid_ = VertexGrid(std::isnan(tolerance_) ? 0.0 : tolerance_);
  for (int k = 0; k < count_; ++k) grid_.add(vertices_[static_cast<size_t>(k)], k);
  gridStale_ = false;
}

bool DxfVertexList::within(const Vertex3& held, const Vertex3& v) const {
  // Written as "none is greater" so that a difference equal to the
  // tolerance counts as within it, and NaN as the plain comparison takes it.
  return !(std::fabs(held.x - v.x) > tolerance_) && !(std::fabs(held.y - v.y) > tolerance_) &&
         !(std::fabs(held.z - v.z) > tolerance_);
}

bool DxfVertexList::isNewVertex(double x, double y, double z) const {
  return nearVertex(Vertex3{x, y, z}) < 0;
}

int DxfVertexList::nearVertex(const Vertex3& v) const {
  ExactKey key{};
  if (exact_ && ExactKey::of(v, &key)) {
    const auto it = exact_->find(key);
    return it == exact_->end() ? -1 : it->second;
  }
  // With a NaN tolerance every vertex is within it: the grid cannot say so.
  // After a read that held vertices without it, a plain scan does.
  if (!std::isnan(tolerance_) && !gridStale_) {
    int near = -1;
    auto visit = [&](int k) {
      if (!within(vertices_[static_cast<size_t>(k)], v)) return false;
      near = k;
      return true;
    };
    if (grid_.visitNear(v, visit)) return near;
  }
  for (int k = 0; k < count_; ++k) {
    if (within(vertices_[static_cast<size_t>(k)], v)) return k;
  }
  return -1;
}

void DxfVertexList::printList(FILE* out) const {
  fprintf(out, "\n=== DXF file : %s ===\n", fileName_.c_str());
  Listing listing(out);
  for (int k = 0; k < count_; ++k) {
    const Vertex3& v = vertices_[static_cast<size_t>(k)];
    listing.number(k);
    listing.text(" : ");
    listing.coordinates(v.x, v.y, v.z);
    listing.endLine();
  }
}
