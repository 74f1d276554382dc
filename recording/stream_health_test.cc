// The stream's health: counts by cause, figures that subtract across a retune, the fault lines
// of each episode, and the texts the summary and the status line are made of.
#include "recording/stream_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace {

using recording::FaultLog;
using recording::HealthFigures;
using recording::StreamHealth;
using namespace std::chrono_literals;

// A fixed loop time for inspect() and for the readings. StreamHealth times silences and resumes by
// the steady clock, so this value has no effect on them.
const loop::TimePoint kStart = loop::TimePoint(1000s);

// Packets `first` .. `first + count - 1` of the synthetic stream of `channel`.
std::vector<uint8_t> synthetic(uint64_t first, size_t count, uint32_t channel = 5) {
  // `first` lets a batch carry on where another stopped: synthetic(64, 64) follows synthetic(0,
  // 64) without a jump in the packet numbers.
  std::vector<uint8_t> bytes(count * vbox::kPacketSize);
  for (size_t i = 0; i < count; ++i)
    vbox::syntheticPacket(first + i, channel, bytes.data() + i * vbox::kPacketSize);
  return bytes;
}

TEST(StreamHealth, CountsLossesByCauseAndTheBoxsResetsAndReconnects) {
  StreamHealth health;
  health.count(avs::StreamMessage::kCounterGap, 100);
  health.count(avs::StreamMessage::kCounterGap, 200);
  health.count(avs::StreamMessage::kOverrun, 7);
  health.count(avs::StreamMessage::kBadPacket, 3);  // the inspector counts those (below)
  // No batch has come between the two resets, yet both count as resets: only resumes are joined
  // into one.
  health.count(avs::DeviceMessage::kBusReset);
  health.count(avs::DeviceMessage::kBusReset);
  health.count(avs::DeviceMessage::kReconnected);
  health.count(avs::DeviceMessage::kRemoved);  // not a reset, not a reconnect

  // 11 and 13 are passed in by the caller and come back as they are. They are part of lost(),
  // which makes 331 in all.
  const HealthFigures figures = health.figures(11, 13);
  EXPECT_EQ(figures.counterGapLost, 300u);
  EXPECT_EQ(figures.overrunLost, 7u);
  EXPECT_EQ(figures.writeLost, 11u);
  EXPECT_EQ(figures.uploadLost, 13u);
  EXPECT_EQ(figures.lost(), 300u + 7 + 11 + 13) << "a packet without its sync byte was not lost";
  EXPECT_EQ(figures.busResets, 2u);
  EXPECT_EQ(figures.reconnects, 1u);
  EXPECT_EQ(figures.stream.packets, 0u);

  // Packets without their sync byte arrive all the same: counted as they come, never lost.
  std::vector<uint8_t> bad = synthetic(0, 64);
  // The sync byte is the first of a packet, so this damages packets 3, 9 and 40 and leaves the
  // other 61 whole.
  for (size_t i : {3, 9, 40}) bad[i * vbox::kPacketSize] = 0x00;
  health.inspect(bad, 0, kStart);
  const HealthFigures later = health.figures(11, 13);
  EXPECT_EQ(later.stream.withoutSync, 3u);
  EXPECT_EQ(later.lost(), figures.lost());
}

