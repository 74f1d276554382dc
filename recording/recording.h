// One running capture from a box into one output file at a time: the open device, its receiver
// stream and the capture file. Made and ended by the Recorder (recorder.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/avs/avs.h"
#include "platform/loop/background.h"
#include "platform/loop/event_loop.h"
#include "recording/capture.h"
#include "recording/file_access.h"
#include "recording/file_writer.h"
#include "recording/stream_health.h"
#include "recording/upload.h"
#include "tuner/tuner.h"

namespace recording {

class Recording {
 public:
  // Told once how an asynchronous start, tune or switch ended: null on success, else what the
  // synchronous form would have thrown. It may destroy the recording.
  using Done = std::function<void(std::exception_ptr failure)>;

  // Opens `device` (start() switches it on); throws StringException "Could not open device
  // <name>".
  // `ringSize` > 0 records into a ring of that size (BUFFER), otherwise into plain files; the
  // capture files are written through `writer`.
  Recording(tuner::Tuner& tuner, avs::Device& device, int64_t ringSize,
            FileWriter& writer = posixFileWriter());
  // Ends the recording: the stream first (no packet comes afterwards), then the device, then
  // the file. A start, tune or switch still waiting out its channel-change delay is abandoned:
  // its Done is told "Not Recording" from the loop (posted, never from inside the destructor).
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Switches the box on (Tuner::switchOn), tunes (unless `channel` is empty), creates the
  // stream, opens `fileName` (created or cut to
  // length 0) and starts the stream. Throws "Could not create MPEGReceiver", "Cannot open file
  // '<name>'", "Could not start the stream of <device>: <reason>" or the tuning failure; the
  // caller then destroys the recording, which nothing may go on calling. With `access` the file
  // is opened through it (FileAccess::openForCapture), and its refusal or failure is thrown with
  // its own message; without, the name is opened as given.
  void start(const std::string& channel, const std::string& fileName,
             const FileAccess* access = nullptr);
  // Retunes, unless `channel` is empty.
  void tune(const std::string& channel);

  // The asynchronous forms of start, tune and switchTo: the same work and failures, but the
  // channel-change delay (and, at a start, a booting box's wait after POWER ON) is waited out on
  // a loop timer, so that the loop goes on serving meanwhile; the rest of the work runs when it
  // fires. `done` is called exactly once: at once
  // when there is no delay to wait (no channel, a delay of 0, or a failure before the wait),
  // else from the timer. One at a time: none may begin while waiting() says yes.
  void start(const std::string& channel, const std::string& fileName, const FileAccess* access,
             Done done);
  void tune(const std::string& channel, Done done);
  void switchTo(const std::string& channel, const std::string& fileName, const FileAccess* access,
                Done done);
  // start and switchTo sending the stream to the media server's upload port instead of a file:
  // `upload` (not yet started) takes every packet from the first batch after the box has
  // settled. A switch moves between two batches as a local one does; then the old upload (or
  // the local file) sends its rest and closes, the new one opens (WRITEOPEN), and only then is
  // `done` told (a refused open is said on standard error: the upload goes on retrying). The
  // old upload's end and the new one's open wait on the network on a thread of their own, up
  // to 5 s each, while the loop goes on serving. The asynchronous local switch ends an upload
  // the same way before it tells `done`.
  void startUpload(const std::string& channel, std::unique_ptr<Upload> upload, Done done);
  void switchToUpload(const std::string& channel, std::unique_ptr<Upload> upload, Done done);
  // The upload taking the stream, or null while it goes into a local file.
  const Upload* upload() const { return upload_.get(); }
  // The upload a switch replaced, while it sends its rest and CLOSE; else null.
  const Upload* retiringUpload() const { return retiring_.get(); }
  // Stops the stream and hands over the upload taking it (null when there is none), unfinished:
  // for whoever ends the recording without waiting on the network here (Upload::finish). The
  // recording then holds still until it is destroyed.
  std::shared_ptr<Upload> releaseUpload();

  // Whether a start, tune or switch is waiting out its channel-change delay, the gaps between
  // its digit keys, its box's boot or the check of its stream.
  bool waiting() const { return settle_.pending() || booting_ || keying_ || checking_; }
  // Whether the stream check of a start or a retuning switch is running (see refused()).
  bool checkingStream() const { return checking_; }

  // The asynchronous start, startUpload and a switch that retunes (switchTo, switchToUpload
  // with another channel) tell `done` only once the stream has proved itself: a program
  // present (its PMT arrived and one of its streams carries packets) and not encrypted, or when
  // the `streamcheck` setting's milliseconds have passed. Then they fail with "No stream from
  // <box> on channel <channel>" (no packet came), "Channel <channel> of <box> is
  // copy-protected" (encrypted: EMI set in the isochronous header, or the program's packets
  // scrambled) or "No program in the stream of <box> on channel <channel>". Such a refusal
  // stops the stream and removes a file that the command created; the recording then holds
  // still, and refused() says so, until it is ended. `streamcheck` 0 checks nothing.
  bool refused() const { return refused_; }

