// Uploads against the media server's stand-in over loopback, checked packet by packet: plain and
// circular files, refusals, dropped connections, a server that stops reading, and a switch.
#include "recording/upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"
#include "recording/capture.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tests/support/upload_server_standin.h"

namespace {

using namespace std::chrono_literals;
using recording::Upload;
using testing_support::UploadServerStandIn;

constexpr size_t kPacket = vbox::kPacketSize;
constexpr uint32_t kChannel = 702;

// Packets first .. first + count - 1 of the synthetic stream, back to back.
std::vector<uint8_t> packets(uint64_t first, size_t count) {
  std::vector<uint8_t> bytes(count * kPacket);
  for (size_t i = 0; i < count; ++i)
    vbox::syntheticPacket(first + i, kChannel, &bytes[i * kPacket]);
  return bytes;
}

// The lines an upload reports, collected from its threads.
class Reports {
 public:
  Upload::Reporter sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

Upload::Timing quick() {
  Upload::Timing timing;
  timing.retryInterval = 50ms;
  timing.connectTimeout = 2s;
  timing.replyTimeout = 5s;
  timing.destroyTimeout = 5s;
  return timing;
}

int countEvents(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& event) {
    return event.rfind(prefix, 0) == 0;
  }));
}

// Writes packets next .. next + count - 1 in batches of `batch`, as a capture thread does.
void stream(Upload& upload, uint64_t& next, size_t count, size_t batch = 207) {
  while (count > 0) {
    const size_t n = std::min(batch, count);
    upload.write(packets(next, n));
    next += n;
    count -= n;
  }
}

class UploadTest : public testing::Test {
 protected:
  std::unique_ptr<Upload> make(const std::string& name, uint32_t id, int64_t ringSize = 0,
                               size_t queueBytes = Upload::kDefaultQueueBytes) {
    return std::make_unique<Upload>(recording::UploadEndpoint{"127.0.0.1", server.port()}, name, id,
                                    ringSize, queueBytes, quick(), reports.sink());
  }
  UploadServerStandIn server;
  Reports reports;
};

TEST_F(UploadTest, PlainUploadArrivesWholeAndInOrderUnderTheGivenName) {
  const std::string name = "/srv/tv/Late Show - 2024 12 01.ts";
  server.grant(name, 4000000001u);
  auto upload = make(name, 4000000001u);
  ASSERT_TRUE(upload->open(5s).ok());
  EXPECT_TRUE(upload->isOpen());
  uint64_t next = 0;
  stream(*upload, next, 6000);  // about 1.1 MB: several WRITEs of the largest size
  stream(*upload, next, 1, 1);
  const platform::Status finished = upload->finish();
  ASSERT_TRUE(finished.ok()) << finished.message();

  const std::string file = server.file(name);
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(file);
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.packets, 6001u);
  EXPECT_EQ(check.firstIndex, 0u);
  EXPECT_EQ(upload->bytesHandedOver(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(upload->lostPackets(), 0u);

  ASSERT_TRUE(server.waitFor([&] { return server.events().back() == "QUIT"; }));
  const auto events = server.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], "WRITEOPEN " + name + " 4000000001 -> OK");
  EXPECT_EQ(events[events.size() - 2], "CLOSE");
  EXPECT_EQ(events[events.size() - 1], "QUIT");
  EXPECT_EQ(countEvents(events, "WRITEOPEN"), 1);
  EXPECT_EQ(reports.all(), "");
}

struct RingCase {
  int64_t ringSize;
  size_t packets;
};

class CircularUpload : public UploadTest, public testing::WithParamInterface<RingCase> {};

