// The status page against the daemon's executable: each path's content type and body (the JSON
// parsed, the metrics read strictly by the text format's rules, the page checked well formed by
// app/status_check.py), the paths and methods it refuses, requests too big or never finished,
// many clients at once while recording, and the page in a real browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_check.h"
#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::readFile;
using testing_support::TempDir;

// Runs the daemon as a process of its own, drives it over two TCP ports, one for commands and one
// for HTTP, and compares the replies with each other and with the recorded files. A reply's body
// goes from get() through check(), which hands it to a Python script, and for JSON and metrics
// comes back as a flat map of names to values that the tests look up. The StatusPage fixture owns
// the directory, the ports and the process, which has to be up before send() or waitForJson() can
// get an answer. TearDown() ends a process still held and checks its exit status.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection, read until the daemon closes it.
HttpReply httpExchange(int port, const std::string& request) {
  const std::string raw = testing_support::tcpExchange(port, request, 10);
  // The status stays 0 until a status line has been read, so a caller can tell a connection closed
  // without a full reply head from any real HTTP status.
  HttpReply reply;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200" is exactly 12 characters: the version takes 0 to 7, a space is at 8, and the
  // three digits start at 9. The length check keeps substr() within the line.
  if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12)
    reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP, so they are lowered here and the tests look them
    // up as "content-type" or "allow". The cast to unsigned char is needed because std::tolower is
    // undefined for negative values, which a plain char may hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  // Skips the four bytes of the blank line's "\r\n\r\n". The rest is taken as it came, up to the
  // close of the connection; no length header is consulted.
  reply.body = raw.substr(end + 4);
  return reply;
}