  // The stream's health now: what its packets are, what was lost and why, bus resets.
  HealthFigures health() const;
  // Is also told, on the loop's thread, each summary line ("Recorded file '...' from ...") the
  // recording writes to standard output when a file or upload ends; null: none is told.
  void onSummary(std::function<void(const std::string& line)> told) {
    onSummary_ = std::move(told);
  }

  // A box whose stream stays silent after its connection was made anew, or that is back on the
  // bus after leaving it, may have rebooted onto another channel or wait to be tuned: the
  // recording tunes its channel again (with the channel-change delay), then makes its stream
  // anew, each step said once on standard error. A command's own tuning, or the recording's
  // end, abandons it at once. Nothing is done for a recording that was not tuned.
  bool recovering() const { return recovering_; }

  // Moves the recording to `fileName`, whose count and ring position start at 0 (bytesWritten
  // goes on). The new file is opened first: when it cannot be ("Unable to open <name>"), or it is
  // the file being written ("Already recording into <name>"), this throws and the recording goes
  // on into the old file, stream running.
  //
  // With `channel` empty or the channel tuned now, the change of file falls between two batches
  // of packets while the stream runs: nothing is sent to the box, nothing waited for, and the
  // last packet of the old file and the first of the new one are consecutive. With another
  // channel the stream stops, the box is tuned (with the channel-change delay) and the stream
  // restarts into the new file; when the tuning fails, that is thrown and the stream restarts
  // into the old file. Throws "Could not start the stream of <device>: <reason>" when the
  // stream cannot restart (the recording then holds still until a switch restarts it).
  //
  // With `access` the name is checked and the file opened through it: a name or file it
  // refuses throws its message (nothing is opened or cut), one it cannot open or create
  // "Unable to open <name>"; without, the name is opened as given.
  void switchTo(const std::string& channel, const std::string& fileName,
                const FileAccess* access = nullptr);

  // The channel the box was last tuned to by this recording; empty when it was not tuned or a
  // tuning failed (the box's channel is then unknown).
  const std::string& channel() const { return channel_; }
  // Whether the file being written has been unlinked: noticed within kFileCheckInterval, said
  // once on standard error. A switch to another file clears it.
  bool fileVanished() const { return fileVanished_; }
  static constexpr loop::Duration kFileCheckInterval = std::chrono::seconds(2);

  avs::Device& device() const { return device_; }
  // The open file's name; empty when none is open.
  const std::string& fileName() const { return capture_.fileName(); }
  // Bytes recorded since start, across switches (GET_SIZE): those in the local files and
  // those handed over to the media server by the uploads.
  int64_t bytesWritten() const;
  // The name the stream goes to now: the upload's file, else the local file's; empty when none.
  const std::string& destinationName() const;
  // Bytes in that destination: handed over to the media server, or in the local file.
  int64_t destinationBytes() const;
  // Packets lost on the way, whatever the cause: missed on the bus or by the stream's queue, not
  // written to the file, or not taken by an upload's full queue (health() tells them apart).
  uint64_t lostPackets() const;
  // Bytes in the current file (GET_FILE_SIZE).
  int64_t fileBytesWritten() const { return capture_.fileBytesWritten(); }
  // > 0: the ring size; -1 (or any value <= 0): plain files.
  int64_t circularBufferSize() const { return capture_.ringSize(); }
  // Whether the stream is delivering.
  bool streaming() const { return stream_ != nullptr && stream_->running(); }
  const CaptureFile& capture() const { return capture_; }