// The server's file must hold what a local circular file of the same size would.
TEST_P(CircularUpload, WrapsAtTheRingSizeAsALocalRingDoes) {
  const RingCase ring = GetParam();
  const std::string name = "/srv/tv/buffer.ts";
  server.grant(name, 77);
  auto upload = make(name, 77, ring.ringSize);
  ASSERT_TRUE(upload->open(5s).ok());

  testing_support::TempDir dir;
  recording::CaptureFile local(ring.ringSize);
  ASSERT_TRUE(local.open(dir.file("ring.ts")).ok());
  for (uint64_t next = 0; next < ring.packets;) {
    const size_t n = std::min<size_t>(211, ring.packets - next);
    const auto batch = packets(next, n);
    upload->write(batch);
    ASSERT_TRUE(local.write(batch));
    next += n;
  }
  local.close();
  const int64_t localCount = local.fileBytesWritten();
  ASSERT_TRUE(upload->finish().ok());

  EXPECT_EQ(upload->bytesHandedOver(), static_cast<int64_t>(ring.packets * kPacket));
  EXPECT_EQ(upload->bytesHandedOver(), localCount);
  const std::string expected = testing_support::readFile(dir.file("ring.ts"));
  EXPECT_EQ(server.file(name).size(), expected.size());
  EXPECT_TRUE(server.file(name) == expected) << "the server's ring differs from the local one";

  int endingAtTheRing = 0;
  for (const std::string& event : server.events()) {
    unsigned long long offset, length;
    if (std::sscanf(event.c_str(), "WRITE %llu %llu", &offset, &length) != 2) continue;
    EXPECT_LE(static_cast<int64_t>(offset + length), ring.ringSize) << event;
    endingAtTheRing += static_cast<int64_t>(offset + length) == ring.ringSize;
  }
  const bool wraps = static_cast<int64_t>(ring.packets * kPacket) > ring.ringSize;
  EXPECT_EQ(endingAtTheRing > 0, wraps);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, CircularUpload,
    testing::Values(RingCase{188 * 500, 2000},   // whole packets: laps end at packet boundaries
                    RingCase{100003, 3000},      // laps split packets
                    RingCase{300000, 2500},      // larger than one WRITE: a lap has several
                    RingCase{10000000, 1500}));  // never comes round

TEST_F(UploadTest, RefusedOpenIsReportedOnceRetriedAndHandsOverNothingUntilGranted) {
  const std::string name = "/srv/tv/news.ts";
  server.grant("/srv/tv/other.ts", 9);  // the ID belongs to another file
  auto upload = make(name, 9);
  const platform::Status opened = upload->open(5s);
  EXPECT_FALSE(opened.ok());
  EXPECT_NE(opened.message().find("NON_MEDIA"), std::string::npos) << opened.message();

  uint64_t next = 0;
  stream(*upload, next, 500);
  ASSERT_TRUE(server.waitFor(
      [&] { return countEvents(server.events(), "WRITEOPEN " + name + " 9 -> NON_MEDIA") >= 4; }));
  EXPECT_EQ(upload->bytesHandedOver(), 0);
  EXPECT_FALSE(upload->isOpen());
  EXPECT_EQ(countEvents(server.events(), "WRITE "), 0);
  EXPECT_EQ(reports.count("NON_MEDIA"), 1) << reports.all();

  server.grant(name, 9);
  stream(*upload, next, 500);
  ASSERT_TRUE(upload->finish().ok());
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(server.file(name));
  EXPECT_EQ(check.fault, "");
  EXPECT_EQ(check.packets, 1000u);
  EXPECT_EQ(reports.count("NON_MEDIA"), 1) << reports.all();
  EXPECT_EQ(reports.count("open again"), 1) << reports.all();
}

TEST_F(UploadTest, OpenWithoutAServerFailsAndFinishGivesUpInBoundedTime) {
  const int port = testing_support::freePort();  // nothing listens there
  Upload upload({"127.0.0.1", static_cast<uint16_t>(port)}, "/srv/tv/x.ts", 1, 0, 1 << 20, quick(),
                reports.sink());
  const platform::Status opened = upload.open(5s);
  EXPECT_FALSE(opened.ok());
  EXPECT_NE(opened.message().find("cannot connect"), std::string::npos) << opened.message();
  upload.write(packets(0, 100));
  const platform::Status finished = upload.finish(300ms);
  EXPECT_FALSE(finished.ok());
  EXPECT_NE(finished.message().find(std::to_string(100 * kPacket) + " bytes were not sent"),
            std::string::npos)
      << finished.message();
  EXPECT_EQ(upload.bytesHandedOver(), 0);
  EXPECT_FALSE(upload.write(packets(100, 1)));  // after finish every packet is lost
  EXPECT_EQ(reports.count("cannot connect"), 1) << reports.all();
}

struct DropCase {
  const char* label;
  int64_t ringSize;
  uint64_t dropAfter;  // bytes into the upload connection
};

class DroppedConnection : public UploadTest, public testing::WithParamInterface<DropCase> {};

