// What the virtual box's stream sends on its unkind channels (copy-protected, without signal),
// from a source directory, and when its first batch comes.
#include "platform/avs/virtual/virtual_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/avs/avs.h"
#include "platform/avs/stream_inspector.h"
#include "platform/avs/virtual/synthetic_stream.h"
#include "platform/avs/virtual/ts_file.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tests/support/virtual_clock.h"

namespace vbox {
namespace {

using Clock = std::chrono::steady_clock;

// Every batch as it came: its sy, its packets and when it arrived.
class Batches {
 public:
  struct Batch {
    uint8_t sy = 0;
    std::string bytes;
    Clock::time_point at;
  };

  avs::StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> packets, uint8_t sy) {
              Batch batch{sy, std::string(packets.begin(), packets.end()), Clock::now()};
              {
                std::lock_guard<std::mutex> lock(mutex_);
                batches_.push_back(std::move(batch));
              }
              changed_.notify_all();
            },
            nullptr};
  }
  // Waits (at most 10 s) until `done` holds for the batches so far.
  bool waitUntil(const std::function<bool(const std::vector<Batch>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(batches_); });
  }
  // Waits for `more` batches beyond those there now; returns the last.
  Batch waitForMore(size_t more) {
    size_t want = size() + more;
    EXPECT_TRUE(waitUntil([&](const std::vector<Batch>& b) { return b.size() >= want; }));
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_.empty() ? Batch{} : batches_.back();
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_.size();
  }
  std::vector<Batch> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
};

uint16_t pidOf(const uint8_t* packet) {
  return static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
}

// Packet number `index` of the synthetic stream of `channel` as the box sends it.
std::string synthetic(uint64_t index, uint32_t channel, bool encrypted) {
  std::string packet(kPacketSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(packet.data());
  syntheticPacket(index, channel, bytes);
  if (encrypted) scramblePacket(bytes);
  return packet;
}

// The sy of each batch, with runs of one value folded into one entry.
std::vector<uint8_t> syRuns(const std::vector<Batches::Batch>& batches) {
  std::vector<uint8_t> runs;
  for (const auto& batch : batches)
    if (runs.empty() || runs.back() != batch.sy) runs.push_back(batch.sy);
  return runs;
}

class VirtualStreamTest : public ::testing::Test {
 protected:
  // Adds a box with `options` (on the test's clock), opens it and makes its stream.
  std::unique_ptr<avs::Stream> stream(const std::string& options) {
    platform::Status added = avs::addVirtualBox(devices_, options);
    EXPECT_TRUE(added.ok()) << added.message();
    if (!added.ok()) return nullptr;
    box_ = devices_.devices().back();
    EXPECT_TRUE(box_->open(nullptr).ok());
    auto made = box_->createStream(0, batches_.handlers());
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? std::move(made.value()) : nullptr;
  }
  // Tunes with the tune function, which sets the channel at once (digits keyed within a second
  // of one another would form one number).
  void tune(uint16_t channel) {
    const uint8_t operands[] = {static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel),
                                0x00, 0x00};
    ASSERT_TRUE(avs::Panel(*box_, 0).passThrough(0x67, true, operands).ok());
  }

  testing_support::TempDir dir_;
  testing_support::VirtualClock clock_;
  loop::EventLoop loop_{clock_};
  avs::DeviceList devices_{loop_, nullptr};
  avs::Device* box_ = nullptr;
  Batches batches_;
};

// Packets go out numbered from 0, one after the other, so the test knows every byte that is due.
TEST_F(VirtualStreamTest, AProtectedChannelIsEncryptedWhileTheBoxIsTunedToIt) {
  auto s = stream("rate=3760000,protect=5+704");  // 100 packets a batch
  ASSERT_NE(s, nullptr);
  tune(6);
  ASSERT_TRUE(s->start().ok());
  batches_.waitForMore(2);
  tune(704);
  EXPECT_EQ(batches_.waitForMore(3).sy, kProtectedSy);
  tune(7);
  EXPECT_EQ(batches_.waitForMore(3).sy, 0);
  s->stop();

  const auto batches = batches_.all();
  ASSERT_EQ(syRuns(batches), (std::vector<uint8_t>{0, kProtectedSy, 0}));
  uint64_t index = 0;
  int tablesReadable = 0, dataScrambled = 0;
  bool seenProtected = false;
  for (const auto& batch : batches) {
    const bool encrypted = batch.sy == kProtectedSy;
    seenProtected |= encrypted;
    const uint32_t channel = encrypted ? 704 : seenProtected ? 7 : 6;
    for (size_t at = 0; at < batch.bytes.size(); at += kPacketSize, ++index) {
      ASSERT_EQ(batch.bytes.substr(at, kPacketSize), synthetic(index, channel, encrypted))
          << "packet " << index;
      if (!encrypted) continue;
      const auto* packet = reinterpret_cast<const uint8_t*>(batch.bytes.data() + at);
      const uint16_t pid = pidOf(packet);
      if (pid == kPatPid || pid == kPmtPid) {
        EXPECT_TRUE(parseSyntheticPacket(packet, nullptr)) << "packet " << index;
        ++tablesReadable;
      } else {
        EXPECT_EQ(packet[3] >> 6, 2) << "transport_scrambling_control of packet " << index;
        EXPECT_FALSE(parseSyntheticPacket(packet, nullptr)) << "packet " << index;
        ++dataScrambled;
      }
    }
  }
  EXPECT_GT(tablesReadable, 0);
  EXPECT_GT(dataScrambled, 0);
}

