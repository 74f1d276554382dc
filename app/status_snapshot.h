// What the status page, its JSON and its metrics show: plain data, made on the loop's thread
// once a second (StatusHistory) and read by the HTTP thread, which never looks at the recorder,
// the tuner or the devices themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording/stream_health.h"

namespace app {

using WallClock = std::chrono::system_clock;

// The words for a box's state, as the page, the JSON and the metrics say them.
inline constexpr const char* kBoxStates[] = {"idle",      "tuning",    "checking the stream",
                                             "recording", "uploading", "switched off"};

// The last failure reply a command of a box got.
struct StatusFailure {
  std::string reply;
  WallClock::time_point at;
};

// One box as the daemon reads it each second on the loop's thread.
struct BoxReading {
  std::string name;  // the offered name
  uint64_t guid = 0;
  std::string state;  // one of kBoxStates
  std::string channel;
  std::string destination;  // the file or the upload's name; empty when none
  bool upload = false;
  int64_t destinationBytes = 0;
  // The recording's own figures, while one runs; `recording` tells one recording from the next
  // (its address, compared only while it lives).
  const void* recording = nullptr;
  int64_t bytesWritten = 0;
  recording::HealthFigures health;
  std::optional<StatusFailure> lastFailure;
  std::vector<std::string> summaries;  // the last recordings' summary lines, oldest first
};

// The counts of a box since the daemon started: those of its ended recordings and of the one
// running, so that they only grow.
struct BoxTotals {
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t counterGapLost = 0, overrunLost = 0, writeLost = 0, uploadLost = 0;
  uint64_t continuityErrors = 0;
  uint64_t busResets = 0, reconnects = 0;
  uint64_t lost() const { return counterGapLost + overrunLost + writeLost + uploadLost; }
};

// One box as the page shows it.
struct BoxStatus {
  BoxReading reading;
  BoxTotals totals;
  uint64_t bitRate = 0;        // bits per second now
  uint64_t bitRateMinute = 0;  // the mean of the last 60 one-second samples
  // The one-second samples of the bit rate, oldest first, at most kGraphSamples.
  std::vector<uint32_t> samples;
  // The bit rate has been below a third of its one-hour median (taken while recording) for a
  // minute; packets were lost in the last ten minutes.
  bool lowBitRate = false;
  bool recentLosses = false;
  std::optional<WallClock::time_point> lastLoss;
  std::optional<WallClock::time_point> lastContinuityError;
};

// Everything one page shows, at one moment.
struct StatusSnapshot {
  std::string version;
  int64_t uptimeSeconds = 0;
  WallClock::time_point at;
  uint64_t connections = 0;
  std::vector<std::pair<std::string, uint64_t>> commandCounts;  // by verb, in a fixed order
  std::vector<BoxStatus> boxes;
};

}  // namespace app
