#include "image/patch/patch.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/patch/census.h"
#include "image/patch/read_census.h"
#include "image/patch/share_policy.h"
#include "reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

PatchJob job(const Bytes& pattern, const Bytes& replacement) {
  PatchJob j;
  std::copy(pattern.begin(), pattern.end(), j.pattern);
  std::copy(replacement.begin(), replacement.end(), j.replacement);
  return j;
}

// The settings a patch is run under: each of its ways of working, from a
// run's own to every job shared with workers or none listed, in stretches
// of a few bytes so that small images are split and runs cross from one
// stretch into the next.
struct Preset {
  const char* name;
  PatchOptions options;
};
const Preset PRESETS[] = {
    {"as a run does", PatchOptions()},
    {"one stretch", PatchOptions().threads(1).bytesPerThread(1)},
    {"three stretches", PatchOptions().threads(3).bytesPerThread(1)},
    {"nothing listed", PatchOptions().threads(2).bytesPerThread(1).positionBudget(0)},
    {"one position listed", PatchOptions().threads(1).bytesPerThread(1).positionBudget(1)},
    {"a few listed", PatchOptions().threads(3).bytesPerThread(1).positionBudget(7)},
    {"a hundred listed, overlaps ruled out",
     PatchOptions().threads(7).bytesPerThread(1).positionBudget(100).listedForOverlaps(0)},
    {"overlaps ruled out", PatchOptions().threads(2).bytesPerThread(1).listedForOverlaps(0)},
    {"shared from one candidate",
     PatchOptions().threads(4).bytesPerThread(1).sharedFrom(1).listedForOverlaps(0)},
    {"shared from 16, a few listed",
     PatchOptions().threads(7).bytesPerThread(1).sharedFrom(16).positionBudget(5000)},
    {"more stretches than pieces", PatchOptions().threads(80).bytesPerThread(1).sharedFrom(1)},
};

// Patches a copy of image placed `offset` bytes into a buffer, so that the
// words the scan reads lie off their usual alignment; the bytes before it
// must be left alone.
std::vector<uint64_t> patchAt(const Bytes& image, size_t offset, const std::vector<PatchJob>& jobs,
                              const PatchOptions& options, Bytes* patched) {
  Bytes buffer(offset, 0xE5);
  buffer.insert(buffer.end(), image.begin(), image.end());
  std::vector<uint64_t> hits;
  patchPatterns(buffer.data() + offset, image.size(), jobs, options, &hits);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                          [](uint8_t b) { return b == 0xE5; }));
  patched->assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
  return hits;
}

