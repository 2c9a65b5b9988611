#include "image/patch/read_census.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "image/patch/pattern_set.h"
#include "image/patch/window_scan.h"
#include "platform/large_pages.h"
#include "platform/spread_thread.h"
#include "platform/usable_cores.h"

// The count of a census taken while the image is read. Its windows are
// cut into units, each counted by one thread at a time: the read's parts
// where there are as many as stretches, so that each part's thread counts
// what it has read, else slices of the image counted at finish(). A unit is
// cut again where a stretch begins, into segments, each with counts and
// runs of its own, so that no two threads write the same ones.
struct ReadCensus::Counter {
  using Taken = PatternCensus::Run;
  using Count = PatternCensus::Count;
  struct Segment {
    uint64_t from, to;  // its windows
    size_t stretch;
    size_t more;  // where its counts are among the others', or FIRST
  };
  static constexpr size_t FIRST = ~size_t(0);  // the first segment of its stretch

  Counter(const uint8_t* image, uint64_t bytes, const std::vector<PatchJob>& jobs,
          const PatchOptions& options, const std::vector<uint64_t>& partStarts)
      : data(image),
        size(bytes),
        set(jobs),
        layout(StretchLayout::of(bytes, options)),
        scan(image, bytes, set) {
    if (bytes < PATTERN_SIZE || bytes > CENSUS_MAX_SIZE || layout.count() < 2) return;
    scan.considerAll();
    scan.buildFilters();
    const std::vector<uint64_t>& stretches = layout.starts;
    const uint64_t windows = stretches.back();
    inRead = partStarts.size() + 1 >= stretches.size();
    if (inRead) {
      // A part's thread counts the windows from the first multiple of four
      // in it; those that run into the next part are left to finish().
      for (size_t k = 1; k < partStarts.size(); ++k) {
        unitEnds.push_back(std::min(windows, (partStarts[k] + 3) & ~uint64_t(3)));
      }
    } else {
      // As many slices as there are processors to spare beside the
      // drawings' parsers, and no fewer than stretches.
      const unsigned cores = usableCores();
      const uint64_t slices = std::max<uint64_t>(
          stretches.size() - 1,
          std::min<uint64_t>(cores > 2 ? cores - 2 : 1, windows / MIN_THREAD_WINDOWS));
      const uint64_t step = (windows / slices) & ~uint64_t(3);
      for (uint64_t k = 1; k < slices; ++k) unitEnds.push_back(k * step);
    }
    unitEnds.push_back(windows);
    scanned.assign(unitEnds.size(), 0);
    size_t stretch = 0;
    for (size_t unit = 0; unit < unitEnds.size(); ++unit) {
      uint64_t from = unit == 0 ? 0 : unitEnds[unit - 1];
      scanned[unit] = from;
      firstSegments.push_back(segments.size());
      while (from < unitEnds[unit]) {
        while (stretches[stretch + 1] <= from) ++stretch;
        const uint64_t to = std::min(unitEnds[unit], stretches[stretch + 1]);
        const bool first = segments.empty() || segments.back().stretch != stretch;
        segments.push_back(Segment{from, to, stretch, first ? FIRST : moreSegments++});
        from = to;
      }
    }
    firstSegments.push_back(segments.size());
    // A stretch's first segment counts in the census's own place; the
    // others count apart, and are added and let go once counted: with a
    // million patterns each segment's counts take 8 MiB.
    assignLarge(&counts, layout.count() * set.size(), Count(0));
    assignLarge(&moreCounts, moreSegments * set.size(), Count(0));
    taken.resize(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) {
      taken[k].reserve(takenRoom(segments[k].to - segments[k].from, windows, set.size()));
    }
    whole.assign(segments.size(), 1);
    counting = true;
  }

  // Counts the unit's windows up to upTo.
  void advance(size_t unit, uint64_t upTo) {
    const uint64_t from = scanned[unit];
    if (upTo <= from) return;
    for (size_t s = firstSegments[unit]; s < firstSegments[unit + 1]; ++s) {
      const uint64_t a = std::max(from, segments[s].from);
      const uint64_t b = std::min(upTo, segments[s].to);
      if (a >= b) continue;
      // Kept here while counted: the segments' vectors share cache lines.
      std::vector<Taken> runs;
      runs.swap(taken[s]);
      bool all = whole[s] != 0;
      scan.countRange(a, b, countsOf(s), &runs, &all);
      runs.swap(taken[s]);
      whole[s] = all;
    }
    scanned[unit] = upTo;
  }

  // What the units left, those with much left on threads of their own.
  void countRest() {
    std::vector<SpreadThread> threads;
    threads.reserve(unitEnds.size());
    std::vector<size_t> here;
    here.reserve(unitEnds.size());
    bool first = true;  // the first large unit is counted here, as the rest start
    for (size_t unit = 0; unit < unitEnds.size(); ++unit) {
      const uint64_t left = unitEnds[unit] - scanned[unit];
      if (left == 0) continue;
      if (left < MIN_THREAD_WINDOWS || std::exchange(first, false)) {
        here.push_back(unit);
        continue;
      }
      try {
        threads.emplace_back([this, unit] { advance(unit, unitEnds[unit]); });
      } catch (const std::exception&) {
        here.push_back(unit);
      }
    }
    for (size_t unit : here) advance(unit, unitEnds[unit]);
    for (SpreadThread& t : threads) t.join();
  }

  Count* countsOf(size_t s) {
    const Segment& segment = segments[s];
    return segment.more == FIRST ? &counts[segment.stretch * set.size()]
                                 : &moreCounts[segment.more * set.size()];
  }