// The clear time runs on the box's clock, which here moves only when the test moves it: from
// the start of the stream for the channel tuned before, from the retune for one tuned while it
// runs. Each check looks at a batch made after the clock was moved (the one in flight may not
// be).
TEST_F(VirtualStreamTest, ProtectAfterSendsClearUntilItsTimeHasPassed) {
  struct Case {
    const char* name;
    bool retuneWhileRunning;
  } cases[] = {{"tuned before the start", false}, {"retuned while streaming", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batches batches;
    platform::Status added =
        avs::addVirtualBox(devices_, "rate=3760000,protect=5,protectafter=1000");
    ASSERT_TRUE(added.ok()) << added.message();
    box_ = devices_.devices().back();
    ASSERT_TRUE(box_->open(nullptr).ok());
    auto s = box_->createStream(0, batches.handlers());
    ASSERT_TRUE(s.ok()) << s.message();
    tune(c.retuneWhileRunning ? 6 : 5);
    ASSERT_TRUE((*s)->start().ok());
    if (c.retuneWhileRunning) {
      batches.waitForMore(1);
      clock_.sleepFor(std::chrono::seconds(5));  // long past: the clear time is the channel's
      batches.waitForMore(2);
      tune(5);
    }
    EXPECT_EQ(batches.waitForMore(2).sy, 0);
    clock_.sleepFor(std::chrono::milliseconds(999));
    EXPECT_EQ(batches.waitForMore(2).sy, 0);
    clock_.sleepFor(std::chrono::milliseconds(1));
    EXPECT_EQ(batches.waitForMore(2).sy, kProtectedSy);
    (*s)->stop();
    EXPECT_EQ(syRuns(batches.all()), (std::vector<uint8_t>{0, kProtectedSy}));
    // The clear batches of channel 5 are the plain synthetic stream.
    std::string clear;
    for (const auto& batch : batches.all())
      if (batch.sy == 0) clear += batch.bytes;
    CaptureCheck check = checkSyntheticCapture(clear);
    EXPECT_EQ(check.fault, "");
    ASSERT_FALSE(check.channels.empty());
    EXPECT_EQ(check.channels.back(), 5u);
    box_->close();
  }
}

TEST_F(VirtualStreamTest, AnEmptyChannelSendsOnlyNullPacketsEvenWhenProtected) {
  auto s = stream("rate=3760000,empty=7+9,protect=7");
  ASSERT_NE(s, nullptr);
  tune(7);
  ASSERT_TRUE(s->start().ok());
  batches_.waitForMore(3);
  s->stop();
  uint64_t index = 0;
  for (const auto& batch : batches_.all()) {
    EXPECT_EQ(batch.sy, 0);
    ASSERT_EQ(batch.bytes.size(), 100 * kPacketSize);  // at the box's rate
    for (size_t at = 0; at < batch.bytes.size(); at += kPacketSize, ++index) {
      std::string expected(kPacketSize, '\0');
      nullPacket(index, reinterpret_cast<uint8_t*>(expected.data()));
      ASSERT_EQ(batch.bytes.substr(at, kPacketSize), expected) << "packet " << index;
      ASSERT_EQ(pidOf(reinterpret_cast<const uint8_t*>(expected.data())), 0x1FFF);
    }
  }
}

// The first batch leaves once the box has had the time to send it. Only the lower bound is
// checked: how late it comes depends on the machine.
TEST_F(VirtualStreamTest, TheFirstBatchComesOneBatchIntervalAfterTheStart) {
  for (uint64_t rate : {uint64_t{1504000}, uint64_t{3760}}) {  // 40 ms of 40 packets; 1 in 0.4 s
    SCOPED_TRACE(rate);
    Batches batches;
    ASSERT_TRUE(avs::addVirtualBox(devices_, "rate=" + std::to_string(rate)).ok());
    avs::Device& box = *devices_.devices().back();
    ASSERT_TRUE(box.open(nullptr).ok());
    auto s = box.createStream(0, batches.handlers());
    ASSERT_TRUE(s.ok()) << s.message();
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE((*s)->start().ok());
    const Batches::Batch first = batches.waitForMore(1);
    (*s)->stop();
    ASSERT_FALSE(first.bytes.empty());
    const auto interval = std::chrono::duration<double>(
        static_cast<double>(first.bytes.size() * 8) / static_cast<double>(rate));
    EXPECT_GE(first.at - before, std::chrono::duration_cast<Clock::duration>(interval));
    box.close();
  }
}

// A fixture file of `count` packets on `pid`, each one's payload bytes its own number.
std::string fileOf(uint16_t pid, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    std::string packet(kPacketSize, static_cast<char>(i));
    packet[0] = 0x47;
    packet[1] = static_cast<char>(pid >> 8);
    packet[2] = static_cast<char>(pid);
    packet[3] = static_cast<char>(0x10 | i);
    bytes += packet;
  }
  return bytes;
}

