/*
 * Counts each pattern's windows by stretch of the image, and lets a patch take over such a count
 * made earlier. countStretches does the counting for both uses; takeCensus stores its result with
 * the patterns and layout it belongs to, and adoptCensus later checks those two before handing the
 * counts on. Counts lie in one flat table, a row per stretch and a column per pattern id.
 */
#include "image/patch/census.h"

#include <algorithm>
#include <cstring>

#include "platform/large_pages.h"

namespace {

// The runs' room over all stretches.
const size_t TAKEN_BYTES = size_t(4) << 20;
const size_t RUNS_PER_PATTERN = 8;

void releaseRuns(std::vector<std::vector<WindowRun>>* runs, std::vector<char>* runsWhole) {
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  for (std::vector<WindowRun>& t : *runs) std::vector<WindowRun>().swap(t);
  std::fill(runsWhole->begin(), runsWhole->end(), 0);
}

}  // namespace

// The result is in runs, not bytes. With 1,000,000 patterns and 4 equal stretches, the whole room
// is 8,000,000 runs and each stretch gets 2,000,000.
size_t takenRoom(uint64_t windowsHeld, uint64_t windows, size_t patterns) {
  const double share = windows > 0 ? double(windowsHeld) / double(windows) : 1.0;
  const size_t room = std::max(TAKEN_BYTES / sizeof(WindowRun), RUNS_PER_PATTERN * patterns);
  return std::max<size_t>(8192, static_cast<size_t>(share * double(room)));
}

template <typename Count>
void countStretches(const WindowScan& scan, const StretchLayout& layout,
                    std::vector<Count>* partCounts, std::vector<std::vector<WindowRun>>* runs,
                    std::vector<char>* runsWhole) {
  const size_t parts = layout.count();
  // The row length comes from the table's size, so the caller must have sized partCounts to
  // stretches times patterns beforehand.
  const size_t patterns = partCounts->size() / std::max<size_t>(parts, 1);
  runs->resize(parts);
  for (std::vector<WindowRun>& t : *runs) {
    t.clear();
    t.reserve(takenRoom(1, parts, patterns));
  }
  runsWhole->assign(parts, 1);
  sideBySide(parts, [&](size_t part) {
    // Each thread writes only its own stretch's row, so the counts need no lock.
    Count* counts = &(*partCounts)[part * patterns];
    // The runs and the flag are kept here and stored once: the stretches'
    // vectors and flags share cache lines, and a write to one at every
    // run would stall every thread.
    std::vector<WindowRun> taken;
    taken.swap((*runs)[part]);
    bool whole = true;
    scan.countRange(layout.starts[part], layout.starts[part + 1], counts, &taken, &whole);
    taken.swap((*runs)[part]);
    (*runsWhole)[part] = whole;
  });
  // Runs are only of use where every stretch kept them all.
  if (std::find(runsWhole->begin(), runsWhole->end(), 0) != runsWhole->end()) {
    releaseRuns(runs, runsWhole);
  }
}

template void countStretches(const WindowScan&, const StretchLayout&, std::vector<uint32_t>*,
                             std::vector<std::vector<WindowRun>>*, std::vector<char>*);
template void countStretches(const WindowScan&, const StretchLayout&, std::vector<uint64_t>*,
                             std::vector<std::vector<WindowRun>>*, std::vector<char>*);

bool adoptCensus(PatternCensus* census, const PatternSet& set, const StretchLayout& layout,
                 std::vector<PatternCensus::Count>* partCounts,
                 std::vector<std::vector<WindowRun>>* runs, std::vector<char>* runsWhole) {
  const size_t patterns = set.size();
  const size_t counted = census->patterns.size() / PATTERN_SIZE;
  const size_t parts = layout.count();
  // Counts by stretch mean nothing under other boundaries, so a different layout rules the census
  // out.
  if (census->layout != layout || census->counts.size() != parts * counted) return false;
  bool same = counted == patterns;
  for (size_t id = 0; same && id < patterns; ++id) {
    same = memcmp(&census->patterns[id * PATTERN_SIZE], set.pattern(id), PATTERN_SIZE) == 0;
  }
  if (same) {
    partCounts->swap(census->counts);
    runs->swap(census->runs);
    runsWhole->swap(census->runsWhole);
    return true;
  }
  // Copies the counts into the set's own order of ids. With 3 patterns counted and 2 in the set,
  // stretch 1's count of census pattern 2, at index 5, goes to index 2 if its id is 0.
  std::vector<PatternCensus::Count> counts;
  assignLarge(&counts, parts * patterns, PatternCensus::Count(0));
  size_t found = 0;
  for (size_t other = 0; other < counted; ++other) {
    const int id = set.find(&census->patterns[other * PATTERN_SIZE]);
    if (id < 0) continue;
    ++found;
    for (size_t part = 0; part < parts; ++part) {
      counts[part * patterns + static_cast<size_t>(id)] = census->counts[part * counted + other];
    }
  }
  // This comparison relies on the census holding each pattern once, as a repeated one would raise
  // found twice.
  if (found != patterns) return false;  // some pattern of the set was not counted
  partCounts->swap(counts);
  runs->assign(parts, std::vector<WindowRun>());
  // The zero flags keep the listing from replaying the empty runs, so it scans the image instead.
  runsWhole->assign(parts, 0);
  return true;
}

void takeCensus(const uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                const PatchOptions& options, PatternCensus* census) {
  *census = PatternCensus();
  if (jobs.empty() || size < PATTERN_SIZE || size > CENSUS_MAX_SIZE) return;
  StretchLayout layout = StretchLayout::of(size, options);
  if (layout.count() < 2) return;
  const PatternSet set(jobs);
  WindowScan scan(data, size, set);
  scan.considerAll();
  scan.buildFilters();
  assignLarge(&census->counts, layout.count() * set.size(), PatternCensus::Count(0));
  countStretches(scan, layout, &census->counts, &census->runs, &census->runsWhole);
  census->patterns.resize(set.size() * PATTERN_SIZE);
  for (size_t id = 0; id < set.size(); ++id) {
    memcpy(&census->patterns[id * PATTERN_SIZE], set.pattern(id), PATTERN_SIZE);
  }
  // Moved last, because the count above still reads the layout.
  census->layout = std::move(layout);
}
