// How a recording's stream is doing: what its packets are (the stream inspector), what was lost
// on the way and why, and the box's bus resets and reconnects. The capture thread feeds it every
// batch; the loop's thread reads whole figures, logs each fault once per episode (FaultLog) and
// writes the summary line of each recorded file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/avs/avs.h"
#include "platform/avs/stream_inspector.h"
#include "platform/avs/stream_text.h"
#include "platform/loop/event_loop.h"

namespace recording {

// Every figure of a stream at one moment. The counts only grow over a recording (a retune
// starts the program anew, not the counts), so that two readings subtract.
struct HealthFigures {
  avs::StreamInspector::Report stream;  // counts summed over every channel of the recording
  uint64_t counterGapLost = 0;  // packets lost to jumps of the data block counter (bus, card)
  uint64_t overrunLost = 0;     // packets lost because the stream's delivery queue was full
  uint64_t writeLost = 0;       // packets that could not be written to the file
  uint64_t uploadLost = 0;      // packets an upload's full queue did not take
  uint64_t busResets = 0;
  uint64_t reconnects = 0;
  // Bus resets after which the stream's packets came again, and how long the last one took.
  uint64_t resumes = 0;
  int64_t lastResumeMs = 0;
  // Silences of a second or more between two batches, and how long the last one lasted; and
  // how long it has been, at this reading, since the last batch (or since the stream started).
  // Measured on the steady clock where the batches arrive, whatever clock the loop runs on.
  uint64_t silences = 0;
  int64_t lastSilenceMs = 0;
  int64_t quietMs = 0;

  uint64_t lost() const { return counterGapLost + overrunLost + writeLost + uploadLost; }
  // This reading less an earlier one of the same recording: the counts in between; the program,
  // the last sy, encryptedNow and the bit rate are this reading's.
  HealthFigures since(const HealthFigures& earlier) const;
};

// Packets that came encrypted: with EMI set, or scrambled (a box may do either or both).
uint64_t encryptedPackets(const avs::StreamInspector::Report& stream);
// The losses by cause: "0 packets lost", or "300 packets lost (280 to gaps in the data block
// counter, 20 to a full delivery queue)".
std::string lossText(const HealthFigures& figures);

// What the stream is now, for a status line: "program 1: 0x0100 MPEG-2 video, 38.8 Mbit/s, 0
// continuity errors, clear" (or "encrypted").
std::string healthText(const HealthFigures& figures);

class StreamHealth {
 public:
  StreamHealth() = default;
  StreamHealth(const StreamHealth&) = delete;
  StreamHealth& operator=(const StreamHealth&) = delete;

  // Capture thread: one batch as the stream handed it over, at `now`.
  void inspect(std::span<const uint8_t> packets, uint8_t sy, loop::TimePoint now);
  // Any thread: a stream's report of lost packets. (Packets without their sync byte are counted
  // by the inspector as they arrive: the backend's report of them is not counted again.)
  void count(avs::StreamMessage message, uint32_t n);
  // Any thread: a message about the box (bus resets and reconnects are counted).
  void count(avs::DeviceMessage message);
  // Loop thread: the stream (re)started; a silence counts from now.
  void streamStarted();
  // The box is going to another channel: its program is looked for anew; the counts go on.
  void restart();
  // Any thread. `writeLost` and `uploadLost` are the capture file's and the uploads' own counts,
  // which the caller adds.
  HealthFigures figures(uint64_t writeLost, uint64_t uploadLost) const;
  // Calls `proved` once, on the capture thread, after the first batch that leaves a program
  // present and the stream not encrypted; replaces an earlier watch. stopWatching() drops it.
  void watchForProgram(std::function<void()> proved);
  void stopWatching();

 private:
  mutable std::mutex mutex_;             // taken once per batch, and by whoever reads the figures
  avs::StreamInspector inspector_;       // guarded by mutex_
  avs::StreamInspector::Report before_;  // guarded by mutex_: the counts of earlier channels
  bool beforeAny_ = false;               // guarded by mutex_
  std::function<void()> proved_;         // guarded by mutex_
  std::atomic<uint64_t> counterGapLost_{0};
  std::atomic<uint64_t> overrunLost_{0};
  std::atomic<uint64_t> busResets_{0};
  std::atomic<uint64_t> reconnects_{0};
  // The steady clock's time (ns) of the last bus reset, while no batch has come since: the
  // capture thread then notes how long the stream took to resume.
  std::atomic<int64_t> resetAtNs_{0};
  std::atomic<bool> resumeAwaited_{false};
  std::atomic<uint64_t> resumes_{0};
  std::atomic<int64_t> lastResumeMs_{0};
  // The steady clock's time (ns) of the last batch, or of the stream's start; and the silences.
  std::atomic<int64_t> lastBatchNs_{0};
  std::atomic<uint64_t> silences_{0};
  std::atomic<int64_t> lastSilenceMs_{0};
};

// The fault lines of one box while it records: each kind of fault (lost packets by cause,
// continuity errors, packets marked with a transport error or without their sync byte,
// encryption, no data, a bus reset until the stream resumes) is told by one
// line when it begins and one when it ends with its total, at most one line a second per kind,
// however long the episode. Fed one reading a second on the loop's thread.
class FaultLog {
 public:
  // `box` names the box in every line.
  explicit FaultLog(std::string box) : box_(std::move(box)) {}

  // The lines that reading `now` (taken at `at`, on channel `channel`) begins or ends, in a
  // fixed order. The first reading only sets the start.
  std::vector<std::string> observe(const HealthFigures& now, loop::TimePoint at,
                                   const std::string& channel);
  // The lines of the episodes still running when the recording ends (their totals).
  std::vector<std::string> finish(loop::TimePoint at);

 private:
  struct Episode {
    const char* ends;  // the line's words when it ends, before its total
    bool active = false;
    uint64_t total = 0;
    loop::TimePoint began{};
  };
  // Grows `episode` by `delta`: a line when it begins, or (with no growth) ends.
  void track(Episode& episode, uint64_t delta, loop::TimePoint at, const std::string& begins,
             std::vector<std::string>& lines);
  // Ends a running episode with the line of its total.
  void close(Episode& episode, loop::TimePoint at, std::vector<std::string>& lines);

  const std::string box_;
  std::optional<HealthFigures> last_;
  Episode gap_{"loss to gaps in the data block counter ended, packets lost"};
  Episode overrun_{"loss to a full delivery queue ended, packets lost"};
  Episode write_{"loss to failed writes ended, packets lost"};
  Episode upload_{"loss to a full upload queue ended, packets lost"};
  Episode continuity_{"continuity errors ended, errors"};
  Episode transport_{"transport errors ended, packets"};
  Episode sync_{"packets without a sync byte ended, packets"};
  bool encrypted_ = false;
  uint64_t encryptedAtStart_ = 0;
  bool silent_ = false;
};

}  // namespace recording
