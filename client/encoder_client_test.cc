/*
 * Tests the client from address parsing up to the built program. Most tests call run() in-process
 * through runClient(), which captures both streams, and point it at a TinyServer whose thread
 * takes one connection, records the command and answers in a set way. The test thread reads the
 * server's records only after joining that thread, so no lock is needed. The last two tests start
 * real processes: first the client executable against a TinyServer, then the encoder daemon, which
 * in-process client calls take through a short recording.
 */
#include "client/encoder_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace encoder_ctl {
namespace {

// What the tiny server does once it has read the command line.
enum class Answer {
  withReply,  // sends the reply bytes, then closes
  byClosing,  // closes without a byte
  notAtAll,   // keeps the connection open and silent until the server is destroyed
};

// A one-connection TCP server on the loopback that records what the client sent.
class TinyServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back. The
  // socket is listening before the constructor returns, so a client may connect at once, even if
  // the thread has not run yet.
  explicit TinyServer(std::string reply, Answer answer = Answer::withReply)
      : reply_(std::move(reply)), answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener set up above.
    thread_ = std::thread([this] { serve(); });
  }
  // The stop flag must be set before the join, or a server with Answer::notAtAll would loop for
  // ever and the join with it. The listener is closed after the join because serve() may still be
  // polling it.
  ~TinyServer() {
    stop_ = true;
    finish();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything received, and the first read alone; call once the client has finished (a server
  // that answers ends by itself then).
  std::string received() {
    // The join orders the thread's writes before this read. With Answer::notAtAll it would not
    // return, since only the destructor sets stop_.
    finish();
    return received_;
  }
  std::string firstRead() {
    finish();
    return firstRead_;
  }

 private:
  // Waits for fd to become readable, giving up when the server is stopped or after 10 s.
  bool readable(int fd) {
    // 1,000 polls of 10 ms make up the 10 s; the short steps let a stop request be noticed within
    // about 10 ms.
    for (int i = 0; i < 1000 && !stop_; ++i) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10) > 0) return true;
    }
    return false;
  }
  // Joining a thread twice is an error, so later calls find it no longer joinable and do nothing.
  // received(), firstRead() and the destructor can therefore follow one another in any order.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    // Polling before accept() lets a server that nobody connects to end when stopped, instead of
    // blocking in accept().
    if (!readable(listener_)) return;
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    // The whole line is read before answering. Closing with unread bytes could reset the
    // connection, and the client would then see a read error rather than an orderly end.
    while (received_.find('\n') == std::string::npos && readable(connection)) {
      char buffer[4096];
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // Holds just the first block, so a test can compare it with the total and see whether the
      // line arrived in one piece.
      if (received_.empty()) firstRead_.assign(buffer, static_cast<size_t>(n));
      received_.append(buffer, static_cast<size_t>(n));
    }
    // Answer::byClosing matches neither condition and goes straight to the close.
    if (answer_ == Answer::withReply) ::send(connection, reply_.data(), reply_.size(), 0);
    if (answer_ == Answer::notAtAll)
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(connection);
  }

  std::string reply_;
  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the server's thread polls it.
  std::atomic<bool> stop_{false};
  // Written by the server's thread without a lock; read them only after finish().
  std::string received_, firstRead_;
  std::thread thread_;
};

// What one call of run() returned and what it wrote to each stream.
struct Outcome {
  int status;
  std::string out, err;
};

// Puts the program's name in front, because run() expects arguments as main gets them and starts
// at index 1.
Outcome runClient(std::vector<std::string> arguments, const Timeouts& timeouts = Timeouts()) {
  arguments.insert(arguments.begin(), "orvane-encoder-ctl");
  std::ostringstream out, err;
  int status = run(arguments, out, err, timeouts);
  return {status, out.str(), err.str()};
}

// A copy, since the client's own text has internal linkage and cannot be named here. A change to
// the usage text shows up as a failure until this one follows.
const char* const kUsageLine =
    "usage: orvane-encoder-ctl HOST[:PORT] COMMAND...\n"
    "       orvane-encoder-ctl [--status-port PORT] HOST status\n";

