#include "server/command_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/string_exception.h"
#include "recording/recording.h"
#include "server/line_framing.h"
#include "tests/support/daemon_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::DaemonFixture;

// The media server's end of one connection.
class Client {
 public:
  Client(DaemonFixture& fixture) : loop_(fixture.loop()) {
    const int port = fixture.server().port();
    descriptor_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    serve();
  }
  ~Client() { close(descriptor_); }

  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the daemon has closed
      if (n <= 0) {
        serve();
        continue;
      }
      sent += static_cast<size_t>(n);
    }
    serve();
  }
  void closeWrite() {
    shutdown(descriptor_, SHUT_WR);
    serve();
  }
  // Everything the daemon sent, once it has closed its end; "(open)" appended if it has not
  // closed within the time allowed.
  std::string replyAndClose() {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      serve();
      pollfd entry{descriptor_, POLLIN, 0};
      if (poll(&entry, 1, 5) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(descriptor_, buffer, sizeof buffer, 0);
      if (n <= 0) return received;  // closed (a reset counts as closed)
      received.append(buffer, static_cast<size_t>(n));
    }
    return received + "(open)";
  }
  // True when nothing has arrived and the daemon has not closed.
  bool stillOpenAndSilent() {
    serve();
    pollfd entry{descriptor_, POLLIN, 0};
    return poll(&entry, 1, 20) == 0;
  }

 private:
  // Loopback delivery is immediate, but give the loop a few rounds to be sure it saw it all.
  void serve() {
    for (int round = 0; round < 3; ++round) {
      loop_.runUntilIdle();
      usleep(1000);
    }
    loop_.runUntilIdle();
  }
  loop::EventLoop& loop_;
  int descriptor_ = -1;
};

class Framing : public testing::Test {
 protected:
  DaemonFixture fixture;
  server::CommandServer& server = fixture.server();

  std::string exchange(const std::string& bytes) {
    Client client(fixture);
    client.send(bytes);
    return client.replyAndClose();
  }
};

TEST_F(Framing, AnswersTheFirstLineAndCloses) {
  const std::pair<std::string, std::string> cases[] = {
      {"NOOP\r\n", "OK\r\n"},
      {"NOOP\n", "OK\r\n"},
      {"NOOP\r", "OK\r\n"},
      {"  VERSION\r\n", "2.1\r\n"},
      {"\r\nNOOP\r\n", "Error 'Unknown command '''\r\n"},
      {"\nNOOP\r\n", "Error 'Unknown command '''\r\n"},
      {"noop\r\n", "Error 'Unknown command 'noop''\r\n"},
  };
  for (const auto& [sent, reply] : cases) EXPECT_EQ(exchange(sent), reply) << sent;
  EXPECT_EQ(server.connectionsWithPendingText(), 0u);
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(Framing, JoinsALineSplitOverBlocks) {
  Client client(fixture);
  testing::internal::CaptureStdout();
  client.send("NO");
  client.send("O");
  EXPECT_TRUE(client.stillOpenAndSilent());
  client.send("P\r\n");
  EXPECT_EQ(client.replyAndClose(), "OK\r\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Received string: NO\nReceived string: O\nReceived string: P\\r\\n\n"
                     "Responding: OK\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(server.connectionsWithPendingText(), 0u);
}

TEST_F(Framing, LaterLinesOfTheBlockRunButOnlyTheFirstIsSent) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(exchange("NOOP\r\n \r\nVERSION\r\nVER"), "OK\r\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Responding: OK\nResponding: 2.1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Responding: Error"), std::string::npos) << out;
  // The trailing fragment went with its connection and completes nobody else's line.
  EXPECT_EQ(server.connectionsWithPendingText(), 0u);
  EXPECT_EQ(exchange("SION\r\n"), "Error 'Unknown command 'SION''\r\n");
}

TEST_F(Framing, LaterLinesAreExecuted) {
  ASSERT_EQ(exchange("NOOP\r\nSTART a|5|0|/tv/late.ts|q\r\n"), "OK\r\n");
  ASSERT_NE(fixture.recording(), nullptr);
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("late.ts"));
}

