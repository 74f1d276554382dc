#include "server/command_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