TEST(EncoderCtlAddress, ParsesHostAndPort) {
  struct Case {
    std::string text, host, port;
  };
  // Covers the default port and both ends of the range, 1 and 65535.
  for (const Case& c : std::vector<Case>{{"localhost", "localhost", "6969"},
                                         {"10.1.2.3:7000", "10.1.2.3", "7000"},
                                         {"box.example.org:65535", "box.example.org", "65535"},
                                         {"h:1", "h", "1"}}) {
    Address address;
    std::string error;
    ASSERT_TRUE(parseAddress(c.text, &address, &error)) << c.text << ": " << error;
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
}

TEST(EncoderCtlAddress, RejectsWhatIsNoHostAndPort) {
  // The first three have no host and "h:" has no port; 0, 65536 and 99999 are out of range; "+1",
  // " 1" and "12a" hold something other than digits; the last two leave a colon in the host.
  for (const std::string text : {"", ":", ":6969", "h:", "h:0", "h:65536", "h:99999", "h:+1",
                                 "h: 1", "h:12a", "::1", "a:b:7000"}) {
    Address address;
    std::string error;
    EXPECT_FALSE(parseAddress(text, &address, &error)) << "'" << text << "'";
    // run() prints this text to the user, so a refusal without one would be a silent failure.
    EXPECT_FALSE(error.empty()) << "'" << text << "'";
  }
}

TEST(EncoderCtlCommand, JoinsWordsWithSingleSpaces) {
  EXPECT_EQ(joinCommand({"NOOP"}), "NOOP");
  EXPECT_EQ(joinCommand({"TUNE", "7"}), "TUNE 7");
  // Spaces inside a word survive, which START relies on for its box name and file path.
  EXPECT_EQ(joinCommand({"START", "FireWire", "Box|5|0|/tv/a b.ts|Great"}),
            "START FireWire Box|5|0|/tv/a b.ts|Great");
  EXPECT_EQ(joinCommand({"GET_FILE_SIZE", ""}), "GET_FILE_SIZE ");
}

TEST(EncoderCtlExchange, SendsTheLineWholeWithCrLf) {
  TinyServer server("OK\r\n");
  Outcome outcome =
      runClient({server.address(), "START", "FireWire Box Cable|5|0|/tv/show.ts|Great"});
  // Checked first, with the client's error text, so that a failed exchange explains itself before
  // the comparisons of what was received.
  EXPECT_EQ(outcome.status, kExitReply) << outcome.err;
  EXPECT_EQ(server.received(), "START FireWire Box Cable|5|0|/tv/show.ts|Great\r\n");
  // One write: the encoder sees the whole line in its first block, as from the media server.
  EXPECT_EQ(server.firstRead(), server.received());
}

TEST(EncoderCtlExchange, PrintsTheReplyAndClassifiesIt) {
  struct Case {
    std::string sent, printed;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"OK\r\n", "OK\n", kExitReply},
           {"2.1\r\n", "2.1\n", kExitReply},
           {"1880000\r\n", "1880000\n", kExitReply},
           {"Not recording\r\n", "Not recording\n", kExitReply},
           {"OK\n", "OK\n", kExitReply},                     // LF alone ends a line too
           {"OK", "OK\n", kExitReply},                       // closed without a line end
           {"OK\r\nVERSION reply\r\n", "OK\n", kExitReply},  // only the first line counts
           {"\r\n", "\n", kExitReply},                       // an empty reply is a reply
           {"Errors are rare\r\n", "Errors are rare\n", kExitReply},
           {"Error 'Not Recording'\r\n", "Error 'Not Recording'\n", kExitErrorReply},
           {"Error 'Unknown command 'x''\r\n", "Error 'Unknown command 'x''\n", kExitErrorReply},
       }) {
    // A new server for each case, because each one serves a single connection.
    TinyServer server(c.sent);
    Outcome outcome = runClient({server.address(), "NOOP"});
    EXPECT_EQ(outcome.status, c.status) << c.sent;
    EXPECT_EQ(outcome.out, c.printed) << c.sent;
    // Holds for the error replies too: they are printed to standard output and differ only in the
    // exit status.
    EXPECT_EQ(outcome.err, "") << c.sent;
  }
}

