// The first appearance of each exact vertex among the points of a drawing,
// taken by several threads at once: what de-duplication with a zero range
// needs, since each vertex is then within the range of itself alone.
#ifndef VXMEND_DRAWING_FIRST_SEEN_H_
#define VXMEND_DRAWING_FIRST_SEEN_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "vxmend.h"

// A vertex as a key: its coordinates with -0 made 0, which the range takes
// for the same. A NaN coordinate lies within the range of every vertex, so
// such a point has no key.
struct ExactKey {
  uint64_t bits[3];
  uint64_t hash;

  static bool of(const Vertex3& v, ExactKey* k) {
    const double c[3] = {v.x, v.y, v.z};
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(c[a])) return false;
      const double d = c[a] == 0.0 ? 0.0 : c[a];
      memcpy(&k->bits[a], &d, sizeof d);
    }
    k->rehash();
    return true;
  }
  void rehash() {
    uint64_t h = bits[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits[1]) * 0xC2B2AE3D27D4EB4Full;
    h = (h ^ (h >> 31) ^ bits[2]) * 0x165667B19E3779F9ull;
    hash = h ^ (h >> 32);
  }
  bool operator==(const ExactKey& o) const {
    return bits[0] == o.bits[0] && bits[1] == o.bits[1] && bits[2] == o.bits[2];
  }
};

struct ExactKeyHash {
  size_t operator()(const ExactKey& k) const { return static_cast<size_t>(k.hash); }
};

// For each key, the smallest id given with it. Ids are the points' places
// in the drawing's order, so that the smallest is the first appearance.
// Split into shards, each behind its own lock, so that threads seldom wait.
class FirstSeen {
 public:
  static constexpr uint64_t NONE = ~uint64_t(0);
  static constexpr size_t SHARDS = 1024;

  FirstSeen() : shards_(SHARDS) {}

  static size_t shardOf(const ExactKey& k) { return static_cast<size_t>(k.hash & (SHARDS - 1)); }

  void add(const ExactKey& k, uint64_t id) {
    Shard& s = shards_[shardOf(k)];
    std::lock_guard<std::mutex> hold(s.mutex);
    (void)addLocked(&s, k, id);
  }

  // The smallest id given with k, or NONE.
  uint64_t first(const ExactKey& k) {
    Shard& s = shards_[shardOf(k)];
    std::lock_guard<std::mutex> hold(s.mutex);
    return firstLocked(s, k);
  }

  // The same for many keys at once, each shard locked once: keys[order[i]]
  // for i below n, order listing them shard by shard; key j's id is
  // idBase + j + 1. addAll sets repeat[j] where a smaller id was given
  // with key j before it: that point is known to come after the first.
  // firstAll gives key j's first in firsts[j].
  void addAll(const ExactKey* keys, const uint32_t* order, size_t n, uint64_t idBase,
              uint8_t* repeat) {
    forEachInShard(keys, order, n, [&](Shard* s, uint32_t j) {
      repeat[j] = addLocked(s, keys[j], idBase + j + 1) ? 1 : 0;
    });
  }
  void firstAll(const ExactKey* keys, const uint32_t* order, size_t n, uint64_t* firsts) {
    forEachInShard(keys, order, n,
                   [&](Shard* s, uint32_t j) { firsts[j] = firstLocked(*s, keys[j]); });
  }

 private:
  // The key's hash is not kept: it is made again when a shard grows.
  struct Entry {
    uint64_t bits[3];
    uint64_t first = NONE;
  };
  struct Shard {
    std::mutex mutex;
    std::vector<Entry> slots;  // a power of two of them, at most half used
    size_t used = 0;
  };

  // Calls each(shard, j) for j = order[i], i below n, each shard locked
  // once. The slots of the keys a few places on are fetched ahead: a
  // drawing's shards are far larger than the processor's caches, and its
  // points land on them at random.
  template <typename Each>
  void forEachInShard(const ExactKey* keys, const uint32_t* order, size_t n, Each each) {
    const size_t AHEAD = 8;
    for (size_t i = 0; i < n;) {
      const size_t shard = shardOf(keys[order[i]]);
      Shard& s = shards_[shard];
      std::lock_guard<std::mutex> hold(s.mutex);
      for (; i < n && shardOf(keys[order[i]]) == shard; ++i) {
        if (i + AHEAD < n && !s.slots.empty()) {
          const size_t mask = s.slots.size() - 1;
          fetchAhead(&s.slots[static_cast<size_t>(keys[order[i + AHEAD]].hash >> 10) & mask]);
        }
        each(&s, order[i]);
      }
    }
  }

  static void fetchAhead(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
  }

  // Returns true where a smaller id was given with k before.
  static bool addLocked(Shard* s, const ExactKey& k, uint64_t id) {
    if (2 * (s->used + 1) > s->slots.size()) grow(s);
    Entry& e = s->slots[slotOf(*s, k)];
    if (e.first == NONE) {
      memcpy(e.bits, k.bits, sizeof e.bits);
      e.first = id;
      ++s->used;
    } else if (id < e.first) {
      e.first = id;
    } else {
      return e.first < id;
    }
    return false;
  }

  static uint64_t firstLocked(const Shard& s, const ExactKey& k) {
    return s.used == 0 ? NONE : s.slots[slotOf(s, k)].first;
  }

  static size_t slotOf(const Shard& s, const ExactKey& k) {
    const size_t mask = s.slots.size() - 1;
    for (size_t i = static_cast<size_t>(k.hash >> 10) & mask;; i = (i + 1) & mask) {
      const Entry& e = s.slots[i];
      if (e.first == NONE ||
          (e.bits[0] == k.bits[0] && e.bits[1] == k.bits[1] && e.bits[2] == k.bits[2])) {
        return i;
      }
    }
  }

  static void grow(Shard* s) {
    std::vector<Entry> old(std::max<size_t>(16, 2 * s->slots.size()));
    old.swap(s->slots);
    for (const Entry& e : old) {
      if (e.first == NONE) continue;
      ExactKey k;
      memcpy(k.bits, e.bits, sizeof k.bits);
      k.rehash();
      s->slots[slotOf(*s, k)] = e;
    }
  }

  std::vector<Shard> shards_;
};

#endif  // VXMEND_DRAWING_FIRST_SEEN_H_