// A retune looks for the new channel's program from nothing, while the counts go on, so that
// a reading before the retune subtracts from one after it.
TEST(StreamHealth, ARestartForgetsTheProgramButKeepsTheCounts) {
  StreamHealth health;
  const std::vector<uint8_t> first = synthetic(0, 64);
  health.inspect(first, 0, kStart);
  const HealthFigures before = health.figures(0, 0);
  ASSERT_NE(before.stream.presentProgram(), nullptr);
  EXPECT_EQ(before.stream.packets, 64u);

  health.restart();
  // Read before any batch of the new channel: the 64 packets come from the saved counts alone, and
  // the emptied inspector adds nothing.
  const HealthFigures restarted = health.figures(0, 0);
  EXPECT_EQ(restarted.stream.presentProgram(), nullptr);
  EXPECT_EQ(restarted.stream.packets, 64u);

  // Starts again at packet 0 on another channel. An inspector that remembered the first batch
  // could take this for a break in the counters.
  const std::vector<uint8_t> second = synthetic(0, 64, 7);
  health.inspect(second, 0, kStart + 1s);
  const HealthFigures after = health.figures(0, 0);
  ASSERT_NE(after.stream.presentProgram(), nullptr);
  EXPECT_EQ(after.stream.packets, 128u);
  // 128 packets after the retune less 64 before it leaves the second batch.
  EXPECT_EQ(after.since(before).stream.packets, 64u);
  EXPECT_EQ(after.stream.continuityErrors, 0u) << "the new channel's counters start anew";
}

TEST(StreamHealth, TellsItsWatcherOnceWhenAClearProgramHasCome) {
  StreamHealth health;
  int told = 0;
  // The watch is set before the first batch and has to outlast both batches that prove nothing.
  health.watchForProgram([&told] { ++told; });
  std::vector<uint8_t> nulls(64 * vbox::kPacketSize);
  for (size_t i = 0; i < 64; ++i) vbox::nullPacket(i, nulls.data() + i * vbox::kPacketSize);
  health.inspect(nulls, 0, kStart);
  EXPECT_EQ(told, 0) << "null packets are no program";

  std::vector<uint8_t> scrambled = synthetic(0, 64);
  for (size_t i = 0; i < 64; ++i) vbox::scramblePacket(scrambled.data() + i * vbox::kPacketSize);
  // These packets are encrypted in both ways, scrambled and with the protected sy, so the watch is
  // kept for the next batch.
  health.inspect(scrambled, vbox::kProtectedSy, kStart);
  EXPECT_EQ(told, 0) << "an encrypted program has not proved itself";

  // Carries on from the scrambled packets 0 to 63, now in the clear.
  const std::vector<uint8_t> clear = synthetic(64, 64);
  health.inspect(clear, 0, kStart);
  // A second batch that would satisfy the watch as well: `told` stays at 1 because the first call
  // cleared it.
  health.inspect(clear, 0, kStart);
  EXPECT_EQ(told, 1);

  // Adds 10 and not 1, so that a call of the dropped watch would show as 11 and not pass for a
  // repeat of the first.
  health.watchForProgram([&told] { told += 10; });
  health.stopWatching();
  health.inspect(clear, 0, kStart);
  EXPECT_EQ(told, 1);
}

// Readings one second apart, each with its growth, and the lines they give.
struct Reading {
  // Packets grow by 1000 unless a test says otherwise, because observe() ignores a change of
  // encryption when no packets came. Tests that name fields must keep the order of declaration, as
  // designated initializers require.
  uint64_t gap = 0, overrun = 0, write = 0, upload = 0, continuity = 0, packets = 1000;
  bool encrypted = false;
  uint64_t resets = 0, reconnects = 0;
  int64_t quietMs = 0;         // since the last batch, at the reading
  int64_t endedSilenceMs = 0;  // a silence that ended since the last reading, this long
  uint64_t transport = 0, withoutSync = 0;
};

