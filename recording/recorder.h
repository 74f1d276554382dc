// The box's recordings: at most one at a time, started and ended here only, and the delayed
// power-off that follows each one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/background.h"
#include "platform/loop/event_loop.h"
#include "recording/file_access.h"
#include "recording/file_writer.h"
#include "recording/recording.h"
#include "tuner/power_off.h"
#include "tuner/tuner.h"

namespace recording {

class Recorder {
 public:
  // `tuner` (and `writer`, through which capture files are written) must outlive the recorder.
  explicit Recorder(tuner::Tuner& tuner, FileWriter& writer = posixFileWriter());
  // Ends a recording in progress without arming a power-off; drops a pending power-off.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Finds the box ("Cannot find device '<selector>'"), ends a running recording ("A recording
  // already in progress, ending it now!" to stderr, no power-off), drops a pending or spent
  // power-off, then opens, tunes and starts a new one (Recording::start). On failure nothing is
  // recording afterwards and the exception goes on; a box that was switched on before the
  // failure gets the power-off armed, as a stopped recording does. A recording with 1 <= durationMs
  // <= 604799999 is stopped by itself when that time has passed; any other duration runs until
  // stopped. `ringSize` > 0: a ring of that size. The file is opened through the file access
  // given with setFileAccess(), if any (Recording::start).
  void start(const std::string& channel, int64_t durationMs, const std::string& fileName,
             int64_t ringSize);
  // start() with the channel-change delay waited out on a loop timer (Recording's asynchronous
  // start): the same steps and failures, told to `done` exactly once, at once or when the box
  // has settled. Meanwhile current() is null, starting() is true, and a power-off that falls
  // due leaves the box on. Nothing else may start, stop or touch the recorder meanwhile: the
  // command table queues the box's commands behind it.
  void start(const std::string& channel, int64_t durationMs, const std::string& fileName,
             int64_t ringSize, Recording::Done done);
  // The asynchronous start sending the stream through `upload` (Recording::startUpload) instead
  // of into a file; the ring is the upload's.
  void start(const std::string& channel, int64_t durationMs, std::unique_ptr<Upload> upload,
             Recording::Done done);
  // The current recording's asynchronous switch (Recording::switchTo, switchToUpload): the same
  // work and replies, but a switch whose new stream the stream check refuses ends the recording
  // (and arms the power-off), as a refused start does. There must be a current recording.
  void switchTo(const std::string& channel, const std::string& fileName, const FileAccess* access,
                Recording::Done done);
  void switchTo(const std::string& channel, std::unique_ptr<Upload> upload, Recording::Done done);
  // Whether an asynchronous start is waiting for its box to settle.
  bool starting() const { return starting_ != nullptr; }
  // Ends the current recording, if any, and arms the power-off for its device. The stream and
  // the device end at once; an upload's rest and CLOSE go on a thread of their own (up to 5 s),
  // and `done`, when given, is told once they have (at once when nothing uploads). The loop goes
  // on serving meanwhile.
  void stop(Recording::Done done = nullptr);
  // Tunes the box to `channel` for a command that names it while it records nothing (a channel
  // scan): finds, opens and switches on the box, sends the channel and closes it again, then
  // tells `done` once the channel-change delay has passed on the loop's clock (at once on a
  // failure: "Cannot find device '<selector>'", "Could not open device <name>", or the tuning's).
  // The power-off is armed afterwards, as after a recording. While recording, the recording
  // retunes (Recording::tune) instead. Nothing else may start, stop or tune meanwhile.
  void tune(const std::string& channel, Recording::Done done);
  // Whether an idle tune waits for its box to boot or to settle.
  bool tuning() const { return tuneDone_ != nullptr; }
  // The recording in progress, or null.
  Recording* current() const { return current_.get(); }
  // The recording an asynchronous start is making, while starting(); else null.
  const Recording* startingRecording() const { return starting_.get(); }
  // The summary lines of the last kSummariesKept files or uploads this recorder's recordings
  // ended (Recording::onSummary), oldest first.
  static constexpr size_t kSummariesKept = 10;
  const std::deque<std::string>& summaries() const { return summaries_; }

  // The checks and safe opening for the files of later starts, and for whoever switches or
  // sizes files on the recorder's behalf (the command table); null: names are opened as given.
  // `access` must outlive the recorder, or be replaced first.
  void setFileAccess(const FileAccess* access) { fileAccess_ = access; }
  const FileAccess* fileAccess() const { return fileAccess_; }

  tuner::PowerOff& powerOff() { return powerOff_; }
  const tuner::PowerOff& powerOff() const { return powerOff_; }
  // The time the current recording stops by itself, if it has one.
  bool hasEndTime() const { return endTimer_.pending(); }
  loop::TimePoint endTime() const { return endTimer_.due(); }

 private:
  // Ends the running recording and drops the power-off, before a start; the box to start on,
  // or the throw "Cannot find device '<selector>'".
  avs::Device& prepareStart();
  // Takes on a started recording (or, on `failure`, ends it and arms the power-off) and arms
  // its end time.
  // The asynchronous starts: `begin` starts the recording made, telling its callback.
  void startAsync(int64_t durationMs, int64_t ringSize,
                  const std::function<void(Recording&, Recording::Done)>& begin,
                  Recording::Done done);
  void finishStart(std::unique_ptr<Recording> recording, avs::Device& device, int64_t durationMs,
                   std::exception_ptr failure);
  // An idle tune once its box is on: sends the channel, closes the box, and tells tuneDone_
  // after the channel-change delay (at once on a failure), arming the power-off.
  void sendIdleChannel(avs::Device& device, const std::string& channel);
  void idleChannelSent(avs::Device& device, std::exception_ptr failure);
  // Wraps a switch's `done`: a refused stream stops the recording before `done` hears of it.
  Recording::Done endingIfRefused(Recording::Done done);
  // Destroys `recording` at once, its upload (if any) finished on finishing_; `done` as stop().
  void retire(std::unique_ptr<Recording> recording, Recording::Done done);

  // Hands each recording's summary lines to summaries_.
  void keepSummaries(Recording& recording);

  tuner::Tuner& tuner_;
  FileWriter& writer_;
  std::deque<std::string> summaries_;  // before the recordings, which add to it as they end
  const FileAccess* fileAccess_ = nullptr;
  // Before the recordings: joined after they have gone, so that their uploads end first.
  loop::Background finishing_;
  tuner::PowerOff powerOff_;
  std::unique_ptr<Recording> current_;
  std::unique_ptr<Recording> starting_;  // an asynchronous start waiting for its box
  loop::Timer endTimer_;
  // An idle tune's channel-change delay, and the Done it tells (set while the tune runs).
  loop::Timer tuneSettle_;
  Recording::Done tuneDone_;
  // Held weakly by an asynchronous start's completion, which a recorder that has gone skips.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace recording
