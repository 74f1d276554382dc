// The status page's history: samples, carried counts and the marks they give.
#include "app/status_history.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace app {

namespace {

// `totals` with a recording's own counts added.
BoxTotals plus(BoxTotals totals, const recording::HealthFigures& figures, int64_t bytes) {
  // A negative byte count adds 0, since the cast to an unsigned type would turn -1 into a huge
  // total.
  totals.bytes += static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
  totals.packets += figures.stream.packets;
  totals.counterGapLost += figures.counterGapLost;
  totals.overrunLost += figures.overrunLost;
  totals.writeLost += figures.writeLost;
  totals.uploadLost += figures.uploadLost;
  totals.continuityErrors += figures.stream.continuityErrors;
  totals.busResets += figures.busResets;
  totals.reconnects += figures.reconnects;
  return totals;
}

// Appends `value` and drops the oldest entry once `bound` are held. The equality test is enough
// because a ring grows by one per call; `bound` must not be 0, or the first call would pop an
// empty deque.
template <typename T>
void pushBounded(std::deque<T>& ring, T value, size_t bound) {
  if (ring.size() == bound) ring.pop_front();
  ring.push_back(value);
}

}  // namespace

std::vector<BoxStatus> StatusHistory::observe(std::vector<BoxReading> readings,
                                              WallClock::time_point at) {
  std::vector<BoxStatus> statuses;
  statuses.reserve(readings.size());
  for (BoxReading& reading : readings) {
    Box& box = boxes_[reading.guid];
    // The same recording while its address is the one seen last and its counts have not gone
    // back (a new recording at a freed one's address starts from 0).
    const bool same = reading.recording != nullptr && reading.recording == box.recording &&
                      reading.health.stream.packets >= box.lastFigures.stream.packets &&
                      reading.bytesWritten >= box.lastBytes;
    // Taken before the box changes, so the losses and errors of this reading show as a rise over
    // it.
    const BoxTotals earlier = plus(box.before, box.lastFigures, box.lastBytes);
    // The ended recording's last counts move into `before` once: with 100 packets before and 40
    // last seen, `before` becomes 140, and a new recording at 5 gives 145. Clearing `recording`
    // keeps later idle readings from adding them again.
    if (box.recording != nullptr && !same) {
      box.before = earlier;
      box.recording = nullptr;
      box.lastFigures = {};
      box.lastBytes = 0;
    }
    if (reading.recording != nullptr) {
      box.recording = reading.recording;
      box.lastFigures = reading.health;
      box.lastBytes = reading.bytesWritten;
    }

    BoxStatus status;
    status.totals = plus(box.before, box.lastFigures, box.lastBytes);
    if (status.totals.lost() > earlier.lost()) box.lastLoss = at;
    if (status.totals.continuityErrors > earlier.continuityErrors) box.lastContinuityError = at;
    status.lastLoss = box.lastLoss;
    status.lastContinuityError = box.lastContinuityError;
    // The mark ends exactly kLossSeconds after the last loss: 599 s still counts, 600 s does not.
    status.recentLosses = box.lastLoss && at - *box.lastLoss < std::chrono::seconds(kLossSeconds);

    const bool recording = reading.recording != nullptr;
    const uint64_t rate = recording ? reading.health.stream.bitsPerSecond : 0;
    const auto sample = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
    // Idle seconds enter `samples` as 0 but stay out of `recordingSamples`, where they would pull
    // the median down.
    pushBounded(box.samples, sample, kMedianSamples);
    if (recording) pushBounded(box.recordingSamples, sample, kMedianSamples);
    status.bitRate = rate;

    // Low: recording, with a minute of history at least, below a third of the median.
    bool low = false;
    if (recording && box.recordingSamples.size() >= static_cast<size_t>(kLowSeconds)) {
      // Sorted in a copy, because nth_element reorders its range and the ring must stay oldest
      // first.
      std::vector<uint32_t> sorted(box.recordingSamples.begin(), box.recordingSamples.end());
      const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
      std::nth_element(sorted.begin(), middle, sorted.end());
      // Multiplying in 64 bits avoids overflow and rounding: against a median of 9000000, 2999999
      // is low and 3000000 is not.
      low = uint64_t{sample} * 3 < uint64_t{*middle};
    }
    // One second that is not low, or not recording, starts the count again from 0.
    box.lowFor = low ? box.lowFor + 1 : 0;
    status.lowBitRate = box.lowFor >= kLowSeconds;

    // With fewer than 60 samples, the mean is taken over those there are.
    const size_t minute = std::min<size_t>(box.samples.size(), 60);
    uint64_t sum = 0;
    for (auto it = box.samples.end() - static_cast<std::ptrdiff_t>(minute); it != box.samples.end();
         ++it)
      sum += *it;
    status.bitRateMinute = minute ? sum / minute : 0;
    const size_t drawn = std::min(box.samples.size(), kGraphSamples);
    status.samples.assign(box.samples.end() - static_cast<std::ptrdiff_t>(drawn),
                          box.samples.end());

    // Moved last, since the steps above still read its figures.
    status.reading = std::move(reading);
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace app
