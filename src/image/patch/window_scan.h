// The image's windows of twelve bytes in stretches, one per counting
// thread, and the scan that finds the windows holding some of the patterns.
#ifndef VXMEND_IMAGE_PATCH_WINDOW_SCAN_H_
#define VXMEND_IMAGE_PATCH_WINDOW_SCAN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "image/patch/patch.h"
#include "image/patch/pattern_set.h"
#include "platform/spread_thread.h"

// Where each stretch of windows begins, ascending from 0, then the number
// of windows: one stretch per thread of the counting pass, each a multiple
// of four bytes long. A census is of use to a patch with the same layout.
struct StretchLayout {
  std::vector<uint64_t> starts;

  // The stretches of an image of `size` bytes: a thread for each
  // bytesPerThread at most, and for four windows at least.
  static StretchLayout of(uint64_t size, const PatchOptions& options);
  size_t count() const { return starts.size() - 1; }
  bool operator==(const StretchLayout& other) const { return starts == other.starts; }
  bool operator!=(const StretchLayout& other) const { return starts != other.starts; }
};

// A run of windows from first to lastStart that holds pattern id turned by
// its period, one window after the other.
// In 16 bytes: a census of a million patterns keeps millions of them. A
// run whose windows do not fit its span is not kept (see countRange).
struct WindowRun {
  uint64_t first;
  uint32_t id;
  uint32_t span;  // lastStart - first

  static bool fits(size_t id, uint64_t first, uint64_t lastStart) {
    return id <= UINT32_MAX && lastStart - first <= UINT32_MAX;
  }
  uint64_t lastStart() const { return first + span; }
};

// Runs work(part) for every stretch, each on a thread of its own.
template <typename Work>
void sideBySide(size_t parts, Work&& work) {
  std::vector<SpreadThread> threads;
  std::vector<size_t> here = {0};  // the parts no thread could be started for
  for (size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back([&work, part] { work(part); });
    } catch (const std::exception&) {
      here.push_back(part);
    }
  }
  for (size_t part : here) work(part);
  for (SpreadThread& t : threads) t.join();
}

// The look at an image for the patterns considered, which only reads the
// image: stretches of it can be scanned side by side.
class WindowScan {
 public:
  WindowScan(const uint8_t* data, uint64_t size, const PatternSet& set);

  // The patterns the next scans look for, by id; buildFilters() once they
  // are set.
  void considerAll() { std::fill(consider_.begin(), consider_.end(), 1); }
  void considerNone() { std::fill(consider_.begin(), consider_.end(), 0); }
  void consider(size_t id) { consider_[id] = 1; }
  bool considered(size_t id) const { return consider_[id] != 0; }
  bool considersAll() const {
    return std::find(consider_.begin(), consider_.end(), 0) == consider_.end();
  }
  void buildFilters();

  // Calls take(id, p, lastStart), in ascending order of p, for every stretch
  // of windows from p to lastStart that starts in [from, to) and repeats a
  // pattern considered turned by its period, so that each window from
  // `from` to `to` - 1 holding such a pattern is in exactly one stretch.
  // `from` is a multiple of four.
  //
  // Every window of twelve bytes holds, at its offset k from 0 to 3, the
  // eight bytes that start at a multiple of four: so a pass looks at a
  // quarter of the positions, and the filter knows each pattern's eight
  // bytes at all four offsets. An occurrence at p is seen from exactly one q.
  // Where the image repeats a pattern's period (a run of zeros under a
  // vertex at the origin, a record repeated end to end), the whole run is
  // taken at once.
  template <typename Take>
  void scanRange(uint64_t from, uint64_t to, Take&& take) const {
    // A run is followed no further than the stretch's last window needs.
    const uint64_t limit = std::min(size_, to - 1 + PATTERN_SIZE);
    uint64_t resume = from;  // positions before it were taken with a run
    const uint64_t stop =
        std::min(size_ >= 8 ? size_ - 7 : 0, to + 3);  // q + 8 <= size_, q < to + 3
    // Held here, where take() cannot be thought to change them.
    const uint8_t* const data = data_;
    const PatternSet& set = set_;
    const char* const consider = consider_.data();
    const uint64_t* const offsetFilter = offsetFilter_.data();
    for (uint64_t q = nextPassing(from, stop); q < stop; q = nextPassing(q + 4, stop)) {
      const uint64_t bytes8 = load64(data + q);
      // Ascending, so that the lists stay sorted.
      for (uint64_t k = 4; k-- > 0;) {
        if (q < k || q - k >= to || q - k < resume) continue;
        const uint64_t h = offsetHash(bytes8, k);
        if (!((offsetFilter[h >> 6] >> (h & 63)) & 1)) continue;
        uint64_t p = q - k;
        int found = set.find(data + p);
        if (found < 0 || !consider[static_cast<size_t>(found)]) continue;
        size_t id = static_cast<size_t>(found);
        uint64_t end = runEnd(p, set.period(id), limit);
        take(id, p, end - PATTERN_SIZE);
        resume = end - (PATTERN_SIZE - 1);
      }
      // Every position from which a later q is skipped lies before resume.
      if (resume > q + 4) q = ((resume + 3) & ~uint64_t(3)) - 4;
    }
  }