 private:
  void startStream();
  // The box's message `message` (on the loop's thread): starts the recovery it calls for.
  void onDeviceMessage(avs::DeviceMessage message);
  // Tunes the channel again; then makes the stream anew when `remake`, or when it has delivered
  // nothing for a second at the end of the channel-change delay (two seconds at least).
  void recover(const std::string& why, bool remake);
  void cancelRecovery();
  // Waits for the stream to prove itself (see refused()), then tells `done`.
  void checkStreamThen(Done done);
  // The capture thread saw a program present and clear: ends the check if it still runs.
  void streamProved();
  // Ends the check: `done` told null, or the refusal (after stopping the stream and removing a
  // file the command created).
  void endCheck(bool deadline);
  // One reading a second while the recording streams: the fault lines it begins or ends go to
  // standard error. startHealthTicks() begins them (once).
  void startHealthTicks();
  void tickHealth();
  // The destination changes (a new file or upload, or the end): the summary line of the one
  // before (`name`, an upload or a local file, holding `bytes`), if one was open; then the
  // figures the next one counts from.
  void endSegment(const std::string& name, bool upload, int64_t bytes);
  void beginSegment();
  // Creates the stream, opens the file and starts the stream: start() after the tuning.
  void openAndStream(const std::string& fileName, const FileAccess* access);
  // Sends `channel` (nothing when it is empty), then runs `rest` once the box has settled and
  // tells `done` how it went. When the channel cannot be sent, `undo` runs before `done` hears
  // of it.
  // With `check`, the stream is checked after `rest` (checkStreamThen) before `done` is told.
  void tuneThen(const std::string& channel, std::function<void()> rest, Done done,
                std::function<void()> undo = {}, bool check = false);
  // tuneThen once the channel's keys are sent: waits out the channel-change delay (none for an
  // empty channel), notes the channel, runs `rest` and tells `done`.
  void settleThen(const std::string& channel, std::function<void()> rest, Done done, bool check);
  // Switches the box on without holding the loop (Tuner::switchOn), then runs `next` with
  // `done`, which is told "Not Recording" instead if the recording ends first.
  void switchOnThen(std::function<void(Done)> next, Done done);
  // Opens `fileName` for a switch, or throws as switchTo() says.
  // Removes the file named by createdFile_ (a file this command created and will not use), if
  // any, and forgets it.
  void removeCreatedFile();
  // Notes in createdFile_ whether it created the file.
  int openForSwitch(const std::string& fileName, const FileAccess* access);
  // Makes the open `fd` the capture file; returns the upload it replaces, if any, unfinished.
  std::shared_ptr<Upload> adoptFile(int fd, const std::string& fileName);
  // Wraps `done` for a switch that waits for its box: the upload `replaced` names by then (if
  // any) is finished and `next` (if any) opened before `done` hears of a success; a failure is
  // told at once, with the replaced upload still finished off the loop's thread.
  Done finishingFirst(std::shared_ptr<std::shared_ptr<Upload>> replaced,
                      std::shared_ptr<Upload> next, Done done);
  // Creates the stream (not started), its packets going to the upload or the file.
  void createStream();
  // Makes `next` (null: the local file) take the packets from the next batch on; returns the
  // upload that took them before, if any, still to be finished (its rest and CLOSE).
  std::shared_ptr<Upload> handOver(std::shared_ptr<Upload> next);
  // Tells `done` once `old` (if any) has sent its rest and CLOSE and then `next` (if any) has
  // opened (WRITEOPEN), both waited for on a thread of their own.
  void finishThenTell(std::shared_ptr<Upload> old, std::shared_ptr<Upload> next, Done done);
  void checkFile();

  tuner::Tuner& tuner_;
  avs::Device& device_;
  // Before the capture file and the stream, which feed it, and the device, whose messages it
  // counts.
  StreamHealth health_;
  CaptureFile capture_;
  // Changed on the loop's thread under uploadMutex_, read under it on the capture thread.
  std::mutex uploadMutex_;
  std::shared_ptr<Upload> upload_;
  // An upload replaced by a switch, until it has finished: its bytes still count.
  std::shared_ptr<Upload> retiring_;
  // Bytes the finished uploads of this recording handed over, and packets they lost.
  int64_t uploadedBefore_ = 0;
  uint64_t uploadLostBefore_ = 0;
  std::unique_ptr<avs::Stream> stream_;
  std::string channel_;
  bool fileVanished_ = false;
  // The file an asynchronous switch moves to once the box has settled, or -1.
  int switchFd_ = -1;
  // The Done of the work waiting on settle_ or the box's boot, told if the recording ends first.
  Done waitingDone_;
  bool booting_ = false;  // an asynchronous start waits for its box to answer after POWER ON
  bool keying_ = false;   // an asynchronous tune waits between its digit keys
  loop::Timer settle_;
  // A recovery in progress (see recovering()), waiting for its keys or its delay.
  bool recovering_ = false;
  loop::Timer recoverTimer_;
  // The stream check in progress: its end, what it tells, and where it began.
  bool checking_ = false;
  bool refused_ = false;
  loop::Timer checkTimer_;
  Done checkDone_;
  HealthFigures checkStart_;  // the figures the check counts from
  // The name of a file the command being checked created (removed if it is refused), or empty.
  std::string createdFile_;
  // The recording's fault lines, fed by healthTick_; the summary of the destination (file or
  // upload) being written, counted from segmentStart_.
  FaultLog faults_;
  loop::Timer healthTick_;
  bool segmentOpen_ = false;
  HealthFigures segmentStart_;
  loop::TimePoint segmentBegan_{};
  std::function<void(const std::string&)> onSummary_;
  // Ends replaced uploads off the loop's thread; joined when the recording goes.
  loop::Background finishing_;
  // Held weakly by the completions of finishing_, which skip a recording that has gone.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  loop::Timer fileCheck_;  // last: cancelled before anything it looks at goes
};

}  // namespace recording
