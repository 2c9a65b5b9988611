#include "drawing/zero_range_dedup.h"

#include <new>

void ZeroRangeDedup::enter(uint64_t c, Stretch* chunk) {
  const bool usable =
      chunk && !chunk->readError && !chunk->noMemory && !chunk->binary && !chunk->result.needsState;
  if (chunk && !usable) chunk->fastFailed = true;
  // The points' keys, listed shard by shard, so that each shard is
  // locked once a stretch.
  std::vector<ExactKey> keys;
  std::vector<uint32_t> order;
  std::vector<uint8_t> repeat;
  if (usable) {
    try {
      const std::vector<DxfPoint>& points = chunk->result.points;
      chunk->seen.assign(points.size(), Stretch::SEEN_OPEN);
      keys.resize(points.size());
      std::vector<uint32_t> perShard(FirstSeen::SHARDS + 1, 0);
      for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].open & (DxfPoint::OPEN_X | DxfPoint::OPEN_Y)) continue;
        if (!ExactKey::of(points[i].v, &keys[i])) {
          chunk->fastFailed = true;
          break;
        }
        chunk->seen[i] = Stretch::SEEN_REPEAT;  // keyed; told below
        ++perShard[FirstSeen::shardOf(keys[i]) + 1];
      }
      if (!chunk->fastFailed) {
        for (size_t s = 1; s <= FirstSeen::SHARDS; ++s) perShard[s] += perShard[s - 1];
        order.resize(perShard[FirstSeen::SHARDS]);
        for (size_t i = 0; i < points.size(); ++i) {
          if (chunk->seen[i] == Stretch::SEEN_OPEN) continue;
          order[perShard[FirstSeen::shardOf(keys[i])]++] = static_cast<uint32_t>(i);
        }
        repeat.resize(points.size());
        firstSeen_.addAll(keys.data(), order.data(), order.size(), c << 32, repeat.data());
        // Only those that were the first so far are looked at again.
        size_t open = 0;
        for (uint32_t i : order) {
          if (!repeat[i]) order[open++] = i;
        }
        order.resize(open);
      }
    } catch (const std::bad_alloc&) {
      chunk->fastFailed = true;
    }
  }
  bool go;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    entered_[c] = 1;
    while (enteredUpTo_ < entered_.size() && entered_[enteredUpTo_]) ++enteredUpTo_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return stop_ || enteredUpTo_ >= c; });
    go = !stop_;
  }
  if (!go || !usable || chunk->fastFailed) return;
  try {
    std::vector<uint64_t> firsts(keys.size());
    firstSeen_.firstAll(keys.data(), order.data(), order.size(), firsts.data());
    for (uint32_t i : order) {
      chunk->seen[i] = firsts[i] == idOf(c, i) ? Stretch::SEEN_FIRST : Stretch::SEEN_REPEAT;
    }
  } catch (const std::bad_alloc&) {
    chunk->fastFailed = true;
  }
}

void ZeroRangeDedup::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

// An open point (its coordinates came before its stretch, so it was not
// entered) is a repeat where a point before it has its vertex; else it is
// the first, and a point after it that its thread took for the first is not.
ZeroRangeDedup::Verdict ZeroRangeDedup::isNew(const Vertex3& v, uint8_t seen, uint64_t id) {
  if (seen == Stretch::SEEN_REPEAT) return REPEAT;
  ExactKey k{};
  if (!ExactKey::of(v, &k)) return NO_KEY;
  bool isNew = late_.empty() || late_.count(k) == 0;
  if (isNew && seen == Stretch::SEEN_OPEN) {
    const uint64_t first = firstSeen_.first(k);
    isNew = first == FirstSeen::NONE || first > id;
    if (isNew) late_.insert(k);
  }
  return isNew ? NEW : REPEAT;
}