TEST_F(Framing, ConnectionsDoNotShareUnfinishedLines) {
  {
    Client gone(fixture);
    gone.send("VER");
    gone.closeWrite();
    EXPECT_EQ(gone.replyAndClose(), "");  // never answered, closed at once
  }
  EXPECT_EQ(server.connectionsWithPendingText(), 0u);
  EXPECT_EQ(exchange("NOOP\r\n"), "OK\r\n");

  Client first(fixture);
  Client second(fixture);
  first.send("NO");
  second.send("VERS");
  EXPECT_EQ(server.connectionsWithPendingText(), 2u);
  first.send("OP\r\n");
  second.send("ION\n");
  EXPECT_EQ(first.replyAndClose(), "OK\r\n");
  EXPECT_EQ(second.replyAndClose(), "2.1\r\n");
  EXPECT_EQ(server.connectionsWithPendingText(), 0u);
}

TEST_F(Framing, ClosesAConnectionThatNeverEndsItsLine) {
  const size_t limit = server::LineFramer::kMaxLineLength;
  // At the bound a line is still a command (an unknown one)...
  const std::string longest = exchange(std::string(limit, 'A') + "\r\n");
  EXPECT_EQ(longest.rfind("Error 'Unknown command 'AAAA", 0), 0u);
  EXPECT_EQ(longest.size(), limit + std::string("Error 'Unknown command '''\r\n").size());

  // ...one byte more and the connection is dropped unanswered, over one block or several.
  for (size_t blocks : {1, 3}) {
    Client client(fixture);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < blocks; ++i) client.send(std::string((limit + 1) / blocks + 1, 'B'));
    EXPECT_EQ(client.replyAndClose(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("without a line end"), std::string::npos);
    EXPECT_EQ(server.connectionsWithPendingText(), 0u);
  }
  EXPECT_EQ(exchange("NOOP\r\n"), "OK\r\n");
}

// The command time-out, on the virtual clock.
class CommandTimeOut : public testing::Test {
 protected:
  testing_support::TempDir logDir;
  std::string avcLog = logDir.file("avc.log");
  DaemonFixture fixture{"name=Box,avclog=" + avcLog};
  server::CommandServer& server = fixture.server();
  loop::TimePoint now() { return fixture.loop().now(); }
};

TEST_F(CommandTimeOut, IsQuietUntilACommandFindsARecording) {
  const loop::TimePoint quiet = server.commandTimeOutDue();
  EXPECT_GE(quiet, now() + seconds(315576000 - 1));
  EXPECT_EQ(fixture.reply("NOOP"), "OK");
  EXPECT_EQ(server.commandTimeOutDue(), quiet);
  // A second server cannot listen on the port the first one holds.
  EXPECT_THROW(server::CommandServer(fixture.loop(), fixture.recorder(),
                                     fixture.daemon().settings().prefixMap, server.port()),
               StringException);
}

TEST_F(CommandTimeOut, APolledRecordingRunsOnAndASilentOneIsStopped) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/polled.ts|q"), "OK");
  for (const char* poll : {"GET_SIZE", "NOOP", "VERSION", "GET_FILE_SIZE /tv/polled.ts"}) {
    fixture.advanceBy(seconds(600));
    ASSERT_NE(fixture.recording(), nullptr);
    ASSERT_NE(fixture.reply(poll).rfind("Error", 0), 0u) << poll;
  }
  // A failing command does not count as the server being there.
  fixture.advanceBy(seconds(600));
  EXPECT_EQ(fixture.reply("TUNE"), "Error 'Invalid channel: '");
  fixture.advanceBy(seconds(299));
  ASSERT_NE(fixture.recording(), nullptr);
  fixture.advanceBy(milliseconds(1500));
  EXPECT_EQ(fixture.recording(), nullptr);
  ASSERT_TRUE(fixture.recorder().powerOff().pending());
  // The time-out is quiet again, and the power-off (1 s) switches the box off.
  EXPECT_GT(server.commandTimeOutDue(), now() + seconds(100000000));
  EXPECT_EQ(testing_support::readFile(avcLog).find("00 ff b2 60"), std::string::npos);
  fixture.advanceBy(seconds(1));
  EXPECT_NE(testing_support::readFile(avcLog).find("00 ff b2 60"), std::string::npos)
      << testing_support::readFile(avcLog);
}

TEST_F(CommandTimeOut, StoppedRecordingLeavesTheTimeOutNothingToDo) {
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/stopped.ts|q"), "OK");
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  fixture.advanceBy(seconds(1000));
  EXPECT_EQ(fixture.recording(), nullptr);
  // A recording the time-out has not been moved for is not ended by it.
  fixture.recorder().start("5", -1, fixture.mapped("direct.ts"), -1);
  fixture.advanceBy(seconds(1000));
  EXPECT_NE(fixture.recording(), nullptr);
}

}  // namespace

