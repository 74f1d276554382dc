// A recording's stream health: the inspector behind a lock taken once per batch, the losses and
// the box's messages as counters, and the episodes of faults told as log lines.
#include "recording/stream_health.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace recording {

namespace {

using Report = avs::StreamInspector::Report;

// No batch for this long is a silence worth telling.
constexpr int64_t kSilenceNs = 1000000000;

// Nanoseconds since the steady clock's own epoch, so a value means something only against another
// one from here. The atomics below keep 0 for "not set yet".
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The counts of a report, which only grow while a recording lasts.
constexpr uint64_t Report::*kCounts[] = {&Report::packets,          &Report::withoutSync,
                                         &Report::nullPackets,      &Report::transportErrors,
                                         &Report::scrambledPackets, &Report::encryptedPackets,
                                         &Report::continuityErrors, &Report::pcrPackets};

// `state` (its program and the moment's state) with each count c made op(c, other's c).
template <class Op>
Report withCounts(const Report& state, const Report& other, Op op) {
  Report result = state;
  // What is not listed in kCounts comes from `state` untouched. A new count in Report has to be
  // listed there too, or a restart would drop its earlier sum and since() would return it whole.
  for (uint64_t Report::*count : kCounts) result.*count = op(result.*count, other.*count);
  return result;
}

// The counts of `a` and `b` added (the program and the moment's state are b's).
Report addCounts(const Report& a, const Report& b) { return withCounts(b, a, std::plus<>()); }

// The counts are unsigned: `earlier` must be the older reading of the same recording, or a
// difference wraps round to a huge number.
Report subtractCounts(const Report& now, const Report& earlier) {
  return withCounts(now, earlier, std::minus<>());
}

std::string seconds(loop::Duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

// Takes the millisecond figures, such as lastSilenceMs: 3900 becomes "3.9 s". Episodes pass a
// loop::Duration and reach the other overload directly.
std::string seconds(int64_t milliseconds) {
  return seconds(
      std::chrono::duration_cast<loop::Duration>(std::chrono::milliseconds(milliseconds)));
}

}  // namespace

// Starts from a copy of this reading, so what is not subtracted stays as read now. That includes
// lastResumeMs, lastSilenceMs and quietMs, which are lengths and not counts.
HealthFigures HealthFigures::since(const HealthFigures& earlier) const {
  HealthFigures difference = *this;
  difference.stream = subtractCounts(stream, earlier.stream);
  difference.counterGapLost -= earlier.counterGapLost;
  difference.overrunLost -= earlier.overrunLost;
  difference.writeLost -= earlier.writeLost;
  difference.uploadLost -= earlier.uploadLost;
  difference.busResets -= earlier.busResets;
  difference.reconnects -= earlier.reconnects;
  difference.resumes -= earlier.resumes;
  difference.silences -= earlier.silences;
  return difference;
}

// One packet can be in both counts, so adding them could count it twice: 100 packets with both
// marks give 100 here, not 200.
uint64_t encryptedPackets(const Report& stream) {
  return std::max(stream.encryptedPackets, stream.scrambledPackets);
}

std::string lossText(const HealthFigures& figures) {
  std::string text = std::to_string(figures.lost()) + " packets lost";
  std::string causes;
  // A cause with no losses is left out, and with none at all the text ends before the brackets.
  // writeLost 3 alone gives "3 packets lost (3 to failed writes)".
  const auto add = [&causes](uint64_t count, const char* cause) {
    if (count == 0) return;
    causes += (causes.empty() ? "" : ", ") + std::to_string(count) + " to " + cause;
  };
  add(figures.counterGapLost, "gaps in the data block counter");
  add(figures.overrunLost, "a full delivery queue");
  add(figures.writeLost, "failed writes");
  add(figures.uploadLost, "a full upload queue");
  if (!causes.empty()) text += " (" + causes + ")";
  return text;
}

// The program, bit rate and encryption are the moment's, while the continuity errors are the count
// held in `figures`, which a restart does not clear.
std::string healthText(const HealthFigures& figures) {
  return avs::programText(figures.stream) + ", " + avs::bitRateText(figures.stream.bitsPerSecond) +
         ", " + std::to_string(figures.stream.continuityErrors) + " continuity errors, " +
         (figures.stream.encryptedNow ? "encrypted" : "clear");
}

void StreamHealth::inspect(std::span<const uint8_t> packets, uint8_t sy, loop::TimePoint now) {
  const int64_t steady = steadyNs();
  // Swapping in this batch's time and taking out the previous one is a single step. A previous
  // time of 0 means neither a start nor a batch came before, so there is no silence to measure.
  const int64_t previous = lastBatchNs_.exchange(steady, std::memory_order_relaxed);
  if (previous != 0 && steady - previous >= kSilenceNs) {
    lastSilenceMs_.store((steady - previous) / 1000000, std::memory_order_relaxed);
    silences_.fetch_add(1, std::memory_order_relaxed);
  }
  // The plain load spares the usual batch an atomic exchange. The exchange then takes the flag
  // down, so several resets before one batch make one resume, timed from the last of them.
  if (resumeAwaited_.load(std::memory_order_relaxed) && resumeAwaited_.exchange(false)) {
    lastResumeMs_.store((steady - resetAtNs_.load()) / 1000000, std::memory_order_relaxed);
    resumes_.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  inspector_.inspect(packets, sy, now);
  // With nobody watching, the batch is done without asking the inspector for a report.
  if (!proved_) return;
  const Report report = inspector_.report();
  // The watch stays in place here, and the next batch is judged again.
  if (report.presentProgram() == nullptr || report.encryptedNow) return;
  // The watch is cleared before the call, so a later batch cannot call it again. It runs with
  // mutex_ held, and std::mutex is not recursive: `proved` must not call figures(), restart(),
  // watchForProgram() or stopWatching() on this object.
  std::function<void()> proved = std::move(proved_);
  proved_ = nullptr;
  proved();
}

// A program that is already present is told with the next batch, since only inspect() looks at the
// watch.
void StreamHealth::watchForProgram(std::function<void()> proved) {
  std::lock_guard<std::mutex> lock(mutex_);
  proved_ = std::move(proved);
}

// inspect() calls the watch under the same lock, so once this returns the callback is neither
// running nor still to come.
void StreamHealth::stopWatching() {
  std::lock_guard<std::mutex> lock(mutex_);
  proved_ = nullptr;
}

void StreamHealth::count(avs::StreamMessage message, uint32_t n) {
  switch (message) {
    case avs::StreamMessage::kCounterGap:
      counterGapLost_.fetch_add(n, std::memory_order_relaxed);
      break;
    case avs::StreamMessage::kOverrun:
      overrunLost_.fetch_add(n, std::memory_order_relaxed);
      break;
    case avs::StreamMessage::kBadPacket:
      break;
  }
}

void StreamHealth::count(avs::DeviceMessage message) {
  if (message == avs::DeviceMessage::kBusReset) {
    busResets_.fetch_add(1, std::memory_order_relaxed);
    // The time is stored before the flag is raised, so a capture thread that sees the flag finds
    // the time of this reset or a later one.
    resetAtNs_.store(steadyNs());
    resumeAwaited_.store(true);
  } else if (message == avs::DeviceMessage::kReconnected) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Moves the last batch's time forward, so that a pause while the stream was stopped is not taken
// for a silence by the next batch.
void StreamHealth::streamStarted() { lastBatchNs_.store(steadyNs(), std::memory_order_relaxed); }

void StreamHealth::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counts are saved before reset() clears them, and under one lock, so figures() cannot see
  // them missing or added twice.
  before_ = addCounts(before_, inspector_.report());
  beforeAny_ = true;
  inspector_.reset();
}

HealthFigures StreamHealth::figures(uint64_t writeLost, uint64_t uploadLost) const {
  HealthFigures figures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The inspector's report goes second, as addCounts keeps the state of its second argument: the
    // program shown is the present channel's.
    figures.stream = beforeAny_ ? addCounts(before_, inspector_.report()) : inspector_.report();
  }
  figures.counterGapLost = counterGapLost_.load(std::memory_order_relaxed);
  figures.overrunLost = overrunLost_.load(std::memory_order_relaxed);
  figures.writeLost = writeLost;
  figures.uploadLost = uploadLost;
  figures.busResets = busResets_.load(std::memory_order_relaxed);
  figures.reconnects = reconnects_.load(std::memory_order_relaxed);
  figures.resumes = resumes_.load(std::memory_order_relaxed);
  figures.lastResumeMs = lastResumeMs_.load(std::memory_order_relaxed);
  figures.silences = silences_.load(std::memory_order_relaxed);
  figures.lastSilenceMs = lastSilenceMs_.load(std::memory_order_relaxed);
  // Read before the clock, so a batch arriving in between cannot make quietMs negative. Before any
  // start or batch quietMs is 0, which FaultLog does not take for a silence.
  const int64_t last = lastBatchNs_.load(std::memory_order_relaxed);
  figures.quietMs = last == 0 ? 0 : (steadyNs() - last) / 1000000;
  return figures;
}

void FaultLog::track(Episode& episode, uint64_t delta, loop::TimePoint at,
                     const std::string& begins, std::vector<std::string>& lines) {
  // A reading without growth ends the episode, and close() does nothing if none was running.
  if (delta == 0) {
    close(episode, at, lines);
    return;
  }
  if (!episode.active) {
    episode.active = true;
    episode.total = 0;
    episode.began = at;
    lines.push_back(box_ + ": " + begins + ": " + std::to_string(delta));
  }
  // The first growth is added as well as told. Growths of 100, 120 and 80, then 0, a second apart,
  // begin with "100" and end with "300 in 3.0 s".
  episode.total += delta;
}

void FaultLog::close(Episode& episode, loop::TimePoint at, std::vector<std::string>& lines) {
  if (!episode.active) return;
  lines.push_back(box_ + ": " + episode.ends + ": " + std::to_string(episode.total) + " in " +
                  seconds(at - episode.began));
  episode.active = false;
}

std::vector<std::string> FaultLog::observe(const HealthFigures& now, loop::TimePoint at,
                                           const std::string& channel) {
  std::vector<std::string> lines;
  if (!last_) {
    last_ = now;
    return lines;
  }
  const HealthFigures delta = now.since(*last_);
  const std::string on = channel.empty() ? std::string() : " on channel " + channel;

  track(gap_, delta.counterGapLost, at, "packets lost" + on + " to a gap in the data block counter",
        lines);
  track(overrun_, delta.overrunLost, at, "packets lost" + on + " to a full delivery queue", lines);
  track(write_, delta.writeLost, at, "packets lost" + on + " to a failed write", lines);
  track(upload_, delta.uploadLost, at, "packets lost" + on + " to a full upload queue", lines);
  track(continuity_, delta.stream.continuityErrors, at, "continuity errors in the stream" + on,
        lines);
  track(transport_, delta.stream.transportErrors, at, "packets marked with a transport error" + on,
        lines);
  track(sync_, delta.stream.withoutSync, at, "packets without a sync byte" + on, lines);

  // Encryption is a state: told when it comes and when it goes.
  if (delta.stream.packets > 0 && now.stream.encryptedNow != encrypted_) {
    // Taken over only from a reading that brought packets, so a stalled stream does not change the
    // state.
    encrypted_ = now.stream.encryptedNow;
    if (encrypted_) {
      // The count starts from the reading before, so the encrypted packets that came between it
      // and this one are in the total told at the end.
      encryptedAtStart_ = encryptedPackets(last_->stream);
      lines.push_back(box_ + ": the stream" + on + " is encrypted (copy-protected)");
    } else {
      lines.push_back(box_ + ": the stream" + on + " is clear again after " +
                      std::to_string(encryptedPackets(now.stream) - encryptedAtStart_) +
                      " encrypted packets");
    }
  }

  // Silence is measured where the batches arrive: a silence that has ended since the last
  // reading is told with its length, one still going on once.
  if (delta.silences > 0) {
    // The silence began and ended between two readings, so its beginning is told first to keep the
    // lines in pairs.
    if (!silent_) lines.push_back(box_ + ": no data from the box" + on + " for 1.0 s or more");
    lines.push_back(box_ + ": data again" + on + " after " + seconds(now.lastSilenceMs) +
                    " without");
    silent_ = false;
  }
  // No ended silence was counted, so streamStarted() moved the time. The flag is dropped without a
  // line, and the next silence is told afresh.
  if (silent_ && now.quietMs < 1000) silent_ = false;  // the stream was started anew
  if (!silent_ && now.quietMs >= 1000) {
    silent_ = true;
    lines.push_back(box_ + ": no data from the box" + on + " for " + seconds(now.quietMs));
  }

  if (delta.busResets > 0)
    lines.push_back(box_ + ": " + std::to_string(delta.busResets) + " bus reset" +
                    (delta.busResets == 1 ? "" : "s") + " while recording" + on);
  if (delta.reconnects > 0)
    lines.push_back(box_ + ": connection to the box restored " + std::to_string(delta.reconnects) +
                    (delta.reconnects == 1 ? " time" : " times"));
  // Several resumes between two readings share one line, with the length of the last one.
  if (delta.resumes > 0)
    lines.push_back(box_ + ": the stream resumed " + std::to_string(now.lastResumeMs) +
                    " ms after the bus reset");
  // Replaced last, since the encryption step above still needs the reading before.
  last_ = now;
  return lines;
}

std::vector<std::string> FaultLog::finish(loop::TimePoint at) {
  std::vector<std::string> lines;
  // The same order as in observe(). Encryption and silence are flags and not episodes, so they get
  // no closing line.
  for (Episode* episode : {&gap_, &overrun_, &write_, &upload_, &continuity_, &transport_, &sync_})
    close(*episode, at, lines);
  return lines;
}

}  // namespace recording