  // The window at p + r, for every r up to lastStart, holds the pattern id
  // turned by r modulo its period: calls f(t, first, n) for each turn t
  // that is a pattern considered, first being its first window and n their
  // number. A turn is looked up in the image, where the run holds it: a
  // table of every pattern's twelve turns would take more memory than the
  // patterns, for the few runs an image has.
  template <typename F>
  void forEachTurn(size_t id, uint64_t p, uint64_t lastStart, F&& f) const {
    // Mostly a single window, the pattern itself: its turns' table, the
    // largest, is not read.
    if (p == lastStart) {
      if (consider_[id]) f(id, p, 1);
      return;
    }
    const uint64_t d = static_cast<uint64_t>(set_.period(id));
    for (uint64_t r = 0; r < d && p + r <= lastStart; ++r) {
      const int turned = r == 0 ? static_cast<int>(id) : set_.find(data_ + p + r);
      if (turned < 0 || !consider_[static_cast<size_t>(turned)]) continue;
      const uint64_t span = lastStart - p - r;
      f(static_cast<size_t>(turned), p + r, span < d ? 1 : span / d + 1);  // mostly no division
    }
  }

  // Adds the windows from `from` to `to` - 1 that hold a pattern considered
  // to counts (by id), and keeps the runs it took in *taken while they fit
  // its capacity and a WindowRun (*whole false once one did not).
  // Allocates nothing.
  template <typename Count>
  void countRange(uint64_t from, uint64_t to, Count* counts, std::vector<WindowRun>* taken,
                  bool* whole) const {
    scanRange(from, to, [&](size_t id, uint64_t p, uint64_t lastStart) {
      if (taken->size() < taken->capacity() && WindowRun::fits(id, p, lastStart)) {
        taken->push_back(
            WindowRun{p, static_cast<uint32_t>(id), static_cast<uint32_t>(lastStart - p)});
      } else {
        *whole = false;
      }
      forEachTurn(id, p, lastStart,
                  [&](size_t t, uint64_t, uint64_t n) { counts[t] += static_cast<Count>(n); });
    });
  }

 private:
  // Hash of eight bytes of a window: the cheap test of a pass.
  uint64_t filterHash(uint64_t bytes8) const { return (bytes8 * 0x9E3779B97F4A7C15ull) >> shift_; }
  // The same eight bytes at offset k of a pattern: the second test, which
  // tells the four offsets apart before a pattern is looked up.
  uint64_t offsetHash(uint64_t bytes8, uint64_t k) const {
    return ((bytes8 ^ (0xD6E8FEB86659FD93ull * (k + 1))) * 0xC2B2AE3D27D4EB4Full) >> shift_;
  }

  // The first multiple of four from q on, below end, whose eight bytes pass
  // the filter, or end: the look at every word, in a loop of its own that
  // holds all it needs in registers.
  uint64_t nextPassing(uint64_t q, uint64_t end) const {
    const uint8_t* const data = data_;
    const uint64_t* const filter = filter_.data();
    const int shift = shift_;
    for (; q < end; q += 4) {
      const uint64_t h = (load64(data + q) * 0x9E3779B97F4A7C15ull) >> shift;
      if ((filter[h >> 6] >> (h & 63)) & 1) return q;
    }
    return end;
  }

  // The first byte after p + 12 at which the image stops repeating every d
  // bytes, or limit.
  uint64_t runEnd(uint64_t p, int d, uint64_t limit) const {
    uint64_t i = p + PATTERN_SIZE;
    while (i + 8 <= limit && load64(data_ + i) == load64(data_ + i - d)) i += 8;
    while (i < limit && data_[i] == data_[i - d]) ++i;
    return i;
  }

  const uint8_t* data_;
  uint64_t size_;
  const PatternSet& set_;
  std::vector<char> consider_;  // by id: the patterns of the current pass
  int shift_;
  std::vector<uint64_t> filter_;        // a bit per filterHash of a pattern's eight bytes at 0-3
  std::vector<uint64_t> offsetFilter_;  // a bit per offsetHash of the same
};

#endif  // VXMEND_IMAGE_PATCH_WINDOW_SCAN_H_