// Nothing that fit in the queue is lost or written twice, although the lost connection had
// taken bytes into its socket buffers that never reached the file.
TEST_P(DroppedConnection, ReconnectsOpensAgainAndGoesOnAtTheRightOffset) {
  const DropCase drop = GetParam();
  const std::string name = "/srv/tv/film.ts";
  server.grant(name, 31337);
  auto upload = make(name, 31337, drop.ringSize);
  ASSERT_TRUE(upload->open(5s).ok());
  server.dropAfterBytes(drop.dropAfter);

  testing_support::TempDir dir;
  recording::CaptureFile local(drop.ringSize);
  ASSERT_TRUE(local.open(dir.file("local.ts")).ok());
  for (uint64_t next = 0; next < 12000;) {
    const auto batch = packets(next, 200);
    ASSERT_TRUE(upload->write(batch));
    ASSERT_TRUE(local.write(batch));
    next += 200;
  }
  local.close();
  ASSERT_TRUE(upload->finish().ok()) << reports.all();

  const auto events = server.events();
  EXPECT_EQ(countEvents(events, "drop"), 1);
  EXPECT_EQ(countEvents(events, "WRITEOPEN " + name + " 31337 -> OK"), 2);
  EXPECT_EQ(reports.count("connection was lost"), 1) << reports.all();
  EXPECT_EQ(reports.count("open again"), 1) << reports.all();
  EXPECT_EQ(upload->bytesHandedOver(), static_cast<int64_t>(12000 * kPacket));
  const std::string file = server.file(name);
  if (drop.ringSize == 0) {
    const vbox::CaptureCheck check = vbox::checkSyntheticCapture(file);
    EXPECT_EQ(check.fault, "");
    EXPECT_EQ(check.packets, 12000u);
  }
  EXPECT_TRUE(file == testing_support::readFile(dir.file("local.ts")))
      << "the server's file differs from a local one";
}

