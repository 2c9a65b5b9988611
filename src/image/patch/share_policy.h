// Whether the jobs that could be shared with the crew are: a verdict from
// how long their candidates took, shared and alone.
#ifndef VXMEND_IMAGE_PATCH_SHARE_POLICY_H_
#define VXMEND_IMAGE_PATCH_SHARE_POLICY_H_

#include <cstdint>

// Where the processors are busy with other work, a worker that has taken a
// piece may be off its processor while the caller waits for it, and sharing
// then costs more than it saves. So the jobs that could be shared are
// weighed, and some go the other way, so that the time a candidate takes
// shared and alone is known as the run goes: after each window of weighed
// jobs, once both ways have been weighed, the way whose candidates took
// less time is the way the next jobs go. Each job done alone to weigh
// sharing costs what sharing saves on it, so while the verdicts keep to
// sharing those jobs come further apart.
class SharePolicy {
 public:
  struct Turn {
    bool share;  // the job is shared
    bool weigh;  // its time is to be told to weighed()
    bool rest;   // the workers are to sleep: the job is the caller's alone
  };

  // The next job that could be shared: sharing, every probe-th job is done
  // alone (every FIRST_PROBE-th at first, for a first verdict soon); alone,
  // a few jobs in a row are shared every ALONE_PROBE, the first of them not
  // weighed: it wakes the workers, asleep since the last.
  Turn next() {
    ++eligible_;
    if (eligible_ <= FIRST_WINDOW) return Turn{eligible_ % FIRST_PROBE != 0, true, false};
    if (sharing_) return Turn{eligible_ % probeEvery_ != 0, true, false};
    const uint64_t r = eligible_ % ALONE_PROBE;
    // The jobs done alone are not weighed against workers that look on.
    return Turn{r < SHARED_IN_A_ROW, r != 0, r >= SHARED_IN_A_ROW};
  }

  // A weighed job's candidates took `seconds`, shared or alone.
  void weighed(bool shared, double seconds, double candidates) {
    Weight& w = shared ? sharedWeight_ : aloneWeight_;
    w.seconds += seconds;
    w.candidates += candidates;
    if (++weighed_ < (eligible_ <= FIRST_WINDOW ? FIRST_WINDOW : WINDOW)) return;
    if (sharedWeight_.candidates == 0 || aloneWeight_.candidates == 0) return;
    const bool wasSharing = sharing_;
    sharing_ = sharedWeight_.seconds * aloneWeight_.candidates <=
               aloneWeight_.seconds * sharedWeight_.candidates;
    probeEvery_ = wasSharing && sharing_
                      ? (2 * probeEvery_ < MAX_PROBE ? 2 * probeEvery_ : MAX_PROBE)
                      : PROBE;
    weighed_ = 0;
    sharedWeight_ = aloneWeight_ = Weight();
  }

  bool sharing() const { return sharing_; }
  uint64_t probeEvery() const { return probeEvery_; }

  static constexpr uint64_t PROBE = 16;
  static constexpr uint64_t MAX_PROBE = 128;
  static constexpr uint64_t FIRST_PROBE = 4;
  static constexpr uint64_t ALONE_PROBE = 64;
  static constexpr uint64_t SHARED_IN_A_ROW = 4;
  static constexpr uint64_t FIRST_WINDOW = 16;
  static constexpr uint64_t WINDOW = 64;

 private:
  struct Weight {
    double seconds = 0;
    double candidates = 0;
  };

  uint64_t eligible_ = 0;  // jobs that could be shared so far
  uint64_t weighed_ = 0;   // since the last verdict
  Weight sharedWeight_, aloneWeight_;
  bool sharing_ = true;
  uint64_t probeEvery_ = PROBE;
};

#endif  // VXMEND_IMAGE_PATCH_SHARE_POLICY_H_