// The shapes that make a pattern search slow or a rewrite's bookkeeping
// large: images that are one long occurrence, patterns that overlap
// themselves, replacements that make and unmake the next job's pattern,
// many frequent patterns at once; each at sizes around a window and a
// word, under every preset, at every offset from a word's start.
TEST(PatternPatchTest, CasesAgreeWithPlainScanUnderEveryPresetAndOffset) {
  const Bytes zero(12, 0);
  const Bytes one = {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};  // the origin moved to x = 1.0
  const Bytes record = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes moved = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes word = {0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F};  // period 4
  const Bytes turned = {0x80, 0x3F, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F, 0, 0};
  const Bytes shifted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // the record a byte on
  auto repeat = [](const Bytes& unit, size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = unit[i % unit.size()];
    return image;
  };
  auto times = [](size_t n, const PatchJob& j) { return std::vector<PatchJob>(n, j); };
  struct Case {
    const char* name;
    Bytes unit;  // the image repeats it
    std::vector<PatchJob> jobs;
  };
  std::vector<PatchJob> chain;  // each job's new bytes are the next one's pattern
  for (int k = 0; k < 40; ++k) chain.push_back(k % 2 ? job(one, zero) : job(zero, one));
  std::vector<PatchJob> mixed = {job(zero, zero), job(zero, one),    job(one, one),
                                 job(one, word),  job(word, turned), job(turned, zero),
                                 job(zero, zero), job(word, word)};
  std::mt19937 random(11);
  // Many distinct frequent patterns, laid end to end in random order.
  Bytes manyUnit;
  std::vector<PatchJob> many;
  std::vector<Bytes> patterns;
  for (int k = 0; k < 60; ++k) {
    Bytes p(12), r(12);
    for (uint8_t& c : p) c = static_cast<uint8_t>(random() % 3);
    for (uint8_t& c : r) c = static_cast<uint8_t>(random() % 3);
    if (k % 5 == 0) r = p;
    if (k % 7 == 0 && !patterns.empty()) p = patterns[random() % patterns.size()];
    patterns.push_back(p);
    many.push_back(job(p, r));
  }
  for (int k = 0; k < 400; ++k) {
    const Bytes& p = patterns[random() % patterns.size()];
    manyUnit.insert(manyUnit.end(), p.begin(), p.end());
  }
  // clang-format off
  const Case cases[] = {
    {"zeros, origin unmoved",          {0},    {job(zero, zero)}},
    {"zeros, origin moved",            {0},    {job(zero, one)}},
    {"zeros, many unmoved records",    {0},    times(50, job(zero, zero))},
    {"zeros, many moved records",      {0},    times(50, job(zero, one))},
    {"zeros, moved then unmoved",      {0},    {job(zero, one), job(zero, zero), job(one, one)}},
    {"record end to end, unmoved",     record, times(20, job(record, record))},
    {"record end to end, moved",       record, times(20, job(record, moved))},
    {"record and its new bytes",       record, {job(record, moved), job(moved, record),
                                                job(record, record)}},
    {"each rewrite makes the next",    record, {job(record, shifted), job(shifted, record)}},
    {"self-overlapping word",          word,   {job(word, turned), job(turned, word),
                                                job(word, zero), job(zero, word)}},
    {"chain over zeros",               {0},    chain},
    {"chain over words",               word,   chain},
    {"mixed over zeros",               {0},    mixed},
    {"mixed over words",               word,   mixed},
    {"many frequent patterns",         manyUnit, many},
  };
  // clang-format on
  const size_t sizes[] = {0, 11, 12, 13, 23, 24, 25, 100, 1001, 4096, 20000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      Bytes image = repeat(c.unit, size);
      if (size > 500) image[size / 2] ^= 0x55;  // a break in the run
      Bytes plain = image;
      const std::vector<uint64_t> expected = plainPatchScan(&plain, c.jobs);
      for (const Preset& preset : PRESETS) {
        for (size_t offset = 0; offset < 4; ++offset) {
          SCOPED_TRACE(testing::Message() << preset.name << ", offset " << offset);
          Bytes fast;
          EXPECT_EQ(patchAt(image, offset, c.jobs, preset.options, &fast), expected);
          EXPECT_EQ(fast, plain);
        }
      }
    }
  }
}

// Random images and jobs from a few byte values, so that occurrences are
// dense, overlap, touch, and are made and destroyed by replacements, under
// presets picked at random; every other round counted beforehand, as a
// check run does, which the patch then adopts.
TEST(PatternPatchTest, RandomJobsAgreeWithPlainScan) {
  std::mt19937 random(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const uint8_t alphabet[] = {0x00, 0x01, 0x3C, 0xAA};
  uint64_t totalHits = 0;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    size_t letters = 1 + pick(4);
    auto fill = [&](Bytes* b) {
      for (uint8_t& c : *b) c = alphabet[pick(letters)];
    };
    Bytes image(round % 10 == 0 ? pick(13) : pick(round % 3 == 0 ? 4000 : 300));
    fill(&image);
    std::vector<PatchJob> jobs;
    size_t count = 1 + pick(12);
    for (size_t k = 0; k < count; ++k) {
      Bytes pattern(12), replacement(12);
      fill(&replacement);
      switch (pick(4)) {
        case 0:
          if (image.size() >= 12) {
            size_t at = pick(image.size() - 11);
            pattern.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                           image.begin() + static_cast<std::ptrdiff_t>(at) + 12);
            break;
          }
          [[fallthrough]];
        case 1:
          if (!jobs.empty()) {
            // The new bytes of an earlier job, or the same pattern again.
            const PatchJob& earlier = jobs[pick(jobs.size())];
            const uint8_t* from = pick(2) ? earlier.replacement : earlier.pattern;
            pattern.assign(from, from + 12);
            break;
          }
          [[fallthrough]];
        default: fill(&pattern);
      }
      if (pick(6) == 0) replacement = pattern;  // an unmoved vertex
      jobs.push_back(job(pattern, replacement));
    }
    const Preset& preset = PRESETS[pick(sizeof PRESETS / sizeof PRESETS[0])];
    SCOPED_TRACE(preset.name);
    // The census of the jobs' own patterns, or of more of them in another
    // order, as where some records matched no vertex.
    PatternCensus census;
    std::vector<PatchJob> censusJobs = jobs;
    if (round % 4 == 3) {
      std::reverse(censusJobs.begin(), censusJobs.end());
      for (int extra = 0; extra < 3; ++extra) {
        Bytes pattern(12);
        fill(&pattern);
        censusJobs.insert(censusJobs.begin() + static_cast<std::ptrdiff_t>(pick(censusJobs.size())),
                          job(pattern, pattern));
      }
    }
    if (round % 2 == 1) takeCensus(image.data(), image.size(), censusJobs, preset.options, &census);
    const bool taken = !census.counts.empty();
    PatchStats stats;
    PatchOptions options = preset.options;
    options.census(&census).stats(&stats);
    Bytes fast;
    const std::vector<uint64_t> hits =
        patchAt(image, static_cast<size_t>(round % 4), jobs, options, &fast);
    Bytes plain = image;
    EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(stats.censusAdopted, taken);
    EXPECT_EQ(stats.paths.size(), jobs.size());
    for (uint64_t h : hits) totalHits += h;
  }
  EXPECT_GT(totalHits, 10000u);
}