TEST(EncoderCtlExchange, ResolvesHostNames) {
  TinyServer server("2.1\r\n");
  // The client asks for IPv4 addresses only, so "localhost" leads to the server's loopback address
  // even on a machine that also maps the name to IPv6.
  Outcome outcome = runClient({"localhost:" + std::to_string(server.port()), "VERSION"});
  EXPECT_EQ(outcome.status, kExitReply) << outcome.err;
  EXPECT_EQ(outcome.out, "2.1\n");
  EXPECT_EQ(server.received(), "VERSION\r\n");
}

TEST(EncoderCtlExchange, ClosingWithoutAReplyIsAFailure) {
  // The server reads the command and then closes, so the client's recv() returns 0 with nothing
  // received. A partial line before the close would count as a reply instead.
  TinyServer server("", Answer::byClosing);
  Outcome outcome = runClient({server.address(), "NOOP"});
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("closed the connection without a reply"), std::string::npos)
      << outcome.err;
}

TEST(EncoderCtlExchange, GivesUpWhenNoReplyComes) {
  TinyServer server("", Answer::notAtAll);
  Timeouts quick;
  // Only the reply limit is shortened: the connection itself succeeds, and the wait being tested
  // starts after it.
  quick.replyMs = 300;
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = runClient({server.address(), "NOOP"}, quick);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("no reply from " + server.address() + " within 300 ms"),
            std::string::npos)
      << outcome.err;
  EXPECT_LT(waited, std::chrono::seconds(5));  // not the default 15 s: the limit was honoured
}

TEST(EncoderCtlExchange, NothingListeningIsAConnectFailure) {
  const int port = testing_support::freePort();
  Outcome outcome = runClient({"127.0.0.1:" + std::to_string(port), "NOOP"});
  EXPECT_EQ(outcome.status, kExitFailure);
  EXPECT_EQ(outcome.out, "");
  // Compares just the start of the message, as the reason after it is the system's own error text.
  EXPECT_NE(outcome.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << outcome.err;
}

TEST(EncoderCtlUsage, BadArgumentsPrintTheUsageLine) {
  // All of these are refused before any connection is made, so no server is needed. The first two
  // have too few arguments, the next three a bad address, and the last two a line end inside the
  // command.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"localhost"},
                                             {"localhost:0", "NOOP"},
                                             {"localhost:x", "NOOP"},
                                             {":6969", "NOOP"},
                                             {"localhost", "NO\r\nOP"},
                                             {"localhost", "NOOP\n"}}) {
    Outcome outcome = runClient(arguments);
    std::string shown = joinCommand(arguments);
    EXPECT_EQ(outcome.status, kExitFailure) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap round
    // and substr() would throw.
    ASSERT_GE(outcome.err.size(), std::string(kUsageLine).size()) << shown;
    // Compares the end alone, because most cases print their own message before the usage text.
    EXPECT_EQ(outcome.err.substr(outcome.err.size() - std::string(kUsageLine).size()), kUsageLine)
        << shown;
  }
}

TEST(EncoderCtlUsage, HelpGoesToStandardOutput) {
  Outcome outcome = runClient({"--help"});
  EXPECT_EQ(outcome.status, kExitReply);
  // The whole output must match here, since help prints no message in front.
  EXPECT_EQ(outcome.out, kUsageLine);
  EXPECT_EQ(outcome.err, "");
}