// Whether the packet at `at` of `a` is the one at `from` of `b`, but for its continuity counter.
bool sameButCounter(const std::string& a, size_t at, const std::string& b, size_t from) {
  return a.compare(at, 3, b, from, 3) == 0 && (a[at + 3] & 0xF0) == (b[from + 3] & 0xF0) &&
         a.compare(at + 4, kPacketSize - 4, b, from + 4, kPacketSize - 4) == 0;
}

class SourceDirectoryTest : public VirtualStreamTest {
 protected:
  void SetUp() override {
    five_ = fileOf(0x0105, 3);
    six_ = fileOf(0x0106, 2);
    testing_support::writeFile(dir_.file("5.ts"), five_);
    testing_support::writeFile(dir_.file("6.ts"), six_);
    testing_support::writeFile(dir_.file("7.ts"), six_ + "\x47\x00");        // not whole packets
    testing_support::writeFile(dir_.file("8.ts"), "\x46" + six_.substr(1));  // no sync byte
  }
  // What a batch is: "5.ts" or "6.ts" (a file's packets in a loop, from any of them), or the
  // synthetic stream's channel ("synthetic 7"); "?" for anything else.
  std::string kindOf(const std::string& bytes) {
    for (const auto& [name, file] : {std::pair{"5.ts", &five_}, std::pair{"6.ts", &six_}})
      for (size_t phase = 0; phase < file->size(); phase += kPacketSize)
        if (loops(bytes, *file, phase)) return name;
    CaptureCheck check = checkSyntheticCapture(bytes);
    if (check.fault.empty() && check.channels.size() == 1)
      return "synthetic " + std::to_string(check.channels[0]);
    return "?";
  }
  // Whether `bytes` is `file` in a loop, beginning at byte `phase` of it (the continuity
  // counters run on across the loops, so they are not compared).
  static bool loops(const std::string& bytes, const std::string& file, size_t phase) {
    if (bytes.empty()) return false;
    for (size_t at = 0; at < bytes.size(); at += kPacketSize)
      if (!sameButCounter(bytes, at, file, (phase + at) % file.size())) return false;
    return true;
  }
  // Waits until the last batch is of `kind`, then for one more batch.
  void waitForKind(const std::string& kind) {
    EXPECT_TRUE(batches_.waitUntil([&](const std::vector<Batches::Batch>& b) {
      return !b.empty() && kindOf(b.back().bytes) == kind;
    })) << kind;
    batches_.waitForMore(1);
  }

  std::string five_, six_;
};