INSTANTIATE_TEST_SUITE_P(Drops, DroppedConnection,
                         testing::Values(DropCase{"PlainEarly", 0, 100001},
                                         DropCase{"PlainLate", 0, 1700003},
                                         DropCase{"RingBeforeItsFirstLap", 5000000, 900000},
                                         DropCase{"RingAfterLaps", 188 * 1999 + 5, 1500000}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(UploadStall, StalledServerFillsTheQueueWithoutBlockingTheCaptureThread) {
  UploadServerStandIn server(2000ms, 64 << 10);
  Reports reports;
  const std::string name = "/srv/tv/sport.ts";
  server.grant(name, 5);
  auto upload =
      std::make_unique<Upload>(recording::UploadEndpoint{"127.0.0.1", server.port()}, name, 5, 0,
                               Upload::kDefaultQueueBytes, quick(), reports.sink());
  ASSERT_TRUE(upload->open(5s).ok());
  server.stall(10min);

  // Far more than the queue and both sockets' buffers hold. The queue is larger than the most
  // that the sender's socket buffer may still grow by (tcp_wmem's 4 MiB) after loss began, so
  // that growth cannot drain it to half and end the episode early.
  uint64_t next = 0;
  stream(*upload, next, 200000, 348);
  // Every write came back while the server still read nothing.
  EXPECT_TRUE(server.stalled());
  const uint64_t firstLoss = upload->lostPackets();
  EXPECT_GT(firstLoss, 0u);
  EXPECT_EQ(reports.count("queue is full"), 1) << reports.all();
  EXPECT_EQ(reports.count("takes packets again"), 0) << reports.all();

  server.stall(0ms);
  ASSERT_TRUE(server.waitFor([&] {
    return upload->bytesHandedOver() ==
           static_cast<int64_t>((next - upload->lostPackets()) * kPacket);
  }));
  stream(*upload, next, 10);
  EXPECT_EQ(
      reports.count("takes packets again; " + std::to_string(firstLoss) + " packets were lost"), 1)
      << reports.all();

  // A second episode is reported again.
  server.stall(10min);
  stream(*upload, next, 200000, 348);
  EXPECT_EQ(reports.count("queue is full"), 2) << reports.all();
  server.stall(0ms);
  ASSERT_TRUE(upload->finish(20s).ok()) << reports.all();

  const std::string file = server.file(name);
  EXPECT_EQ(file.size() % kPacket, 0u);
  EXPECT_EQ(static_cast<int64_t>(file.size()), upload->bytesHandedOver());
  EXPECT_EQ(file.size(), (next - upload->lostPackets()) * kPacket);
  EXPECT_EQ(reports.count("connection was lost"), 0) << reports.all();
}

// The order a switch needs: the old file gets all of its data and CLOSE, then the new one is
// opened, and the stream goes on there without a packet lost between the two.
TEST_F(UploadTest, SwitchClosesTheOldFileBeforeOpeningTheNew) {
  const std::string oldName = "/srv/tv/live-0.ts", newName = "/srv/tv/live-1.ts";
  server.grant(oldName, 100);
  auto current = make(oldName, 100);
  ASSERT_TRUE(current->open(5s).ok());
  uint64_t next = 0;
  stream(*current, next, 3000);

  // The server revokes the old ID before it sends the SWITCH and grants the new file's.
  server.revoke(oldName);
  server.grant(newName, 101);
  auto following = make(newName, 101);
  // From the switch on, the capture thread writes into the new upload, which queues.
  stream(*following, next, 1500);
  ASSERT_TRUE(current->finish().ok());
  EXPECT_FALSE(server.hasFile(newName));
  ASSERT_TRUE(following->open(5s).ok());
  stream(*following, next, 1500);
  ASSERT_TRUE(following->finish().ok());

  const auto events = server.events();
  const auto closeAt = std::find(events.begin(), events.end(), "CLOSE");
  const auto openAt =
      std::find(events.begin(), events.end(), "WRITEOPEN " + newName + " 101 -> OK");
  ASSERT_NE(closeAt, events.end());
  ASSERT_NE(openAt, events.end());
  EXPECT_LT(closeAt, openAt);
  const std::string oldFile = server.file(oldName);
  EXPECT_EQ(oldFile.size(), 3000 * kPacket);
  const vbox::CaptureCheck joined = vbox::checkSyntheticCapture(oldFile + server.file(newName));
  EXPECT_EQ(joined.fault, "");
  EXPECT_EQ(joined.packets, 6000u);
}

// The stand-in itself, spoken to line by line as the real server is.
class StandInSession {
 public:
  explicit StandInSession(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~StandInSession() { close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One reply line without its line end; "<closed>" when the server closed the connection.
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      const ssize_t n = recv(fd_, &c, 1, 0);
      if (n <= 0) return "<closed>";
      if (c == '\n') break;
      text += c;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(UploadServerStandIn, SpeaksTheUploadCommands) {
  UploadServerStandIn server;
  server.grant("/tv/a b.ts", 42);
  StandInSession session(server.port());
  ASSERT_TRUE(session.connected());
  session.send("SIZE\n");
  EXPECT_EQ(session.line(), "-1 -1");
  session.send("HELLO there\r\n");
  EXPECT_EQ(session.line(), "UNKNOWN COMMAND HELLO there");
  session.send("WRITEOPEN /tv/a b.ts 41\n");
  EXPECT_EQ(session.line(), "NON_MEDIA");
  session.send("WRITEOPEN /tv/a.ts 42\n");  // does not start with the granted name
  EXPECT_EQ(session.line(), "NON_MEDIA");
  session.send("WRITEOPEN /tv/a b.ts.part 42\r\n");  // starts with it
  EXPECT_EQ(session.line(), "OK");
  session.send("WRITE 4 3\r\nxyzWRITE 0 2\r\n\xe9\xff");
  session.send("SIZE\n");
  EXPECT_EQ(session.line(), "7 7");
  session.send("CLOSE\n");
  EXPECT_EQ(session.line(), "OK");
  EXPECT_EQ(server.file("/tv/a b.ts.part"), std::string("\xe9\xff\0\0xyz", 7));

  // Opened again: not truncated; a revoked grant refuses new opens only.
  StandInSession second(server.port());
  second.send("WRITEOPEN /tv/a b.ts.part 42\n");
  EXPECT_EQ(second.line(), "OK");
  server.revoke("/tv/a b.ts");
  second.send("WRITE 7 1\nQSIZE\n");
  EXPECT_EQ(second.line(), "8 8");
  session.send("WRITEOPEN /tv/a b.ts 42\n");
  EXPECT_EQ(session.line(), "NON_MEDIA");
  second.send("QUIT\n");
  EXPECT_EQ(second.line(), "<closed>");
  EXPECT_EQ(server.file("/tv/a b.ts.part"), std::string("\xe9\xff\0\0xyzQ", 8));
}

TEST(UploadServerStandIn, DropsWritesWithoutAFileAndShortWrites) {
  UploadServerStandIn server(200ms);
  server.grant("/tv/c.ts", 1);
  StandInSession noFile(server.port());
  noFile.send("WRITE 0 1\nx");
  EXPECT_EQ(noFile.line(), "<closed>");

  StandInSession shortWrite(server.port());
  shortWrite.send("WRITEOPEN /tv/c.ts 1\n");
  EXPECT_EQ(shortWrite.line(), "OK");
  shortWrite.send("WRITE 0 10\nabc");
  EXPECT_EQ(shortWrite.line(), "<closed>");
  EXPECT_EQ(server.file("/tv/c.ts"), "abc");  // what came before the drop is written

  server.refuseNextOpens(1);
  StandInSession refused(server.port());
  refused.send("WRITEOPEN /tv/c.ts 1\n");
  EXPECT_EQ(refused.line(), "NON_MEDIA");
  refused.send("WRITEOPEN /tv/c.ts 1\n");
  EXPECT_EQ(refused.line(), "OK");
  EXPECT_EQ(countEvents(server.events(), "drop"), 2);
}

}  // namespace
