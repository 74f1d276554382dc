// The history behind the status page, kept on the loop's thread: each box's bit rate sampled
// once a second (an hour of it, for the median a low rate is measured against, of which the
// page draws the last ten minutes), its counts carried over from one recording to the next, and
// when it last lost packets.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "app/status_snapshot.h"

namespace app {

// The samples the page's graph draws: ten minutes at one a second.
inline constexpr size_t kGraphSamples = 600;

class StatusHistory {
 public:
  // The samples the median is taken over: an hour.
  static constexpr size_t kMedianSamples = 3600;
  // How long a low rate must last, and how long losses mark a box (in one-second samples).
  static constexpr int kLowSeconds = 60;
  static constexpr int kLossSeconds = 600;

  // One second's readings of every box offered, at `at`: the boxes as the page shows them. A box
  // not among the readings keeps its history, for when it comes back.
  std::vector<BoxStatus> observe(std::vector<BoxReading> readings, WallClock::time_point at);

 private:
  struct Box {
    std::deque<uint32_t> samples;           // the last kMedianSamples, oldest first
    std::deque<uint32_t> recordingSamples;  // those taken while recording, for the median
    const void* recording = nullptr;        // the recording seen last
    recording::HealthFigures lastFigures;   // its figures then
    int64_t lastBytes = 0;                  // and its bytes
    BoxTotals before;                       // the counts of the recordings before it
    int lowFor = 0;                         // seconds the rate has been low, in a row
    std::optional<WallClock::time_point> lastLoss, lastContinuityError;
  };
  std::map<uint64_t, Box> boxes_;  // by GUID
};

}  // namespace app