// Each retune looks the channel's file up again; a channel whose file is missing or bad gets the
// synthetic stream, and a file plays from its start at each return to its channel (a batch of
// 100 packets ends in the middle of the loop of 5.ts).
TEST_F(SourceDirectoryTest, EachChannelPlaysItsFileOrTheSyntheticStream) {
  const std::string log = dir_.file("box.log");
  auto s = stream("rate=3760000,sourcedir=" + dir_.path() + ",avclog=" + log);
  ASSERT_NE(s, nullptr);
  tune(5);
  ASSERT_TRUE(s->start().ok());
  waitForKind("5.ts");
  const std::vector<std::pair<uint16_t, std::string>> steps = {
      {6, "6.ts"}, {7, "synthetic 7"}, {8, "synthetic 8"}, {9, "synthetic 9"}, {5, "5.ts"}};
  for (const auto& [channel, kind] : steps) {
    tune(channel);
    waitForKind(kind);
  }
  s->stop();

  std::vector<std::string> kinds, runs;  // runs: the bytes of each kind's batches in a row
  for (const auto& batch : batches_.all()) {
    EXPECT_EQ(batch.sy, 0);
    std::string kind = kindOf(batch.bytes);
    if (kinds.empty() || kinds.back() != kind) {
      kinds.push_back(kind);
      runs.emplace_back();
    }
    runs.back() += batch.bytes;
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == "5.ts") {
      EXPECT_TRUE(loops(runs[i], five_, 0)) << "run " << i;
    } else if (kinds[i] == "6.ts") {
      EXPECT_TRUE(loops(runs[i], six_, 0)) << "run " << i;
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"5.ts", "6.ts", "synthetic 7", "synthetic 8",
                                             "synthetic 9", "5.ts"}));
  const std::string text = testing_support::readFile(log);
  const std::string tail = text.substr(text.find("stream start\n"));
  // Each tune (the tune function, logged by the box) is followed by the look-up.
  auto tuned = [](int channel) {
    return "00 48 7c e7 04 00 0" + std::to_string(channel) + " 00 00 -> 09\n";
  };
  auto source = [&](const std::string& name) { return "stream source " + name + "\n"; };
  EXPECT_EQ(tail, "stream start\n" + source(dir_.file("5.ts")) + tuned(6) +
                      source(dir_.file("6.ts")) + tuned(7) + source("synthetic") + tuned(8) +
                      source("synthetic") + tuned(9) + source("synthetic") + tuned(5) +
                      source(dir_.file("5.ts")) + "stream stop\n");
}

// On a protected channel a file's packets are scrambled but for the PAT and null packets; on an
// empty channel its file is not played.
TEST_F(SourceDirectoryTest, ProtectAndEmptyApplyToTheFiles) {
  std::string file = fileOf(0x0000, 1) + fileOf(0x0101, 2) + fileOf(0x1FFF, 1);
  testing_support::writeFile(dir_.file("5.ts"), file);
  std::string scrambled = file;
  for (size_t at = 0; at < scrambled.size(); at += kPacketSize)
    scrambleTsPacket(reinterpret_cast<uint8_t*>(scrambled.data() + at));
  ASSERT_EQ(scrambled.substr(0, kPacketSize), file.substr(0, kPacketSize));
  ASSERT_NE(scrambled.substr(kPacketSize, kPacketSize), file.substr(kPacketSize, kPacketSize));

  auto s = stream("rate=3760000,protect=5,empty=6,sourcedir=" + dir_.path());
  ASSERT_NE(s, nullptr);
  tune(5);
  ASSERT_TRUE(s->start().ok());
  batches_.waitForMore(2);
  tune(6);
  EXPECT_TRUE(batches_.waitUntil([](const std::vector<Batches::Batch>& b) {
    return !b.empty() && b.back().sy == 0 && b.back().bytes.compare(1, 2, "\x1F\xFF") == 0;
  }));
  s->stop();
  bool retuned = false;
  for (const auto& batch : batches_.all()) {
    retuned |= batch.sy == 0;
    for (size_t at = 0; at < batch.bytes.size(); at += kPacketSize) {
      if (retuned) {
        ASSERT_EQ(batch.sy, 0);
        ASSERT_EQ(pidOf(reinterpret_cast<const uint8_t*>(batch.bytes.data() + at)), 0x1FFF);
      } else {
        ASSERT_EQ(batch.sy, kProtectedSy);
        ASSERT_TRUE(sameButCounter(batch.bytes, at, scrambled, at % scrambled.size()))
            << "packet " << at / kPacketSize;
      }
    }
  }
  EXPECT_TRUE(retuned);
}

// A file played in a loop is one stream to a receiver: its continuity counters run on where the
// file starts again.
TEST_F(SourceDirectoryTest, AFilePlayedAgainAndAgainShowsNoContinuityError) {
  auto s = stream("rate=3760000,sourcedir=" + dir_.path());
  ASSERT_NE(s, nullptr);
  tune(5);
  ASSERT_TRUE(s->start().ok());
  batches_.waitForMore(4);
  s->stop();
  avs::StreamInspector inspector;
  for (const auto& batch : batches_.all())
    inspector.inspect(
        std::span(reinterpret_cast<const uint8_t*>(batch.bytes.data()), batch.bytes.size()),
        batch.sy, std::chrono::steady_clock::now());
  const avs::StreamInspector::Report report = inspector.report();
  EXPECT_GT(report.packets, 3u * 4) << "the three-packet file went round several times";
  EXPECT_EQ(report.continuityErrors, 0u);
}

}  // namespace
}  // namespace vbox