// ---- A channel change's delay holds only the command that tuned ----

// The media server's default channel-change delay, on the virtual clock: a command that tunes
// answers once the box has settled, and everything else is served meanwhile.
class ChannelChangeDelay : public testing::Test {
 protected:
  static constexpr milliseconds kDelay{10000};
  testing_support::TempDir logDir;
  std::string avcLog = logDir.file("avc.log");
  DaemonFixture fixture{"name=Box,avclog=" + avcLog};
  server::CommandServer& server = fixture.server();

  void SetUp() override { setDelay(kDelay); }
  void setDelay(milliseconds delay) {
    fixture.daemon().settings().channelChangeDelayMs = static_cast<int32_t>(delay.count());
  }
  loop::TimePoint now() { return fixture.loop().now(); }
  // Sends `line` and records, in `order`, its reply as "<line> -> <reply>" when it comes.
  void sendLogged(const std::string& line, std::vector<std::string>& order) {
    server.reply(line,
                 [&order, line](std::string reply) { order.push_back(line + " -> " + reply); });
  }
  bool boxSwitchedOff() {
    return testing_support::readFile(avcLog).find("00 ff b2 60") != std::string::npos;
  }
};

TEST_F(ChannelChangeDelay, OtherCommandsAreAnsweredAtOnceWhileAStartWaits) {
  testing_support::writeFile(fixture.mapped("old.ts"), "0123456789");
  const loop::TimePoint sent = now();
  const auto start = fixture.send("START a|5|0|/tv/waited.ts|q");
  fixture.serve();
  EXPECT_FALSE(*start);
  EXPECT_TRUE(fixture.recorder().starting());

  const std::pair<std::string, std::string> probes[] = {
      {"NOOP", "OK"},
      {"VERSION", "2.1"},
      {"GET_SIZE", "Error 'Not Recording'"},
      {"GET_FILE_SIZE /tv/old.ts", "10"},
  };
  for (const auto& [line, reply] : probes) {
    const auto answer = fixture.send(line);
    ASSERT_TRUE(*answer) << line;
    EXPECT_EQ(**answer, reply) << line;
  }
  EXPECT_EQ(now(), sent);

  fixture.advanceBy(kDelay - milliseconds(1));
  EXPECT_FALSE(*start);
  EXPECT_EQ(fixture.recording(), nullptr);
  fixture.advanceBy(milliseconds(1));
  ASSERT_TRUE(*start);
  EXPECT_EQ(**start, "OK");
  ASSERT_NE(fixture.recording(), nullptr);
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("waited.ts"));
  EXPECT_TRUE(fixture.recording()->streaming());
  EXPECT_FALSE(fixture.recorder().starting());
  ASSERT_TRUE(fixture.waitForBytes(188 * 50));
}

TEST_F(ChannelChangeDelay, ARecordingIsPolledWhileItsSwitchWaits) {
  setDelay(milliseconds(0));
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/first.ts|q"), "OK");
  ASSERT_TRUE(fixture.waitForBytes(188 * 20));
  setDelay(kDelay);
  const auto switched = fixture.send("SWITCH 9|/tv/second.ts");
  fixture.serve();
  EXPECT_FALSE(*switched);
  // The old file is still the one written, and both sizes are answered without waiting.
  const int64_t total = fixture.recording()->bytesWritten();
  for (const std::string line : {"GET_SIZE", "GET_FILE_SIZE /tv/first.ts"}) {
    const auto answer = fixture.send(line);
    ASSERT_TRUE(*answer) << line;
    EXPECT_GE(std::stoll(**answer), total) << line;
  }
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("first.ts"));
  EXPECT_EQ(fixture.await(switched), "OK");
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("second.ts"));
  EXPECT_EQ(fixture.recording()->channel(), "9");
}

