// The counting pass of a patch: every pattern's windows by stretch of the
// image, taken with the patch or beforehand, while the replacements are not
// known yet (a run counts the CAT image while the drawings are still read).
#ifndef VXMEND_IMAGE_PATCH_CENSUS_H_
#define VXMEND_IMAGE_PATCH_CENSUS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/patch/patch.h"
#include "image/patch/pattern_set.h"
#include "image/patch/window_scan.h"

// A census is only taken of an image under 4 GiB: a stretch then holds
// fewer windows than four bytes count, and with a million patterns each
// stretch's counts take half the memory of eight.
constexpr uint64_t CENSUS_MAX_SIZE = UINT32_MAX;

struct PatternCensus {
  using Run = WindowRun;
  using Count = uint32_t;
  std::vector<uint8_t> patterns;  // PATTERN_SIZE bytes a pattern, by id
  StretchLayout layout;           // the stretches it was counted in
  std::vector<Count> counts;      // by stretch and id
  // By stretch: the runs it took, and whether they are all there; where
  // one stretch's did not fit its room, none are kept.
  std::vector<std::vector<Run>> runs;
  std::vector<char> runsWhole;
};

// Takes the census of the jobs' patterns in the image, in the stretches a
// patch with these options counts it in. An image counted in one stretch
// gets no census, nor one of CENSUS_MAX_SIZE bytes or more: its count is
// made with the jobs.
void takeCensus(const uint8_t* data, uint64_t size, const std::vector<PatchJob>& jobs,
                const PatchOptions& options, PatternCensus* census);

// Room for the runs a count keeps, shared out among the stretches (or a
// census's segments) that keep them by the windows each holds, each with
// room for 8192 at least: 4 MiB, enough for an image whose 4,095 records
// occur a few dozen times each, or 8 runs a pattern where there are more,
// so that its lists are made from the runs; one made of patterns end to
// end has more and gets a second pass. Only what is kept is taken up.
size_t takenRoom(uint64_t windowsHeld, uint64_t windows, size_t patterns);

// The counting pass: the windows of each pattern the scan considers, by
// stretch and id, counted with a thread for each stretch; each stretch
// also keeps its runs while they fit (all released where one did not).
template <typename Count>
void countStretches(const WindowScan& scan, const StretchLayout& layout,
                    std::vector<Count>* partCounts, std::vector<std::vector<WindowRun>>* runs,
                    std::vector<char>* runsWhole);

// Takes a census of this image, untouched since, as a counting pass of
// every pattern of `set` in `layout`, where it is one: counted in the same
// stretches for all of the set's patterns. A pattern's count does not
// depend on which others are counted, so a census of more patterns (records
// that matched no vertex) or in another order still gives every count; its
// runs, though, are by its own patterns and are only kept where those are
// the same, in the same order. False, the census let be, where it does not
// fit.
bool adoptCensus(PatternCensus* census, const PatternSet& set, const StretchLayout& layout,
                 std::vector<PatternCensus::Count>* partCounts,
                 std::vector<std::vector<WindowRun>>* runs, std::vector<char>* runsWhole);

#endif  // VXMEND_IMAGE_PATCH_CENSUS_H_