// Adds each growth to running totals, since observe() takes totals and works out the differences
// itself. Encryption and quietMs are set outright, being states of the moment.
class Feed {
 public:
  Feed() : log_("Den") {}
  std::vector<std::string> next(const Reading& r) {
    figures_.counterGapLost += r.gap;
    figures_.overrunLost += r.overrun;
    figures_.writeLost += r.write;
    figures_.uploadLost += r.upload;
    figures_.stream.continuityErrors += r.continuity;
    figures_.stream.packets += r.packets;
    figures_.stream.encryptedNow = r.encrypted;
    // Only this count grows and scrambledPackets stays 0, so the larger of the two, which FaultLog
    // uses, is this one.
    if (r.encrypted) figures_.stream.encryptedPackets += r.packets;
    figures_.busResets += r.resets;
    figures_.reconnects += r.reconnects;
    figures_.quietMs = r.quietMs;
    figures_.stream.transportErrors += r.transport;
    figures_.stream.withoutSync += r.withoutSync;
    // Does what inspect() does when a batch ends a silence: one more silence, and its length as
    // the last one.
    if (r.endedSilenceMs > 0) {
      ++figures_.silences;
      figures_.lastSilenceMs = r.endedSilenceMs;
    }
    // The clock moves before the reading, so each reading is one second after the one before.
    // finish() does not move it and closes at the last reading's time.
    at_ += 1s;
    return log_.observe(figures_, at_, "5");
  }
  std::vector<std::string> finish() { return log_.finish(at_); }

 private:
  FaultLog log_;
  HealthFigures figures_;
  loop::TimePoint at_ = kStart;
};

using Lines = std::vector<std::string>;

TEST(FaultLog, ALossIsToldWhenItBeginsAndWhenItEndsWithItsTotalAndNothingBetween) {
  Feed feed;
  EXPECT_EQ(feed.next({}), Lines{}) << "the first reading only sets the start";
  EXPECT_EQ(feed.next({.gap = 100}),
            Lines{"Den: packets lost on channel 5 to a gap in the data block counter: 100"});
  EXPECT_EQ(feed.next({.gap = 120}), Lines{}) << "one line for the whole episode";
  EXPECT_EQ(feed.next({.gap = 80}), Lines{});
  // 100, 120 and 80 make 300. The episode runs from the reading that first grew to the first
  // without growth, three steps later.
  EXPECT_EQ(feed.next({}),
            Lines{"Den: loss to gaps in the data block counter ended, packets lost: 300 in 3.0 s"});
  EXPECT_EQ(feed.next({}), Lines{});
  EXPECT_EQ(feed.next({.gap = 1}),
            Lines{"Den: packets lost on channel 5 to a gap in the data block counter: 1"})
      << "a new episode";
}

TEST(FaultLog, EachCauseIsAnEpisodeOfItsOwn) {
  Feed feed;
  feed.next({});
  EXPECT_EQ(feed.next({.gap = 1, .overrun = 2, .write = 3, .upload = 4, .continuity = 5}),
            (Lines{"Den: packets lost on channel 5 to a gap in the data block counter: 1",
                   "Den: packets lost on channel 5 to a full delivery queue: 2",
                   "Den: packets lost on channel 5 to a failed write: 3",
                   "Den: packets lost on channel 5 to a full upload queue: 4",
                   "Den: continuity errors in the stream on channel 5: 5"}));
  // The full queue still loses packets, so it has no line here, while the four other episodes
  // close after one second.
  EXPECT_EQ(feed.next({.overrun = 2}),
            (Lines{"Den: loss to gaps in the data block counter ended, packets lost: 1 in 1.0 s",
                   "Den: loss to failed writes ended, packets lost: 3 in 1.0 s",
                   "Den: loss to a full upload queue ended, packets lost: 4 in 1.0 s",
                   "Den: continuity errors ended, errors: 5 in 1.0 s"}));
  // The recording ends while the queue still overflows: its total is said then.
  EXPECT_EQ(feed.finish(),
            Lines{"Den: loss to a full delivery queue ended, packets lost: 4 in 1.0 s"});
  // The first finish() ended the episode, so a second has nothing to tell.
  EXPECT_EQ(feed.finish(), Lines{});
}

TEST(FaultLog, DamagedPacketsAreEpisodesOfTheirOwn) {
  Feed feed;
  feed.next({});
  EXPECT_EQ(feed.next({.transport = 7, .withoutSync = 4}),
            (Lines{"Den: packets marked with a transport error on channel 5: 7",
                   "Den: packets without a sync byte on channel 5: 4"}));
  EXPECT_EQ(feed.next({.withoutSync = 2}),
            Lines{"Den: transport errors ended, packets: 7 in 1.0 s"});
  // 4 and 2 packets over two readings make 6. The transport errors ended a reading earlier and are
  // not told again.
  EXPECT_EQ(feed.finish(), Lines{"Den: packets without a sync byte ended, packets: 6 in 1.0 s"});
}