TEST_F(ChannelChangeDelay, TheBoxsCommandsRunInArrivalOrderAfterTheWait) {
  std::vector<std::string> order;
  sendLogged("START a|5|0|/tv/queued.ts|q", order);
  sendLogged("STOP", order);
  sendLogged("NOOP", order);
  EXPECT_EQ(order, std::vector<std::string>{"NOOP -> OK"});
  fixture.advanceBy(kDelay);
  // The STOP waited for the START, and stopped the recording it made.
  EXPECT_EQ(order, (std::vector<std::string>{"NOOP -> OK", "START a|5|0|/tv/queued.ts|q -> OK",
                                             "STOP -> OK"}));
  EXPECT_EQ(fixture.recording(), nullptr);
  EXPECT_TRUE(fixture.recorder().powerOff().pending());
}

TEST_F(ChannelChangeDelay, TwoTunesWaitOneAfterTheOther) {
  setDelay(milliseconds(0));
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/tuned.ts|q"), "OK");
  setDelay(kDelay);
  fixture.advanceBy(milliseconds(1100));  // the box forgets the digits of channel 5
  std::vector<std::string> order;
  sendLogged("TUNE 7", order);
  sendLogged("AUTOTUNE 9", order);
  fixture.advanceBy(kDelay);
  // The second has begun (the box has its keys) and waits its own delay.
  EXPECT_EQ(order, std::vector<std::string>{"TUNE 7 -> OK"});
  EXPECT_EQ(fixture.recording()->channel(), "");
  fixture.advanceBy(kDelay - milliseconds(1));
  EXPECT_EQ(order.size(), 1u);
  fixture.advanceBy(milliseconds(1));
  EXPECT_EQ(order, (std::vector<std::string>{"TUNE 7 -> OK", "AUTOTUNE 9 -> OK"}));
  EXPECT_EQ(fixture.recording()->channel(), "9");
}

TEST_F(ChannelChangeDelay, AFailureAfterTheWaitIsTheOneWithoutIt) {
  // The file cannot be opened: the same error with and without the delay, after it, and the box
  // is switched off as after any failed start.
  setDelay(milliseconds(0));
  const std::string expected = fixture.reply("START a|5|0|/tv/none/x.ts|q");
  ASSERT_EQ(expected.rfind("Error '", 0), 0u) << expected;
  setDelay(kDelay);
  fixture.advanceBy(seconds(2));
  const loop::TimePoint sent = now();
  EXPECT_EQ(fixture.reply("START a|5|0|/tv/none/x.ts|q"), expected);
  EXPECT_EQ(now() - sent, kDelay);
  EXPECT_EQ(fixture.recording(), nullptr);
  EXPECT_FALSE(fixture.recorder().starting());
  EXPECT_TRUE(fixture.recorder().powerOff().pending());
}

TEST_F(ChannelChangeDelay, APowerOffDoesNotSwitchTheBoxOffUnderAStart) {
  setDelay(milliseconds(0));
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/before.ts|q"), "OK");
  ASSERT_EQ(fixture.reply("STOP"), "OK");
  ASSERT_TRUE(fixture.recorder().powerOff().pending());  // due in 1 s
  setDelay(kDelay);
  const auto start = fixture.send("START a|7|0|/tv/after.ts|q");
  fixture.advanceBy(kDelay);
  ASSERT_TRUE(*start);
  EXPECT_EQ(**start, "OK");
  EXPECT_FALSE(boxSwitchedOff()) << testing_support::readFile(avcLog);
  ASSERT_TRUE(fixture.waitForBytes(188 * 20));
}

TEST_F(ChannelChangeDelay, TheCommandTimeOutWaitsForATuneAndItsSuccessKeepsTheRecording) {
  setDelay(milliseconds(0));
  ASSERT_EQ(fixture.reply("START a|5|0|/tv/long.ts|q"), "OK");
  setDelay(kDelay);
  fixture.advanceBy(server::CommandServer::kCommandTimeOut - seconds(5));
  const auto tuned = fixture.send("TUNE 7");
  fixture.advanceBy(seconds(6));  // the time-out falls due while the box settles
  ASSERT_NE(fixture.recording(), nullptr);
  EXPECT_FALSE(*tuned);
  EXPECT_EQ(fixture.await(tuned), "OK");
  ASSERT_NE(fixture.recording(), nullptr);
  EXPECT_EQ(server.commandTimeOutDue(), now() + server::CommandServer::kCommandTimeOut);
  // Silent from here on, the recording is stopped by the time-out as always.
  fixture.advanceBy(server::CommandServer::kCommandTimeOut);
  EXPECT_EQ(fixture.recording(), nullptr);
}