HttpReply get(int port, const std::string& path, const std::string& method = "GET") {
  // "Connection: close" is what ends the exchange: httpExchange() reads until the daemon closes,
  // so a connection kept alive would leave it waiting.
  return httpExchange(port,
                      method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// What app/status_check.py makes of `text` in `mode` (json, metrics or html): its output, and
// whether it found the text sound.
struct Checked {
  bool ok = false;
  std::string output;
};
Checked check(const std::string& mode, const std::string& text) {
  // The text reaches the script through a file in a directory of its own, so quotes, markup and
  // odd bytes in it never pass through the shell's command line. The directory has to outlive the
  // pclose() below, since the script reads from it.
  TempDir dir;
  testing_support::writeFile(dir.file("in"), text);
  const std::string command = "python3 " + std::string(ORVANE_SOURCE_DIR) +
                              "/app/status_check.py " + mode + " " + dir.file("in") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Checked checked;
  // With no process started, the result is the default: not ok, and no output.
  if (pipe == nullptr) return checked;
  char buffer[4096];
  // Reads until fread() gives 0, at the end of the script's output. Emptying the pipe before
  // pclose() keeps a script with much to say from blocking on a full pipe while it is waited for.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    checked.output.append(buffer, n);
  // pclose() waits for the script and returns its wait status. Only a normal exit with code 0
  // counts as sound; a script killed by a signal fails the first half of the test. Because of the
  // 2>&1 above, its error text is in `output` for the failure message.
  const int status = ::pclose(pipe);
  checked.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return checked;
}

// The JSON flattened by the checker: "boxes.0.state" -> "\"recording\"".
std::map<std::string, std::string> flatJson(const std::string& body) {
  const Checked checked = check("json", body);
  // An unsound text fails the test here but does not stop it: the lines that did come are still
  // parsed, and the message shows both the checker's output and the body.
  EXPECT_TRUE(checked.ok) << checked.output << "\n" << body;
  std::map<std::string, std::string> values;
  std::istringstream lines(checked.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may itself hold more of them. A line without one is
    // passed over.
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The metrics read strictly: series -> value.
std::map<std::string, std::string> metrics(const std::string& body) {
  const Checked checked = check("metrics", body);
  EXPECT_TRUE(checked.ok) << checked.output << "\n" << body;
  std::map<std::string, std::string> values;
  std::istringstream lines(checked.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the last space, not the first, because label values may contain spaces: a line
    // ending in `{box="Den 2"} 1` gives the whole series with its labels as the key and "1" as the
    // value.
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

// Adds the quotes but escapes nothing: the caller passes text already in its JSON form, because
// flatJson() leaves string values quoted and escaped.
std::string quotedJson(const std::string& text) { return "\"" + text + "\""; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StatusPage : public testing::Test {
 protected:
  // Declared before `daemon`, so it is destroyed after it: members go in reverse order, and the
  // recording directory outlasts the process that writes into it.
  TempDir dir;
  int port = testing_support::freePort();
  int statusPort = testing_support::freePort();
  // Null until a test starts the process, and null again where a test has ended it itself;
  // TearDown() goes by this.
  std::unique_ptr<Process> daemon;

  // Starts the daemon with the common options followed by `more`, and returns once the start-up
  // line has been printed and the status port answers, so that a test's first request does not
  // race the start. The ASSERTs need a method returning void, and a failed one leaves this method,
  // not the test that called it.
  void start(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {testing_support::daemonPath(),
                                     "--portnumber",
                                     std::to_string(port),
                                     "--channelchangedelay",
                                     "0",
                                     "--recordingdirectory",
                                     dir.path(),
                                     "--statusport",
                                     std::to_string(statusPort),
                                     "--poweroffdelay",
                                     "300"};
    argv.insert(argv.end(), more.begin(), more.end());
    daemon = std::make_unique<Process>(argv);
    ASSERT_TRUE(daemon->waitForOutput(testing_support::kStartUpLine, 15)) << daemon->err();
    ASSERT_TRUE(testing_support::waitForPort(statusPort)) << daemon->err();
  }
  void TearDown() override {
    // A test that was skipped before starting the daemon, or that reset the pointer, has nothing
    // to end.
    if (!daemon) return;
    daemon->signal(SIGTERM);
    // A daemon that crashes or reports an error while shutting down fails the test here, even if
    // the test's own checks passed.
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
  // One command on a fresh connection: its reply line, without its line end (a version-3
  // daemon keeps the connection open, so only the line is waited for).
  std::string send(const std::string& line) {
    const int fd = testing_support::connectTo(port, 20);
    // No expected reply reads like this, so a comparison with "OK" fails and shows the cause.
    if (fd < 0) return "<no connection>";
    const std::string bytes = line + "\r\n";
    std::string reply;
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; without it
    // SIGPIPE would end the whole test program.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
      char c;
      // Reads a byte at a time and stops at the line feed, dropping the carriage return. A close
      // or an error ends the loop as well, and the reply is then whatever had come, possibly
      // nothing.
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        if (c != '\r') reply += c;
    }
    ::close(fd);
    return reply;
  }
  // Polls /status.json until `done` says yes of it (at most 15 s); the last one read.
  template <typename Done>
  std::map<std::string, std::string> waitForJson(Done done) {
    std::map<std::string, std::string> json;
    // 150 rounds with a pause of 100 ms make the 15 seconds. A round whose reply is not 200 keeps
    // the values of the round before.
    for (int i = 0; i < 150; ++i) {
      const HttpReply reply = get(statusPort, "/status.json");
      if (reply.status == 200) {
        json = flatJson(reply.body);
        // `done` gets the map itself, not a copy, so a predicate that looks up with [] adds an
        // empty entry for a missing name. Where a test asks whether a name exists, it uses count()
        // instead.
        if (done(json)) return json;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Not fatal: the caller goes on with the last values read, and its own checks then show what
    // was missing.
    ADD_FAILURE() << "the status never came";
    return json;
  }
};

// Follows one recording from START to the power-off and checks that the three forms tell the same
// story. The order matters: the figures for a running recording are read before STOP, the summary
// and the last error after it, and the file is read last of all.
TEST_F(StatusPage, ShowsARecordingInAllThreeFormsThenItsSummaryAndTheLastError) {
  start({"--simulateddevice", "name=Den"});
  // A name with quotes, markup and a byte that is not UTF-8.
  const std::string name = dir.file("a \"q\" <b>&\xff.ts");
  ASSERT_EQ(send("START Den|5|0|" + name + "|Great"), "OK");
  auto json = waitForJson([](auto& j) {
    return j["boxes.0.state"] == "\"recording\"" && j["boxes.0.bit_rate_bits_per_second"] != "0";
  });
  EXPECT_EQ(json["daemon.version"].empty(), false);
  EXPECT_EQ(json["daemon.commands.START"], "1");
  // A missing name looks up as an empty string, while a second box's name would have at least its
  // two JSON quotes.
  EXPECT_EQ(json["boxes.1.name"], "");  // one box
  const std::string boxName = json["boxes.0.name"];
  ASSERT_TRUE(contains(boxName, "Den")) << boxName;
  // The GUID is a JSON string, so the quotes are part of the pattern, followed by 0x and all
  // sixteen digits with leading zeros kept.
  EXPECT_TRUE(std::regex_match(json["boxes.0.guid"], std::regex("\"0x[0-9a-f]{16}\"")))
      << json["boxes.0.guid"];
  EXPECT_EQ(json["boxes.0.channel"], "\"5\"");
  // The odd byte as \u00ff, the rest escaped as JSON asks (the checker writes them back so).
  EXPECT_EQ(json["boxes.0.file"], quotedJson(dir.path() + "/a \\\"q\\\" <b>&\\u00ff.ts"));
  EXPECT_EQ(json["boxes.0.upload"], "null");
  EXPECT_GT(std::stoll(json["boxes.0.bytes"]), 0);
  EXPECT_GT(std::stoll(json["boxes.0.bit_rate_bits_per_second"]), 1000000);
  EXPECT_NE(json["boxes.0.program"], "null");
  // These three ask only that the first stream has the fields at all, since a missing name would
  // read as empty.
  EXPECT_NE(json["boxes.0.streams.0.pid"], "");
  EXPECT_NE(json["boxes.0.streams.0.type"], "");
  EXPECT_NE(json["boxes.0.streams.0.stream_type"], "");
  EXPECT_EQ(json["boxes.0.encrypted"], "false");
  EXPECT_EQ(json["boxes.0.packets_lost.counter_gap"], "0");
  EXPECT_EQ(json["boxes.0.continuity_errors"], "0");
  EXPECT_EQ(json["boxes.0.last_error"], "null");

  HttpReply metricsReply = get(statusPort, "/metrics");
  EXPECT_EQ(metricsReply.status, 200);
  EXPECT_EQ(metricsReply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  auto series = metrics(metricsReply.body);
  // `boxName` still has its JSON quotes, so this gives box="..." just as the metrics write the
  // label. It holds while the name needs no escaping, where JSON and label text are the same.
  const std::string box = "box=" + boxName;
  EXPECT_EQ(series["orvane_box_recording{" + box + "}"], "1");
  EXPECT_EQ(series["orvane_box_state{" + box + ",state=\"recording\"}"], "1");
  EXPECT_EQ(series["orvane_box_state{" + box + ",state=\"idle\"}"], "0");
  EXPECT_EQ(series["orvane_commands_total{verb=\"START\"}"], "1");
  EXPECT_EQ(series["orvane_box_packets_lost_total{" + box + ",cause=\"counter_gap\"}"], "0");
  EXPECT_GT(std::stoll(series["orvane_box_bitrate_bits_per_second{" + box + "}"]), 1000000);
  EXPECT_GT(std::stoll(series["orvane_box_packets_total{" + box + "}"]), 0);
  EXPECT_NE(series.count("orvane_uptime_seconds"), 0u);

  HttpReply page = get(statusPort, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  const Checked html = check("html", page.body);
  ASSERT_TRUE(html.ok) << html.output;
  EXPECT_TRUE(contains(html.output, "recording")) << html.output;
  // The checker's output has the markup read back to plain text, so the name appears with its
  // quotes and brackets, and the byte 0xFF as U+FFFD. The next check takes the raw body instead,
  // where the same brackets must not appear unescaped.
  EXPECT_TRUE(contains(html.output, "a \"q\" <b>&\xEF\xBF\xBD.ts")) << html.output;
  EXPECT_FALSE(contains(page.body, "<b>&")) << "unescaped markup";
  EXPECT_TRUE(contains(html.output, "Starting OrvaneFirewireNetworkEncoder")) << "the log lines";
  // At least one point was drawn: the count after "polyline" must begin with a digit other than 0.
  EXPECT_TRUE(std::regex_search(html.output, std::regex("polyline [1-9]"))) << html.output;
  EXPECT_TRUE(contains(page.body, "http-equiv=\"refresh\" content=\"5\""));
  EXPECT_FALSE(contains(page.body, "<script"));
  EXPECT_FALSE(contains(page.body, "http://")) << "nothing from elsewhere";

  // The end of the file: its summary line comes to the page too, and a failure is the last
  // error.
  ASSERT_EQ(send("STOP"), "OK");
  // The second STOP is meant to fail. It gives the last error checked below and raises the STOP
  // count to 2, because refused commands are counted too.
  EXPECT_EQ(send("STOP"), "Error 'Not Recording'");
  json = waitForJson([](auto& j) { return j.count("boxes.0.recordings.0") != 0; });
  EXPECT_TRUE(std::regex_match(json["boxes.0.recordings.0"],
                               std::regex("\"Recorded file '.*' from .* on channel 5: .*\"")))
      << json["boxes.0.recordings.0"];
  EXPECT_EQ(json["boxes.0.last_error.reply"], "\"Error 'Not Recording'\"");
  EXPECT_TRUE(std::regex_match(json["boxes.0.last_error.time"],
                               std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")));
  EXPECT_EQ(json["daemon.commands.STOP"], "2");
  EXPECT_GT(std::stoll(json["boxes.0.totals.packets"]), 0);
  // Switched off once the power-off has come.
  waitForJson([](auto& j) { return j["boxes.0.state"] == "\"switched off\""; });

  const vbox::CaptureCheck capture = vbox::checkSyntheticCapture(readFile(name));
  EXPECT_EQ(capture.fault, "");
  EXPECT_GT(capture.packets, 0u);
}

TEST_F(StatusPage, RefusesOtherPathsAndMethodsAndOversizedRequests) {
  start({"--simulateddevice", "name=Den"});
  EXPECT_EQ(get(statusPort, "/status.json").headers.at("content-type"),
            "application/json; charset=utf-8");
  // Three rules show in the table: an unknown path is 404 for HEAD as for GET, a known path with
  // another method is 405, and a query string after a known path is ignored.
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {{"GET", "/nothing", 404},
                        {"GET", "/status.json/x", 404},
                        {"HEAD", "/nothing", 404},
                        {"POST", "/status.json", 405},
                        {"PUT", "/", 405},
                        {"DELETE", "/metrics", 405},
                        {"GET", "/metrics?x=1", 200},
                        {"GET", "/", 200}};
  for (const Case& c : cases) {
    HttpReply reply = get(statusPort, c.path, c.method);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      // HTTP asks a 405 reply to name the methods that are allowed.
      EXPECT_EQ(reply.headers["allow"], "GET, HEAD") << c.method;
    }
  }
  // HEAD: the headers of GET, no body.
  HttpReply head = get(statusPort, "/status.json", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-type"], "application/json; charset=utf-8");
  // A request far over the memory a connection may have is refused, and the next one served.
  const std::string huge =
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Status 0 means that the connection closed without a full reply head, which counts as a refusal
  // as much as a 4xx reply does. The request line is too long here, and a single header below.
  const HttpReply refused = httpExchange(statusPort, huge);
  EXPECT_TRUE(refused.status == 0 || (refused.status >= 400 && refused.status < 500))
      << refused.status;
  const std::string bigHeader =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(100000, 'b') +
      "\r\nConnection: close\r\n\r\n";
  const HttpReply refusedHeader = httpExchange(statusPort, bigHeader);
  EXPECT_TRUE(refusedHeader.status == 0 ||
              (refusedHeader.status >= 400 && refusedHeader.status < 500))
      << refusedHeader.status;
  // After both refusals the status page and the command port must still answer.
  EXPECT_EQ(get(statusPort, "/metrics").status, 200);
  EXPECT_EQ(send("NOOP"), "OK");
}

TEST_F(StatusPage, AClientThatNeverFinishesHoldsUpNeitherCommandsNorOtherClients) {
  start({"--simulateddevice", "name=Den"});
  std::vector<int> stalled;
  // Twenty connections each stop in the middle of a header, without the blank line that ends a
  // request, and stay open until the end of the test.
  for (int i = 0; i < 20; ++i) {
    const int fd = testing_support::connectTo(statusPort);
    ASSERT_GE(fd, 0);
    const std::string part = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    stalled.push_back(fd);
  }
  // The time is taken once the stalled clients are in place, so the five seconds cover just the
  // command and the one complete request.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(send("NOOP"), "OK");
  const HttpReply served = get(statusPort, "/status.json");
  EXPECT_EQ(served.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
      << "not held behind the stalled clients";
  for (int fd : stalled) ::close(fd);
}

TEST_F(StatusPage, ManyClientsAtOnceWhileTwoBoxesRecordLoseNoPacket) {
  start({"--simulateddevice", "name=A", "--simulateddevice", "name=B", "--commandversion", "3.0"});
  const auto names = waitForJson([](auto& j) { return j.count("boxes.1.name") != 0; });
  // Strips the two JSON quotes: "\"A\"" has three characters, and substr(1, 1) leaves A. Escapes
  // inside would stay, so this suits plain names.
  const auto unquoted = [](std::string text) { return text.substr(1, text.size() - 2); };
  const std::string a = unquoted(names.at("boxes.0.name")), b = unquoted(names.at("boxes.1.name"));
  ASSERT_NE(a, b);
  ASSERT_EQ(send("START " + a + "|5|0|" + dir.file("a.ts") + "|Great"), "OK");
  ASSERT_EQ(send("START " + b + "|7|0|" + dir.file("b.ts") + "|Great"), "OK");

  // Atomic because the client threads all count into them. They are captured by reference, which
  // is sound since the threads are joined before this scope ends, while `i` is captured by value
  // because the loop goes on changing it.
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> clients;
  const char* paths[] = {"/", "/status.json", "/metrics"};
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < 15; ++n) {
        // Client i starts at path i % 3 and moves on one path a round, so in 15 rounds it asks for
        // each path five times, and in the same round number the 24 clients spread eight to a
        // path. The line below picks which counter to raise.
        const HttpReply reply = get(statusPort, paths[(i + n) % 3]);
        (reply.status == 200 && !reply.body.empty() ? served : failed)++;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(served.load(), 24 * 15);

  // Asked after the load is over: both boxes must still be recording, with data coming in.
  auto json = waitForJson([](auto& j) {
    return j["boxes.0.state"] == "\"recording\"" && j["boxes.1.state"] == "\"recording\"" &&
           j["boxes.0.bit_rate_bits_per_second"] != "0" &&
           j["boxes.1.bit_rate_bits_per_second"] != "0";
  });
  EXPECT_EQ(json["boxes.0.channel"], "\"5\"");
  EXPECT_EQ(json["boxes.1.channel"], "\"7\"");
  EXPECT_EQ(json["daemon.commands.START"], "2");
  const auto series = metrics(get(statusPort, "/metrics").body);
  EXPECT_EQ(series.at("orvane_box_recording{box=\"" + a + "\"}"), "1");
  EXPECT_EQ(series.at("orvane_box_recording{box=\"" + b + "\"}"), "1");
  const Checked page = check("html", get(statusPort, "/").body);
  EXPECT_TRUE(page.ok) << page.output;
  EXPECT_TRUE(contains(page.output, a) && contains(page.output, b)) << page.output;

  ASSERT_EQ(send("STOP " + a), "OK");
  ASSERT_EQ(send("STOP " + b), "OK");
  // Each file must hold the channel of its own box and no other, starting at index 0, so neither
  // packets lost under the load nor a mix-up of the two boxes would pass.
  for (const auto& [file, channel] : {std::pair{"a.ts", 5u}, std::pair{"b.ts", 7u}}) {
    const vbox::CaptureCheck capture = vbox::checkSyntheticCapture(readFile(dir.file(file)));
    EXPECT_EQ(capture.fault, "") << file;
    EXPECT_EQ(capture.firstIndex, 0u) << file;
    EXPECT_EQ(capture.channels, std::vector<uint32_t>{channel}) << file;
  }
}

TEST_F(StatusPage, OutputPassesThroughWholeAndInOrderToTheEnd) {
  start({"--simulateddevice", "name=Den"});
  ASSERT_EQ(send("START Den|5|0|" + dir.file("x.ts") + "|Great"), "OK");
  // Thirty commands leave thirty log lines, which are counted and checked for order below.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(send("NOOP"), "OK");
  // SIGTERM ends the recording: its summary line is written while the daemon ends, and still
  // comes out.
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0);
  const std::string out = daemon->out();
  // The output was copied first, because it belongs to the process object. With the pointer null,
  // TearDown() does not signal and wait for a process that has already ended.
  daemon.reset();
  // `at` only moves forward from here, each search starting where the last one matched, so finding
  // every text also proves the order.
  size_t at = out.find("Starting OrvaneFirewireNetworkEncoder");
  ASSERT_NE(at, std::string::npos) << out;
  at = out.find("Received string: START", at);
  ASSERT_NE(at, std::string::npos) << out;
  for (int i = 0; i < 30; ++i) {
    // The + 1 steps past the match before; without it the same line would be found thirty times.
    at = out.find("Received string: NOOP", at + 1);
    ASSERT_NE(at, std::string::npos) << i << "\n" << out;
  }
  // Searched from the last NOOP on: the summary must come after it, although it is written while
  // the daemon shuts down.
  EXPECT_NE(out.find("Recorded file '" + dir.file("x.ts") + "'", at), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(StatusPage, APortInUseIsSaidOnceAndTheDaemonServesOn) {
  // Held by another listener.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(statusPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // start() is not used here because it waits for the status port to answer, and on that port the
  // holder listens, not the daemon.
  std::vector<std::string> argv = {testing_support::daemonPath(),
                                   "--portnumber",
                                   std::to_string(port),
                                   "--statusport",
                                   std::to_string(statusPort),
                                   "--simulateddevice",
                                   "name=Den"};
  daemon = std::make_unique<Process>(argv);
  ASSERT_TRUE(daemon->waitForOutput(testing_support::kStartUpLine, 15)) << daemon->err();
  EXPECT_EQ(send("NOOP"), "OK");
  const std::string err = daemon->err();
  const std::string said =
      "The status page is off: Cannot listen for the status page on "
      "127.0.0.1 port " +
      std::to_string(statusPort) + ": ";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  // The first and the last place found are the same, so the message appears exactly once. The text
  // ends before the system's reason, which may differ.
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  ::close(holder);
}

// The page as a browser renders it: headless Chromium dumps the DOM it built.
TEST_F(StatusPage, RendersInARealBrowser) {
  // The last executable path in the list wins, as the loop does not stop at a match.
  std::string chromium;
  for (const char* path :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (::access(path, X_OK) == 0) chromium = path;
  // Skipped before the daemon is started, so TearDown() finds nothing to end.
  if (chromium.empty())
    GTEST_SKIP() << "no chromium found (scripts/install-dependencies.sh installs it)";
  start({"--simulateddevice", "name=A", "--simulateddevice", "name=B", "--commandversion", "3.0"});
  const auto names = waitForJson([](auto& j) { return j.count("boxes.1.name") != 0; });
  const std::string a = names.at("boxes.0.name").substr(1, names.at("boxes.0.name").size() - 2);
  ASSERT_EQ(send("START " + a + "|5|0|" + dir.file("a.ts") + "|Great"), "OK");
  waitForJson([](auto& j) { return j["boxes.0.bit_rate_bits_per_second"] != "0"; });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few samples for the graph

  // A fresh profile directory keeps the run apart from any browser profile of the user, and goes
  // away with the test.
  TempDir profile;
  // The timeout ends a browser that hangs, which would otherwise block the reads below. Chromium
  // refuses to run as root with its sandbox on, hence the extra option for user 0. Standard error
  // is thrown away so that the pipe carries the DOM alone.
  const std::string command =
      "timeout 90 " + chromium +
      " --headless --disable-gpu --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --disable-dev-shm-usage --user-data-dir=" +
      profile.path() + (::geteuid() == 0 ? " --no-sandbox" : "") +
      " --dump-dom http://127.0.0.1:" + std::to_string(statusPort) + "/ 2>/dev/null </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dom;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dom.append(buffer, n);
  ::pclose(pipe);
  ASSERT_FALSE(dom.empty()) << "chromium rendered nothing";
  // Two cards, each with its box's name and state; the recording one's graph has points.
  const std::regex cardPattern("<section class=\"card[^\"]*\">[\\s\\S]*?</section>");
  // The pattern is lazy, so each match ends at the first closing tag; a greedy one would take both
  // cards as one. [\s\S] stands for any character, since the dot does not match line ends.
  std::vector<std::string> cards;
  for (std::sregex_iterator it(dom.begin(), dom.end(), cardPattern), end; it != end; ++it)
    cards.push_back(it->str());
  ASSERT_EQ(cards.size(), 2u) << dom;
  EXPECT_TRUE(contains(cards[0], "<h2>" + a + "</h2>")) << cards[0];
  EXPECT_TRUE(contains(cards[0], "<span class=\"state\">recording</span>")) << cards[0];
  EXPECT_TRUE(contains(cards[1], "<span class=\"state\">idle</span>")) << cards[1];
  std::smatch points;
  ASSERT_TRUE(std::regex_search(cards[0], points, std::regex("points=\"([^\"]+)\""))) << cards[0];
  // A point is written as "x,y" with a decimal point in y, so there is one comma a point, and two
  // commas mean at least two samples. The match refers into cards[0], which must stay unchanged
  // until here.
  EXPECT_GE(std::count(points[1].first, points[1].second, ','), 2) << points[1];
  EXPECT_TRUE(contains(dom, "Starting OrvaneFirewireNetworkEncoder")) << "the log";
  ASSERT_EQ(send("STOP " + a), "OK");
}

}  // namespace