TEST(FaultLog, EncryptionSilenceAndResetsAreToldAsTheyComeAndGo) {
  Feed feed;
  feed.next({});
  EXPECT_EQ(feed.next({.encrypted = true}),
            Lines{"Den: the stream on channel 5 is encrypted (copy-protected)"});
  EXPECT_EQ(feed.next({.encrypted = true}), Lines{});
  // Two encrypted readings of 1000 packets each. The count is taken from the reading before the
  // first of them, so both are included.
  EXPECT_EQ(feed.next({}),
            Lines{"Den: the stream on channel 5 is clear again after 2000 encrypted packets"});

  // 1200 ms is past the one second that observe() waits for. The reading brings no packets, as in
  // a real silence.
  EXPECT_EQ(feed.next({.packets = 0, .quietMs = 1200}),
            Lines{"Den: no data from the box on channel 5 for 1.2 s"});
  EXPECT_EQ(feed.next({.packets = 0, .quietMs = 2200}), Lines{}) << "said once";
  // The silence goes on and adds no line, but resets and reconnects are told with the reading that
  // brings them. The feed never raises `resumes`, so no line about a resumed stream follows.
  EXPECT_EQ(feed.next({.packets = 0, .resets = 3, .reconnects = 1, .quietMs = 3200}),
            (Lines{"Den: 3 bus resets while recording on channel 5",
                   "Den: connection to the box restored 1 time"}));
  // The beginning was told three readings ago, so only the end is due. The length is the one
  // measured at the batches, not the time between readings.
  EXPECT_EQ(feed.next({.endedSilenceMs = 3900}),
            Lines{"Den: data again on channel 5 after 3.9 s without"});
  // A silence shorter than the readings' second is still told, once it has ended.
  EXPECT_EQ(feed.next({.endedSilenceMs = 1500}),
            (Lines{"Den: no data from the box on channel 5 for 1.0 s or more",
                   "Den: data again on channel 5 after 1.5 s without"}));
}

TEST(HealthTexts, ProgramLossesAndTheStatusPart) {
  StreamHealth health;
  const std::vector<uint8_t> packets = synthetic(0, 128);
  health.inspect(packets, 0, kStart);
  health.count(avs::StreamMessage::kCounterGap, 280);
  health.count(avs::StreamMessage::kOverrun, 20);
  const HealthFigures figures = health.figures(0, 0);
  EXPECT_EQ(avs::programText(figures.stream), "program 1: 0x0100 private data");
  EXPECT_EQ(recording::lossText(figures),
            "300 packets lost (280 to gaps in the data block counter, 20 to a full delivery "
            "queue)");
  EXPECT_EQ(recording::lossText(HealthFigures{}), "0 packets lost");
  // rfind() with position 0 matches only at the start of the text. The bit rate comes next and is
  // not checked, and the line below checks the end.
  EXPECT_EQ(recording::healthText(figures).rfind("program 1: 0x0100 private data, ", 0), 0u);
  EXPECT_NE(recording::healthText(figures).find(", 0 continuity errors, clear"), std::string::npos);
  EXPECT_EQ(avs::programText(HealthFigures{}.stream), "no program");

  const struct {
    uint8_t type;
    const char* name;
  } types[] = {{0x02, "MPEG-2 video"}, {0x81, "AC-3 audio"}, {0x1B, "H.264 video"},
               {0x87, "E-AC-3 audio"}, {0x0F, "AAC audio"},  {0x42, "type 0x42"}};
  // A type without a name of its own is shown by its number, as 0x42 is here.
  for (const auto& t : types) EXPECT_EQ(avs::streamTypeName(t.type), t.name);
}

}  // namespace