TEST_F(ChannelChangeDelay, ATuneWhoseRecordingEndsMeanwhileIsAnswered) {
  setDelay(milliseconds(0));
  fixture.recorder().start("5", 5000, fixture.mapped("timed.ts"), -1);
  setDelay(kDelay);
  std::vector<std::string> order;
  sendLogged("TUNE 7", order);
  sendLogged("GET_SIZE", order);
  fixture.advanceBy(seconds(5));  // the recording's end time
  EXPECT_EQ(fixture.recording(), nullptr);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(order.back(), "TUNE 7 -> Error 'Not Recording'");
  // The box is free again.
  EXPECT_EQ(fixture.reply("STOP"), "Error 'Not Recording'");
}

TEST_F(ChannelChangeDelay, AStartOutlivesTheServerThatReceivedIt) {
  bool answered = false;
  {
    server::CommandServer other(fixture.loop(), fixture.recorder(),
                                fixture.daemon().settings().prefixMap, 0);
    other.reply("START a|5|0|/tv/orphan.ts|q", [&answered](std::string) { answered = true; });
  }
  fixture.advanceBy(kDelay);
  // The box was tuned and the recording made; the reply had nobody left to go to.
  EXPECT_FALSE(answered);
  ASSERT_NE(fixture.recording(), nullptr);
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("orphan.ts"));
}

// Over connections: the one that tuned waits for its reply, and nothing closes it meanwhile.
TEST_F(ChannelChangeDelay, AConnectionWaitsForItsReplyWhileOthersAreServed) {
  Client starter(fixture);
  starter.send("START a|5|0|/tv/socket.ts|q\r\n");
  EXPECT_TRUE(starter.stillOpenAndSilent());
  {
    Client poller(fixture);
    poller.send("NOOP\r\n");
    EXPECT_EQ(poller.replyAndClose(), "OK\r\n");
  }
  // A peer that has shut its sending side still reads its reply, and one that has gone misses
  // it while its command completes all the same.
  Client halfClosed(fixture);
  halfClosed.send("TUNE 7\r\n");
  halfClosed.closeWrite();
  EXPECT_TRUE(halfClosed.stillOpenAndSilent());
  {
    Client gone(fixture);
    gone.send("SWITCH 9|/tv/gone.ts\r\n");
  }
  EXPECT_TRUE(starter.stillOpenAndSilent());
  EXPECT_EQ(server.connectionCount(), 3u);

  fixture.advanceBy(kDelay);
  EXPECT_EQ(starter.replyAndClose(), "OK\r\n");
  fixture.advanceBy(kDelay);
  EXPECT_EQ(halfClosed.replyAndClose(), "OK\r\n");
  fixture.advanceBy(kDelay);
  EXPECT_TRUE(fixture.waitForBytes(1));
  EXPECT_EQ(fixture.recording()->fileName(), fixture.mapped("gone.ts"));
  EXPECT_EQ(fixture.recording()->channel(), "9");
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ChannelChangeDelay, TheConnectionCapNeverClosesAConnectionWhoseCommandWaits) {
  server::ServerLimits limits;
  limits.maxConnections = 1;
  server::CommandServer capped(fixture.loop(), fixture.recorder(),
                               fixture.daemon().settings().prefixMap, 0, limits);
  const auto connectTo = [&](uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
  };
  const auto readAll = [&](int s) {
    std::string received;
    for (int round = 0; round < 200; ++round) {
      fixture.serve();
      pollfd entry{s, POLLIN, 0};
      if (poll(&entry, 1, 5) <= 0) continue;
      char buffer[256];
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      received.append(buffer, static_cast<size_t>(n));
    }
    return received + "(open)";
  };
  const int starter = connectTo(capped.port());
  ASSERT_EQ(::send(starter, "START a|5|0|/tv/capped.ts|q\r\n", 29, 0), 29);
  for (int round = 0; round < 5; ++round) fixture.serve(), usleep(1000);
  ASSERT_EQ(capped.connectionCount(), 1u);
  // The newcomer is turned away: the only connection is busy with its command.
  const int newcomer = connectTo(capped.port());
  EXPECT_EQ(readAll(newcomer), "");
  EXPECT_EQ(capped.connectionsEvicted(), 0u);
  fixture.advanceBy(kDelay);
  EXPECT_EQ(readAll(starter), "OK\r\n");
  close(newcomer);
  close(starter);
}