// The installed program, as a shell sees it: exit statuses and the two streams.
TEST(EncoderCtlProgram, ExitStatusesOfTheExecutable) {
  {
    // Each block destroys its server and process before the next one starts.
    TinyServer server("Error 'Not Recording'\r\n");
    testing_support::Process client({ORVANE_CTL_EXECUTABLE, server.address(), "STOP"});
    EXPECT_EQ(client.wait(20), kExitErrorReply);
    EXPECT_EQ(client.out(), "Error 'Not Recording'\n");
    EXPECT_EQ(server.received(), "STOP\r\n");
  }
  {
    TinyServer server("OK\r\n");
    testing_support::Process client({ORVANE_CTL_EXECUTABLE, server.address(), "NOOP"});
    EXPECT_EQ(client.wait(20), kExitReply);
    EXPECT_EQ(client.out(), "OK\n");
  }
  {
    testing_support::Process client({ORVANE_CTL_EXECUTABLE});
    EXPECT_EQ(client.wait(20), kExitFailure);
    // Without arguments the program prints the usage text and no message, so the comparison can be
    // exact.
    EXPECT_EQ(client.err(), kUsageLine);
  }
}

// Against the real encoder with its virtual cable box: a short recording driven by the client.
TEST(EncoderCtlWithDaemon, RecordsFromTheVirtualBox) {
  testing_support::TempDir dir;
  const int port = testing_support::freePort();
  // The delay is set to 0 so that START is answered without waiting out a channel change.
  testing_support::Process daemon({testing_support::daemonPath(), "--simulateddevice", "",
                                   "--portnumber", std::to_string(port), "--channelchangedelay",
                                   "0"});
  // The daemon needs time to start listening; an earlier client would be refused. If it never
  // listens, its error output is shown and the test ends.
  ASSERT_TRUE(testing_support::waitForPort(port)) << daemon.err();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string file = dir.file("show.ts");

  Outcome version = runClient({address, "VERSION"});
  EXPECT_EQ(version.status, kExitReply);
  EXPECT_EQ(version.out, "2.1\n");

  // Nothing is being recorded yet, so the daemon answers with an error reply, which the client
  // must turn into exit status 1.
  Outcome stopWithout = runClient({address, "STOP"});
  EXPECT_EQ(stopWithout.status, kExitErrorReply);
  EXPECT_EQ(stopWithout.out, "Error 'Not Recording'\n");

  Outcome start = runClient({address, "START", "FireWire Box Cable|5|0|" + file + "|Great"});
  // Ends the test if recording did not start, since the steps below depend on it.
  ASSERT_EQ(start.status, kExitReply) << start.out << start.err;
  EXPECT_EQ(start.out, "OK\n");

  // The box delivers packets in real time: wait until some have been written.
  long long size = 0;
  // Gives up after 100 rounds of 50 ms, about 5 s plus the exchanges, and stops at the first size
  // above 0. Each round opens its own connection.
  for (int i = 0; i < 100 && size == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Outcome polled = runClient({address, "GET_SIZE"});
    // Must come before std::stoll, which would throw on an error text or an empty output.
    ASSERT_EQ(polled.status, kExitReply) << polled.out << polled.err;
    size = std::stoll(polled.out);
  }
  EXPECT_GT(size, 0);
  // A transport stream packet is 188 bytes long, so a remainder would mean that a partial packet
  // had been counted.
  EXPECT_EQ(size % 188, 0);

  Outcome stop = runClient({address, "STOP"});
  EXPECT_EQ(stop.status, kExitReply);
  EXPECT_EQ(stop.out, "OK\n");
  const std::string captured = testing_support::readFile(file);
  // At least, not exactly: the box goes on delivering between the last GET_SIZE and STOP.
  EXPECT_GE(static_cast<long long>(captured.size()), size);
  EXPECT_EQ(captured.size() % 188, 0u);
  // Reading the first byte below needs a file that is not empty; 0 % 188 is 0, so the check above
  // would let an empty one pass.
  ASSERT_FALSE(captured.empty());
  EXPECT_EQ(captured[0], '\x47');  // a transport stream's sync byte

  // The daemon is expected to handle SIGTERM and exit with status 0, not to be killed by the
  // signal.
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20), 0);
}

}  // namespace
}  // namespace encoder_ctl
