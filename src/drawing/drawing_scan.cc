#include "drawing/drawing_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "drawing/dxf_vertex_list.h"
#include "drawing/point_taking.h"
#include "platform/usable_cores.h"

namespace {

// A drawing this large is worth scanning on several threads. Below it the
// run's other threads (the other drawing, the table, the images read
// ahead) keep the processors busy: a 1.2 MB drawing of 4095 vertices
// scanned on two threads made a whole writing run 5 % slower.
const uint64_t PARALLEL_BYTES = uint64_t(8) << 20;

}  // namespace

int DrawingScan::fromText(std::string* text) {
  stretches_.reset(new DrawingStretches(text, list_->blockBytes_));
  return run();
}

int DrawingScan::fromFile(FileSystem* fs, Handle file, uint64_t size) {
  stretches_.reset(new DrawingStretches(fs, file, size, list_->blockBytes_));
  return run();
}

int DrawingScan::run() {
  const uint64_t size = stretches_->size();
  chunks_ = stretches_->count();
  slots_.resize(static_cast<size_t>(chunks_));
  lineStart_.assign(static_cast<size_t>(chunks_) + 1, -1);
  lineStart_[0] = 0;
  state_.assign(static_cast<size_t>(chunks_), 0);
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
    const uint64_t most = std::min<uint64_t>(std::min(8u, cores / 2), size >> 20);
    threads =
        cores > 1 && size >= PARALLEL_BYTES ? static_cast<int>(std::max<uint64_t>(1, most)) : 0;
  }
  if (options_.entitiesOnly) threads = 0;
  window_ = static_cast<uint64_t>(threads + 2);
  // With a zero range a point is new exactly when no point before it has
  // its coordinates: the threads find that out for their own stretches.
  // Where that cannot be told (a NaN, a stretch scanned again) the taking
  // goes on the plain way from there. -d's dropped points name the vertex
  // they lay near, which the plain way finds.
  if (threads > 0 && list_->tolerance_ == 0.0 && !list_->dropped_) {
    dedup_.reset(new ZeroRangeDedup(chunks_));
  }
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

void DrawingScan::stopWorkers() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (dedup_) dedup_->stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void DrawingScan::work() {
  for (;;) {
    uint64_t c;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return stop_ || next_ >= chunks_ || next_ < taken_ + window_; });
      if (stop_ || next_ >= chunks_) return;
      c = next_++;
      state_[c] = CLAIMED;
    }
    Stretch* stretch = scan(c, true);
    if (dedup_) dedup_->enter(c, stretch);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      state_[c] = DONE;
    }
    changed_.notify_all();
  }
}

// Reads (or finds) stretch c, counts its lines, then, where asked, scans
// it without the state before it. Leaves it in its slot, and returns it.
Stretch* DrawingScan::scan(uint64_t c, bool scanIt) {
  std::unique_ptr<Stretch> chunk;
  int lines = 0;
  try {
    chunk = newStretch();
    stretches_->locate(c, chunk.get());
    if (!chunk->readError) lines = countLines(chunk->begin, chunk->end);
  } catch (const std::bad_alloc&) {
    if (!chunk) chunk.reset(new (std::nothrow) Stretch);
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
      if (!chunk->result.needsState) spareBytes(&chunk->bytes);
    } catch (const std::bad_alloc&) {
      chunk->noMemory = true;
    }
  }
  Stretch* held = chunk.get();
  std::lock_guard<std::mutex> hold(mutex_);
  slots_[c] = std::move(chunk);
  return held;
}

// Takes the stretches in order, scanning on the caller's thread those
// that no other has taken up.
int DrawingScan::take() {
  DxfVertexList& l = *list_;
  PointTaking taking(list_, dedup_.get());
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
    std::unique_ptr<Stretch> chunk;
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
      scanChunk(&pair[0], &pair[0] + pair.size(), tailLine, false, taking.state(), options_,
                &split);
      if (!taking.take(split, nullptr, c)) return l.count_;
      pendingTail = false;
    }
    if (mine || r.needsState) {
      const int lines = r.lines;
      std::vector<DxfPoint> room;
      room.swap(r.points);
      r = DxfChunkResult();
      room.clear();
      r.points.swap(room);
      scanChunk(chunk->begin, chunk->end, static_cast<int>(lineStart_[c]) + 1, inPair,
                taking.state(), options_, &r);
      r.lines = lines;
      spareBytes(&chunk->bytes);
      if (!mine) chunk->fastFailed = true;
    }
    // Its turn at the stretches' entries, as the threads' own have.
    if (dedup_ && mine) dedup_->enter(c, chunk.get());
    if (taking.usesVerdicts() && chunk->fastFailed) taking.goSlow();
    if (!taking.take(r, chunk.get(), c)) return l.count_;
    if (r.hasTail) {
      pendingTail = true;
      tail = std::move(r.tail);
      tailLine = static_cast<int>(lineStart_[c] + r.lines);
    }
    if (chunk->mark) break;
    recycle(std::move(chunk));
  }
  return l.count_;
}

// A stretch to read into, with the room of one taken before where there
// is one.
std::unique_ptr<Stretch> DrawingScan::newStretch() {
  std::unique_ptr<Stretch> s;
  std::string bytes;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!spareBytes_.empty()) {
      bytes.swap(spareBytes_.back());
      spareBytes_.pop_back();
    }
  }
  if (!s) s.reset(new Stretch);
  s->bytes.swap(bytes);
  return s;
}

// Keeps the bytes of a stretch scanned for the next one, emptied.
void DrawingScan::spareBytes(std::string* bytes) {
  std::string kept;
  kept.swap(*bytes);
  kept.clear();
  // A string's own room (or a stretch's that was never read) is no help.
  if (kept.capacity() < (size_t(64) << 10)) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (spareBytes_.size() > window_) return;
  try {
    spareBytes_.push_back(std::move(kept));
  } catch (const std::bad_alloc&) {
    // Only a help: the bytes go.
  }
}

// Keeps the room of a stretch taken for the next one, as a stretch new but
// for it.
void DrawingScan::recycle(std::unique_ptr<Stretch> s) {
  if (!s) return;
  spareBytes(&s->bytes);
  try {
    std::unique_ptr<Stretch> kept(new Stretch);
    kept->result.points.swap(s->result.points);
    kept->result.points.clear();
    kept->seen.swap(s->seen);
    kept->seen.clear();
    s.reset();
    std::lock_guard<std::mutex> hold(mutex_);
    if (spare_.size() <= window_) spare_.push_back(std::move(kept));
  } catch (const std::bad_alloc&) {
    // Only a help: the room goes.
  }
}

// The first line of [begin, end), as ChunkLines would give it.
std::string DrawingScan::firstLine(const char* begin, const char* end) {
  const char* lf = static_cast<const char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
  const char* stop = lf ? lf : end;
  if (lf && stop > begin && stop[-1] == '\r') --stop;
  return std::string(begin, stop);
}