  // The census, once every unit is counted, made of the segments' own
  // memory: a stretch's counts and runs are those of its first segment,
  // the others' added.
  void give(PatternCensus* census) {
    const size_t patterns = set.size();
    const size_t parts = layout.count();
    census->patterns.resize(patterns * PATTERN_SIZE);
    for (size_t id = 0; id < patterns; ++id) {
      memcpy(&census->patterns[id * PATTERN_SIZE], set.pattern(id), PATTERN_SIZE);
    }
    census->layout = layout;
    census->runs.resize(parts);
    census->runsWhole.assign(parts, 1);
    // Runs are only of use where every stretch kept them all.
    const bool keepRuns = std::find(whole.begin(), whole.end(), 0) == whole.end();
    if (!keepRuns) {
      std::vector<std::vector<Taken>>().swap(taken);
      census->runsWhole.assign(parts, 0);
    }
    for (size_t s = 0; s < segments.size(); ++s) {
      const size_t part = segments[s].stretch;
      Count* sum = &counts[part * patterns];
      const Count* add = countsOf(s);
      std::vector<Taken>& runs = census->runs[part];
      if (segments[s].more == FIRST) {
        if (keepRuns) runs.swap(taken[s]);
      } else {
        for (size_t id = 0; id < patterns; ++id) sum[id] += add[id];
        if (!keepRuns) continue;
        // The runs so far go before this segment's, into the larger of the
        // two: a stretch mostly begins with the end of the part read before
        // the one that holds the rest of it, and its few runs are put
        // before the many, rather than the many copied after the few.
        std::vector<Taken>& more = taken[s];
        if (more.size() > runs.size()) {
          more.insert(more.begin(), runs.begin(), runs.end());
          runs.swap(more);
        } else {
          runs.insert(runs.end(), more.begin(), more.end());
        }
      }
    }
    std::vector<Count>().swap(moreCounts);
    census->counts.swap(counts);
  }

  // A unit with less than this left is not worth a thread.
  static constexpr uint64_t MIN_THREAD_WINDOWS = uint64_t(1) << 20;

  const uint8_t* data;
  uint64_t size;
  const PatternSet set;
  const StretchLayout layout;
  WindowScan scan;
  bool counting = false;                  // the image takes a census
  bool inRead = false;                    // the units are the read's parts
  std::vector<uint64_t> unitEnds;         // where each unit's windows end, the next's begin
  std::vector<uint64_t> scanned;          // by unit: its windows before this are counted
  std::vector<size_t> firstSegments;      // by unit, then the end
  std::vector<Segment> segments;          // ascending
  std::vector<Count> counts;              // by stretch and id: its first segment's
  size_t moreSegments = 0;                // segments after the first of their stretch
  std::vector<Count> moreCounts;          // by those and id
  std::vector<std::vector<Taken>> taken;  // by segment: the runs, while they fit
  std::vector<char> whole;                // by segment: whether they all fit
};

ReadCensus::ReadCensus(const PatchOptions& options) : options_(options) {}

ReadCensus::~ReadCensus() = default;

void ReadCensus::count(std::vector<PatchJob> jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobsGiven_) return;
    jobs_.swap(jobs);
    jobsGiven_ = true;
    if (!imageGiven_) return;
  }
  build();
}

void ReadCensus::reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts,
                         size_t parts) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (imageGiven_) return;
    data_ = data;
    size_ = size;
    try {
      partStarts_.assign(partStarts, partStarts + parts);
    } catch (const std::bad_alloc&) {
      partStarts_.clear();  // the read's threads count nothing
    }
    imageGiven_ = true;
    if (!jobsGiven_) return;
  }
  build();
}

// By whichever of count() and reading() comes second, once: both are given
// then and never change.
void ReadCensus::build() {
  if (!jobs_.empty() && !partStarts_.empty()) {
    try {
      counter_.reset(new Counter(data_, size_, jobs_, options_, partStarts_));
      live_.store(counter_.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
      counter_.reset();  // counted at finish(), if memory allows then
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  built_ = true;
  builtSeen_.notify_all();
}

void ReadCensus::arrived(size_t part, uint64_t to) {
  Counter* c = live_.load(std::memory_order_acquire);
  // A part read before the patterns are known is counted once they are, by
  // the thread that read it: its processor is the one free for it.
  if (!c && part < partStarts_.size() &&
      to == (part + 1 < partStarts_.size() ? partStarts_[part + 1] : size_)) {
    std::unique_lock<std::mutex> lock(mutex_);
    builtSeen_.wait(lock, [this] { return built_; });
    c = counter_.get();
  }
  if (!c || !c->counting || !c->inRead || part >= c->unitEnds.size()) return;
  // A window is counted once the eleven bytes after its first are in too.
  const uint64_t upTo = to >= c->size       ? c->unitEnds[part]
                        : to > PATTERN_SIZE ? (to - (PATTERN_SIZE - 1)) & ~uint64_t(3)
                                            : 0;
  c->advance(part, std::min(upTo, c->unitEnds[part]));
}

void ReadCensus::finish(const uint8_t* data, uint64_t size, PatternCensus* census) {
  *census = PatternCensus();
  // The read is over: however the count ends, the counter's tables are let
  // go before the patch makes its own, an image too small to count and a
  // count out of memory included.
  struct Release {
    ReadCensus* census;
    ~Release() {
      census->live_.store(nullptr, std::memory_order_relaxed);
      census->counter_.reset();
    }
  } release{this};
  if (jobs_.empty()) return;
  if (!counter_ || counter_->data != data || counter_->size != size) {
    live_.store(nullptr, std::memory_order_relaxed);
    counter_.reset();
    counter_.reset(new Counter(data, size, jobs_, options_, {}));
  }
  if (!counter_->counting) return;
  counter_->countRest();
  try {
    counter_->give(census);
  } catch (const std::bad_alloc&) {
    *census = PatternCensus();
    throw;
  }
}