// A census of the image stands for the first count only where it was taken
// in the same stretches for all of the jobs' patterns, in any order and
// with others; the stats say whether it did, and which way each job went.
TEST(PatternPatchTest, CensusIsAdoptedWhereItsStretchesAndPatternsFit) {
  const Bytes record = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes moved = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes other = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  Bytes image(64, 0);
  std::copy(record.begin(), record.end(), image.begin() + 30);
  const std::vector<PatchJob> jobs = {job(record, moved), job(other, moved)};
  const PatchOptions patch = PatchOptions().threads(2).bytesPerThread(1);
  struct Case {
    const char* name;
    std::vector<PatchJob> counted;  // the census's patterns
    PatchOptions options;           // its stretches
    bool adopted;
  } cases[] = {
      {"same patterns and stretches", {job(record, record), job(other, other)}, patch, true},
      {"other order", {job(other, other), job(record, record)}, patch, true},
      {"more patterns", {job(moved, moved), job(record, record), job(other, other)}, patch, true},
      {"fewer patterns", {job(record, record)}, patch, false},
      {"other stretches",
       {job(record, record), job(other, other)},
       PatchOptions().threads(3).bytesPerThread(1),
       false},
      {"one stretch: no census",
       {job(record, record), job(other, other)},
       PatchOptions().threads(1),
       false},
      {"only the stretches the same",
       {job(record, record), job(other, other)},
       PatchOptions().threads(2).bytesPerThread(1).positionBudget(0).sharedFrom(1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternCensus census;
    takeCensus(image.data(), image.size(), c.counted, c.options, &census);
    Bytes fast = image;
    std::vector<uint64_t> hits;
    PatchStats stats;
    patchPatterns(fast.data(), fast.size(), jobs, PatchOptions(patch).census(&census).stats(&stats),
                  &hits);
    EXPECT_EQ(stats.censusAdopted, c.adopted);
    EXPECT_EQ(stats.paths, (std::vector<JobPath>{JobPath::LISTED, JobPath::ABSENT}));
    Bytes plain = image;
    EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
    EXPECT_EQ(fast, plain);
  }
}

// Each way a job can go, told by the stats: the results are the plain
// scan's whichever it is.
TEST(PatternPatchTest, StatsSayWhichWayEachJobWent) {
  const Bytes zero(12, 0), record = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Its end and the bytes after it never make the record again.
  const Bytes moved = {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  Bytes sparse(4000, 0xAA);  // the record a few times, far apart
  for (size_t at : {100, 1500, 3000}) std::copy(record.begin(), record.end(), sparse.begin() + at);
  const Bytes zeros(4000, 0);
  const PatchOptions two = PatchOptions().threads(2).bytesPerThread(1);
  struct Case {
    const char* name;
    const Bytes& image;
    std::vector<PatchJob> jobs;
    PatchOptions options;
    std::vector<JobPath> paths;
  } cases[] = {
      {"absent, unchanged, listed",
       sparse,
       {job(zero, record), job(record, record), job(record, moved)},
       two,
       {JobPath::ABSENT, JobPath::UNCHANGED, JobPath::LISTED}},
      {"shared from a candidate on",
       sparse,
       {job(record, moved)},
       PatchOptions(two).sharedFrom(1),
       {JobPath::SHARED}},
      {"in one stretch, never shared",
       sparse,
       {job(record, moved)},
       PatchOptions().threads(1).sharedFrom(1),
       {JobPath::LISTED}},
      {"a job that rewrites much of the image",
       zeros,
       {job(zero, record), job(record, moved)},
       two,
       {JobPath::SCANNED, JobPath::SCANNED}},
      {"more candidates than the budget",
       sparse,
       {job(record, moved)},
       PatchOptions(two).positionBudget(1),
       {JobPath::SCANNED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes fast = c.image, plain = c.image;
    std::vector<uint64_t> hits;
    PatchStats stats;
    patchPatterns(fast.data(), fast.size(), c.jobs, PatchOptions(c.options).stats(&stats), &hits);
    EXPECT_EQ(stats.paths, c.paths);
    EXPECT_FALSE(stats.censusAdopted);
    EXPECT_EQ(hits, plainPatchScan(&plain, c.jobs));
    EXPECT_EQ(fast, plain);
  }
}

// A chain of patterns, each made by the job before it: the patterns absent
// at the first count are listed empty, and the occurrences the rewrites make
// join their lists, so that no job needs a pass of its own.
TEST(PatternPatchTest, ChainedPatternsNeedNoListingOfTheirOwn) {
  const size_t links = 600;
  auto link = [](size_t k) {
    Bytes b(12, 0xC3);
    b[0] = static_cast<uint8_t>(k);
    b[1] = static_cast<uint8_t>(k >> 8);
    return b;
  };
  std::mt19937 random(32);
  Bytes image(1 << 15);
  for (uint8_t& b : image) b = static_cast<uint8_t>(random() % 64 + 64);
  const Bytes first = link(0);
  for (size_t at = 40; at + 12 < image.size(); at += 1300) {
    std::copy(first.begin(), first.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // A few links are there from the start too.
  for (size_t k = 7; k < links; k += 97) {
    const Bytes b = link(k);
    std::copy(b.begin(), b.end(), image.begin() + static_cast<std::ptrdiff_t>(700 + k * 3));
  }
  std::vector<PatchJob> jobs;
  for (size_t k = 0; k < links; ++k) jobs.push_back(job(link(k), link(k + 1)));
  const Preset presets[] = {
      {"one stretch", PatchOptions().threads(1).bytesPerThread(1)},
      {"three stretches", PatchOptions().threads(3).bytesPerThread(1)},
      {"shared from one candidate", PatchOptions().threads(4).bytesPerThread(1).sharedFrom(1)},
  };
  for (const Preset& preset : presets) {
    SCOPED_TRACE(preset.name);
    Bytes fast = image, plain = image;
    std::vector<uint64_t> hits;
    PatchStats stats;
    patchPatterns(fast.data(), fast.size(), jobs, PatchOptions(preset.options).stats(&stats),
                  &hits);
    EXPECT_EQ(stats.listings, 1u);
    EXPECT_EQ(std::count(stats.paths.begin(), stats.paths.end(), JobPath::SCANNED), 0);
    EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
    EXPECT_EQ(fast, plain);
  }
}

// The verdict on sharing is a function of the times it is told: where
// shared candidates take less time, jobs go on being shared, and the jobs
// done alone to weigh them come further apart; where they take more, the
// jobs are done alone, but for a few in a row now and then.
TEST(PatternPatchTest, SharingFollowsTheTimesWeighed) {
  struct Case {
    const char* name;
    double shared, alone;  // seconds a candidate takes
    bool sharing;
    uint64_t sharedOfLast256;
  } cases[] = {
      {"sharing pays", 1, 2, true, 254},
      {"sharing costs", 2, 1, false, 16},
      {"the same either way", 1, 1, true, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharePolicy policy;
    uint64_t shared = 0;
    for (int k = 0; k < 4096; ++k) {
      const SharePolicy::Turn turn = policy.next();
      EXPECT_FALSE(turn.share && turn.rest);
      if (turn.weigh) policy.weighed(turn.share, turn.share ? c.shared : c.alone, 1);
      if (k >= 4096 - 256 && turn.share) ++shared;
    }
    EXPECT_EQ(policy.sharing(), c.sharing);
    EXPECT_EQ(policy.probeEvery(), c.sharing ? SharePolicy::MAX_PROBE : SharePolicy::PROBE);
    EXPECT_EQ(shared, c.sharedOfLast256);
  }
}

// A census taken while its image is read is the plain census of the whole
// image: its counts, and runs that hold the windows where the patterns
// are, whatever the read's parts and pieces and whenever the patterns
// come. Each piece is copied into the buffer just before the census is told
// of it, so a count that looked at bytes not read yet would see zeros,
// which one of the patterns is made of.
TEST(PatternPatchTest, ReadCensusIsThePlainCensus) {
  enum When { BEFORE_THE_READ, BEFORE_THE_BYTES, AFTER_THE_BYTES };
  struct Case {
    const char* name;
    size_t size;
    unsigned threads;            // the stretches
    std::vector<size_t> starts;  // the read's parts
    size_t piece;                // the bytes each arrival brings
    When when;                   // the patterns come
    bool otherBuffer;            // the image ends up elsewhere (the file grew)
  };
  // clang-format off
  const Case cases[] = {
      {"parts as stretches, patterns first",   6000, 3, {0, 2000, 4000},      97,   BEFORE_THE_READ,  false},
      {"parts as stretches, patterns meanwhile", 6000, 3, {0, 2000, 4000},    97,   BEFORE_THE_BYTES, false},
      {"patterns after the bytes",             6000, 3, {0, 2000, 4000},      97,   AFTER_THE_BYTES,  false},
      {"parts off the stretches",              5003, 3, {0, 1001, 2999, 3001}, 64,  BEFORE_THE_BYTES, false},
      {"parts not on multiples of four",       5003, 2, {0, 1, 2503},          13,  BEFORE_THE_READ,  false},
      {"pieces of one byte",                   700,  2, {0, 350},              1,   BEFORE_THE_BYTES, false},
      {"fewer parts than stretches",           6000, 4, {0, 3000},             500, BEFORE_THE_BYTES, false},
      {"one part",                             6000, 3, {0},                   6000, AFTER_THE_BYTES, false},
      {"the image in another buffer",          6000, 3, {0, 2000, 4000},      97,   BEFORE_THE_BYTES, true},
      {"one stretch: no census",               6000, 1, {0, 3000},             97,  BEFORE_THE_BYTES, false},
      {"slices on threads of their own",       4 << 20, 2, {0},         1 << 19,    BEFORE_THE_BYTES, false},
  };
  // clang-format on
  std::mt19937 random(5);
  const Bytes zero(12, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchOptions options = PatchOptions().threads(c.threads).bytesPerThread(1);
    // Zeros and a few other bytes, runs of zeros across the parts' and
    // stretches' meeting points, and patterns taken from all over it.
    Bytes image(c.size);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 3 + 1 : 0);
    for (size_t at : c.starts) {
      for (size_t i = at >= 30 ? at - 30 : 0; i < std::min(c.size, at + 30); ++i) image[i] = 0;
    }
    // The zeros' job last: one that rewrites much of the image is done by
    // a scan, after which the census no longer counts.
    std::vector<PatchJob> jobs;
    for (int k = 0; k < 40; ++k) {
      const size_t at = random() % (c.size - 11);
      const Bytes pattern(image.begin() + static_cast<std::ptrdiff_t>(at),
                          image.begin() + static_cast<std::ptrdiff_t>(at) + 12);
      jobs.push_back(job(pattern, k % 3 ? Bytes(12, static_cast<uint8_t>(k + 10)) : pattern));
    }
    jobs.push_back(job(zero, Bytes(12, 9)));

    ReadCensus census(options);
    if (c.when == BEFORE_THE_READ) census.count(jobs);
    Bytes buffer(c.size, 0);
    std::vector<uint64_t> starts(c.starts.begin(), c.starts.end());
    census.reading(buffer.data(), buffer.size(), starts.data(), starts.size());
    if (c.when == BEFORE_THE_BYTES) census.count(jobs);
    // Each part on a thread of its own, as a read in parts comes; the last
    // piece of a part waits for the patterns.
    std::atomic<size_t> waiting{0};
    std::vector<std::thread> parts;
    for (size_t k = 0; k < starts.size(); ++k) {
      parts.emplace_back([&, k] {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : c.size;
        for (size_t at = starts[k]; at < end;) {
          const size_t to = std::min(end, at + c.piece);
          if (to == end) ++waiting;
          std::copy(image.begin() + static_cast<std::ptrdiff_t>(at),
                    image.begin() + static_cast<std::ptrdiff_t>(to),
                    buffer.begin() + static_cast<std::ptrdiff_t>(at));
          census.arrived(k, to);
          at = to;
        }
      });
    }
    if (c.when == AFTER_THE_BYTES) {
      while (waiting < starts.size()) std::this_thread::yield();
      census.count(jobs);
    }
    for (std::thread& t : parts) t.join();
    ASSERT_TRUE(buffer == image);
    Bytes moved;
    if (c.otherBuffer) moved = buffer;
    PatternCensus taken;
    census.finish(c.otherBuffer ? moved.data() : buffer.data(), buffer.size(), &taken);
    if (c.threads == 1) {
      EXPECT_TRUE(taken.counts.empty());
      EXPECT_TRUE(taken.layout.starts.empty());
      continue;
    }

    // Stretches of whole words, one per thread, over every window.
    const std::vector<uint64_t>& stretches = taken.layout.starts;
    ASSERT_EQ(stretches.size(), c.threads + 1);
    EXPECT_EQ(stretches.front(), 0u);
    EXPECT_EQ(stretches.back(), c.size - 11);
    for (size_t k = 0; k + 1 < c.threads; ++k) {
      EXPECT_EQ(stretches[k] % 4, 0u);
      EXPECT_LT(stretches[k], stretches[k + 1]);
    }
    const PlainCensus plain = plainCensus(image, jobs, stretches);
    ASSERT_EQ(taken.patterns.size(), plain.patterns.size() * 12);
    for (size_t id = 0; id < plain.patterns.size(); ++id) {
      EXPECT_TRUE(std::equal(plain.patterns[id].begin(), plain.patterns[id].end(),
                             taken.patterns.begin() + static_cast<std::ptrdiff_t>(id * 12)));
    }
    std::vector<PatternCensus::Count> counts;
    for (const std::vector<uint64_t>& stretch : plain.counts) {
      for (uint64_t n : stretch) counts.push_back(static_cast<PatternCensus::Count>(n));
    }
    EXPECT_EQ(taken.counts, counts);
    // The runs, where kept, hold the windows where the patterns are.
    ASSERT_EQ(taken.runs.size(), c.threads);
    ASSERT_EQ(taken.runsWhole.size(), c.threads);
    std::set<Bytes> patterns(plain.patterns.begin(), plain.patterns.end());
    for (size_t k = 0; k < c.threads; ++k) {
      if (!taken.runsWhole[k]) continue;
      std::vector<uint64_t> at;
      for (const PatternCensus::Run& r : taken.runs[k]) {
        for (uint64_t p = r.first; p <= r.lastStart(); ++p) {
          if (patterns.count(Bytes(&image[p], &image[p] + 12))) at.push_back(p);
        }
      }
      EXPECT_EQ(at, plain.positions[k]) << "stretch " << k;
    }
    if (c.size > 100000) continue;  // the plain scan would take long
    // The census stands in for the first count, and its runs for the
    // lists: the rewrites are those of a plain scan.
    Bytes fast = image, patched = image;
    std::vector<uint64_t> hits;
    PatchStats stats;
    patchPatterns(fast.data(), fast.size(), jobs,
                  PatchOptions(options).census(&taken).stats(&stats), &hits);
    EXPECT_TRUE(stats.censusAdopted);
    EXPECT_EQ(hits, plainPatchScan(&patched, jobs));
    EXPECT_TRUE(fast == patched);
    EXPECT_NE(fast, image);
  }
}

// A census of no patterns, or of an image too short for a window, is none;
// a read of it waits for nothing once the patterns are known to be none.
TEST(PatternPatchTest, ReadCensusOfNothingIsEmpty) {
  const Bytes record = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    size_t size;
    std::vector<PatchJob> jobs;
  } cases[] = {
      {"no patterns", 4000, {}},
      {"image shorter than a window", 11, {job(record, record)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image(c.size, 1);
    ReadCensus census(PatchOptions().threads(2).bytesPerThread(1));
    const uint64_t starts[] = {0};
    census.reading(image.data(), image.size(), starts, 1);
    std::thread read([&] { census.arrived(0, image.size()); });
    census.count(c.jobs);
    read.join();
    PatternCensus taken;
    taken.counts.push_back(1);
    census.finish(image.data(), image.size(), &taken);
    EXPECT_TRUE(taken.counts.empty());
    EXPECT_TRUE(taken.layout.starts.empty());
  }
}

// Records' patterns end to end, in random order and between bytes of
// noise, as in an image where every vertex is stored many times: each job
// has candidates enough to be shared with workers, whose pieces meet where
// rewrites come close, whose logs fill up, and whose rewrites make and
// unmake other records' patterns across the pieces' ends.
TEST(PatternPatchTest, SharedJobsAgreeWithPlainScan) {
  std::mt19937 random(23);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  uint64_t totalHits = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Patterns of three words out of a few, so that the windows four and
    // eight bytes over a rewrite often hold another record's pattern.
    std::vector<Bytes> words(3 + pick(3), Bytes(4));
    for (Bytes& w : words) {
      for (uint8_t& c : w) c = static_cast<uint8_t>(1 + pick(250));
    }
    auto record = [&] {
      Bytes r;
      for (int k = 0; k < 3; ++k) {
        const Bytes& w = words[pick(words.size())];
        r.insert(r.end(), w.begin(), w.end());
      }
      return r;
    };
    std::vector<Bytes> patterns(20 + pick(30));
    for (Bytes& p : patterns) p = record();
    std::vector<PatchJob> jobs;
    for (const Bytes& p : patterns) {
      jobs.push_back(job(p, pick(4) == 0 ? patterns[pick(patterns.size())] : record()));
    }
    Bytes image;
    while (image.size() < 40000 + pick(40000)) {
      const Bytes& p = patterns[pick(patterns.size())];
      image.insert(image.end(), p.begin(), p.end());
      if (pick(3) == 0) image.insert(image.end(), pick(30), words[0][pick(4)]);
    }
    Bytes plain = image;
    const std::vector<uint64_t> expected = plainPatchScan(&plain, jobs);
    // A few rounds with more stretches than a run ever has pieces.
    const unsigned threads = static_cast<unsigned>(round % 20 == 7 ? 80 : 2 + pick(7));
    // Shared from a candidate on, with room to log a rewrite or two at a
    // time, up to room for all.
    const uint64_t sharedFroms[] = {1, 4, 16, 64};
    const uint64_t sharedFrom = sharedFroms[pick(4)];
    const size_t budget = pick(2) ? DEFAULT_POSITION_BUDGET : 2000;
    SCOPED_TRACE(testing::Message() << "threads " << threads << ", shared from " << sharedFrom
                                    << ", budget " << budget);
    Bytes fast = image;
    std::vector<uint64_t> hits;
    patchPatterns(
        fast.data(), fast.size(), jobs,
        PatchOptions().threads(threads).bytesPerThread(1).positionBudget(budget).sharedFrom(
            sharedFrom),
        &hits);
    EXPECT_EQ(hits, expected);
    EXPECT_EQ(fast, plain);
    for (uint64_t h : hits) totalHits += h;
  }
  EXPECT_GT(totalHits, 100000u);
}

// An image of records' patterns end to end holds more runs than a count
// keeps room for (4 MiB of them over its stretches): the lists are then
// made by a pass, from a census or from the first count alike.
TEST(PatternPatchTest, RunsBeyondTheirRoomAreListedByAPass) {
  std::mt19937 random(5);
  std::vector<Bytes> records(6, Bytes(12));
  for (Bytes& r : records) {
    for (uint8_t& b : r) b = static_cast<uint8_t>(random());
  }
  // Each window a run of its own: no record follows itself.
  Bytes image;
  size_t last = records.size();
  while (image.size() < (size_t(9) << 19)) {
    size_t k;
    do k = random() % records.size();
    while (k == last);
    last = k;
    image.insert(image.end(), records[k].begin(), records[k].end());
  }
  std::vector<PatchJob> jobs;
  for (size_t k = 0; k < records.size(); ++k) {
    jobs.push_back(job(records[k], k % 3 == 2 ? records[k] : records[(k + 1) % records.size()]));
  }
  Bytes plain = image;
  const std::vector<uint64_t> expected = plainPatchScan(&plain, jobs);
  const PatchOptions options = PatchOptions().threads(2).bytesPerThread(1);
  for (int withCensus = 0; withCensus < 2; ++withCensus) {
    SCOPED_TRACE(withCensus ? "census" : "first count");
    PatternCensus census;
    if (withCensus) {
      takeCensus(image.data(), image.size(), jobs, options, &census);
      ASSERT_EQ(census.runsWhole, std::vector<char>(2, 0));
    }
    Bytes fast = image;
    std::vector<uint64_t> hits;
    PatchStats stats;
    patchPatterns(fast.data(), fast.size(), jobs,
                  PatchOptions(options).census(withCensus ? &census : nullptr).stats(&stats),
                  &hits);
    EXPECT_EQ(stats.censusAdopted, withCensus == 1);
    EXPECT_EQ(hits, expected);
    EXPECT_TRUE(fast == plain);
  }
}

TEST(PatternPatchTest, ZeroRunBeyondTheBudgetIsScanned) {
  // A vertex at the origin under a long run of zeros: more candidate
  // positions than the budget, and the run is rewritten every 12 bytes.
  Bytes image(100000, 0);
  image[50000] = 7;
  Bytes zero(12, 0), one = {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<PatchJob> jobs = {job(zero, one), job(one, zero), job(zero, zero)};
  Bytes fast = image;
  std::vector<uint64_t> hits;
  PatchStats stats;
  patchPatterns(fast.data(), fast.size(), jobs, PatchOptions().positionBudget(1000).stats(&stats),
                &hits);
  EXPECT_EQ(stats.paths[0], JobPath::SCANNED);
  Bytes plain = image;
  EXPECT_EQ(hits, plainPatchScan(&plain, jobs));
  EXPECT_EQ(fast, plain);
  EXPECT_GT(hits[0], 8000u);
}

// Thousands of patterns at once, as a large model's records: made of a few
// words, so that they overlap one another; jobs that repeat a pattern, whose
// replacement is another job's pattern or an earlier job's new bytes, so
// that rewrites create and destroy later jobs' occurrences; and beyond
// 65,536 patterns, where the filters are larger and shared pieces log every
// change for the caller to count.
TEST(PatternPatchTest, ManyThousandsOfPatternsAgreeWithPlainScan) {
  std::mt19937 random(31);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  struct Case {
    const char* name;
    size_t jobs;
    size_t words;    // the patterns are made of three of them
    size_t image;    // bytes
    size_t present;  // the image is made of the first jobs' patterns
  } cases[] = {
      {"6,000 patterns", 6000, 24, 24000, 6000},
      {"80,000 jobs, 70,000 patterns", 80000, 96, 4800, 100},
  };
  const PatchOptions presets[] = {
      PatchOptions(),
      PatchOptions().threads(3).bytesPerThread(1).sharedFrom(1).listedForOverlaps(0),
      PatchOptions().threads(2).bytesPerThread(1).positionBudget(300),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> words(c.words, Bytes(4));
    for (Bytes& w : words) {
      for (uint8_t& b : w) b = static_cast<uint8_t>(1 + pick(250));
    }
    auto pattern = [&] {
      Bytes r;
      for (int k = 0; k < 3; ++k) {
        const Bytes& w = words[pick(words.size())];
        r.insert(r.end(), w.begin(), w.end());
      }
      return r;
    };
    std::vector<Bytes> patterns(c.jobs);
    for (Bytes& p : patterns) p = pattern();
    std::vector<PatchJob> jobs;
    for (size_t k = 0; k < c.jobs; ++k) {
      Bytes p = patterns[k];
      if (k > 0 && pick(8) == 0) {  // a pattern again, or what an earlier job wrote
        const PatchJob& earlier = jobs[pick(k)];
        const uint8_t* from = pick(2) ? earlier.replacement : earlier.pattern;
        p.assign(from, from + 12);
      }
      Bytes r = pattern();
      if (pick(5) == 0) r = p;                       // an unmoved vertex
      if (pick(4) == 0) r = patterns[pick(c.jobs)];  // another job's pattern
      if (pick(4) == 0) r = patterns[std::min(c.jobs - 1, k + 1 + pick(50))];  // one soon after
      jobs.push_back(job(p, r));
    }
    // The jobs' patterns end to end, in random order, now and then a few
    // bytes of one word between them.
    Bytes image;
    while (image.size() < c.image) {
      const PatchJob& j = jobs[pick(c.present)];
      image.insert(image.end(), j.pattern, j.pattern + 12);
      if (pick(4) == 0) image.insert(image.end(), pick(6), words[0][pick(4)]);
    }
    Bytes plain = image;
    const std::vector<uint64_t> expected = plainPatchScan(&plain, jobs);
    uint64_t total = 0;
    for (uint64_t h : expected) total += h;
    EXPECT_GT(total, c.image / 24);
    size_t shared = 0;  // jobs shared with workers
    for (const PatchOptions& options : presets) {
      // Counted beforehand too, where the stretches are more than one.
      for (int counted = 0; counted < 2; ++counted) {
        Bytes fast = image;
        PatternCensus census;
        if (counted) takeCensus(image.data(), image.size(), jobs, options, &census);
        const bool taken = !census.counts.empty();
        std::vector<uint64_t> hits;
        PatchStats stats;
        patchPatterns(fast.data(), fast.size(), jobs,
                      PatchOptions(options).census(&census).stats(&stats), &hits);
        EXPECT_EQ(stats.censusAdopted, taken);
        EXPECT_EQ(hits, expected);
        EXPECT_TRUE(fast == plain);
        shared += static_cast<size_t>(
            std::count(stats.paths.begin(), stats.paths.end(), JobPath::SHARED));
      }
    }
    // However the times fall, 12 of the first 16 jobs that can be are shared.
    EXPECT_GE(shared, 12u);
  }
}

}  // namespace
