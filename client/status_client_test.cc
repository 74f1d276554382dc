// orvane-encoder-ctl's status: its JSON reader, the lines it makes of a status document, and the
// whole command against the daemon's status page.
#include "client/status_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/encoder_client.h"
#include "tests/support/process.h"

namespace {

using encoder_ctl::JsonValue;
using encoder_ctl::readJson;

TEST(StatusJsonReader, ReadsWhatJsonAllows) {
  std::string error;
  const auto value = readJson(
      " {\"a\":[1,-2.5e3,0,true,false,null],\"s\":\"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20ac"
      "\\ud83d\\ude00\",\"o\":{}} ",
      &error);
  ASSERT_TRUE(value) << error;
  const JsonValue* a = value->member("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_EQ(a->items[0].number, 1);
  EXPECT_EQ(a->items[1].number, -2500);
  // The number's spelling must survive next to its converted value, because the printed line uses
  // the spelling.
  EXPECT_EQ(a->items[1].text, "-2.5e3");
  EXPECT_TRUE(a->items[3].boolean);
  EXPECT_EQ(a->items[4].kind, JsonValue::Kind::kBool);
  EXPECT_FALSE(a->items[4].boolean);
  EXPECT_EQ(a->items[5].kind, JsonValue::Kind::kNull);
  // The last three characters take two, three and four bytes, which covers each multi-byte branch
  // of the encoder; the four-byte one comes from a surrogate pair.
  EXPECT_EQ(value->member("s")->text, "q\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(value->member("o")->kind, JsonValue::Kind::kObject);
  EXPECT_EQ(value->member("missing"), nullptr);
}

// Each text breaks one rule: cut-off input, trailing commas, number forms, escapes, lone
// surrogates, a raw tab in a string, missing punctuation, trailing text or a comment. Each must
// also leave a message, since that is all the user gets to see.
TEST(StatusJsonReader, RefusesWhatJsonDoesNot) {
  const char* refused[] = {"",         "{",         "{\"a\":1,}", "[1,]",        "[01]",
                           "[1.]",     "[.5]",      "[+1]",       "tru",         "nul",
                           "\"a",      "\"\\x\"",   "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00x\"",
                           "\"a\tb\"", "{\"a\" 1}", "{a:1}",      "[1] 2",       "NaN",
                           "[1,2",     "// c\n1"};
  for (const char* text : refused) {
    std::string error;
    EXPECT_FALSE(readJson(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // The brackets balance, so only the depth limit can refuse this text. The 60 levels below stay
  // under the limit and must pass.
  std::string deep(100, '['), error;
  deep += std::string(100, ']');
  EXPECT_FALSE(readJson(deep, &error));
  EXPECT_TRUE(readJson(std::string(60, '[') + std::string(60, ']'), &error)) << error;
}

// The two boxes differ in each column: Den has a file and a null upload, Loft the reverse with a
// null channel and no loss causes.
TEST(StatusLines, OneTabSeparatedLinePerBox) {
  std::string error;
  const auto document = readJson(
      R"({"boxes":[{"name":"Den","state":"recording","channel":"5","file":"/tv/a\tb.ts",)"
      R"("upload":null,"bit_rate_bits_per_second":38800000,)"
      R"("packets_lost":{"counter_gap":3,"overrun":1,"write":0,"upload":0},"encrypted":false},)"
      R"({"name":"Loft","state":"uploading","channel":null,"file":null,"upload":"/tv/up.ts",)"
      R"("bit_rate_bits_per_second":0,"packets_lost":{},"encrypted":true}]})",
      &error);
  ASSERT_TRUE(document) << error;
  std::vector<std::string> lines;
  ASSERT_TRUE(encoder_ctl::statusLines(*document, &lines, &error)) << error;
  // The raw string holds \t as a JSON escape, so the file name really contains a tab, which must
  // come out as a space to keep the columns apart. Den's 4 is 3 + 1 + 0 + 0.
  EXPECT_EQ(lines, (std::vector<std::string>{"Den\trecording\t5\t/tv/a b.ts\t38800000\t4\tclear",
                                             "Loft\tuploading\t-\t/tv/up.ts\t0\t0\tencrypted"}));
  lines.clear();
  // Two ways not to be a status document: "boxes" is no array, and the top level is no object,
  // where member() gives null.
  EXPECT_FALSE(encoder_ctl::statusLines(*readJson("{\"boxes\":3}", &error), &lines, &error));
  EXPECT_FALSE(encoder_ctl::statusLines(*readJson("[1]", &error), &lines, &error));
}

struct Outcome {
  int status;
  std::string out, err;
};
// Runs the whole command inside the test process, with the program name first as main() passes it,
// and string streams in place of standard output and error. The timeouts are set here so that a
// failing case ends within seconds.
Outcome ctl(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  std::vector<std::string> argv{"orvane-encoder-ctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  encoder_ctl::Timeouts timeouts;
  timeouts.connectMs = 1000;
  timeouts.replyMs = 3000;
  const int status = encoder_ctl::run(argv, out, err, timeouts);
  return {status, out.str(), err.str()};
}

TEST(EncoderCtlStatus, PrintsEachBoxOfTheDaemon) {
  const int statusPort = testing_support::freePort();
  testing_support::TempDir dir;
  testing_support::ListeningDaemon daemon({"--statusport", std::to_string(statusPort),
                                           "--simulateddevice", "name=A", "--simulateddevice",
                                           "name=B", "--commandversion", "2.1",
                                           "--recordingdirectory", dir.path(), "--device", "0"});
  ASSERT_TRUE(daemon.listening()) << daemon.process->err();
  ASSERT_TRUE(testing_support::waitForPort(statusPort));
  const std::string port = std::to_string(statusPort);
  // Asked before any recording is started, so both boxes must be idle, with "-" for channel and
  // file. The pattern allows more text after A and B in the names.
  Outcome idle = ctl({"--status-port", port, "127.0.0.1", "status"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_TRUE(std::regex_match(idle.out, std::regex("A[^\t]*\tidle\t-\t-\t0\t0\tclear\n"
                                                    "B[^\t]*\tidle\t-\t-\t0\t0\tclear\n")))
      << idle.out;

  ASSERT_EQ(daemon.send("START x|5|0|" + dir.file("a.ts") + "|Great"), "OK");
  Outcome recording;
  // Asks up to 100 times with 100 ms between, about ten seconds. It stops only once a box is
  // recording and A's line, the one just before B's, no longer shows a zero bit rate; stopping at
  // "recording" alone could catch the page before its first figure.
  for (int i = 0; i < 100; ++i) {  // the page's figures come once a second
    recording = ctl({"--status-port", port, "127.0.0.1:" + std::to_string(daemon.port), "status"});
    if (recording.out.find("\trecording\t") != std::string::npos &&
        recording.out.find("\t0\t0\tclear\nB") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(recording.status, 0) << recording.err;
  // The bit rate must start with 1 to 9, so a zero does not pass, while packets lost must be
  // exactly 0.
  EXPECT_TRUE(std::regex_search(
      recording.out,
      std::regex("^A[^\t]*\trecording\t5\t" + dir.file("a.ts") + "\t[1-9][0-9]*\t0\tclear\n")))
      << recording.out;
  EXPECT_EQ(daemon.send("STOP"), "OK");
}

// Two kinds of failure with the same exit status: a port where nothing listens gives a message
// naming host and port, and bad arguments give the usage text.
TEST(EncoderCtlStatus, FailsPlainlyWithoutAStatusPage) {
  const std::string nobody = std::to_string(testing_support::freePort());
  const Outcome refused = ctl({"--status-port", nobody, "127.0.0.1", "status"});
  EXPECT_EQ(refused.status, encoder_ctl::kExitFailure);
  // Scripts read standard output, so a failure must leave it empty.
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("cannot connect to the status page on 127.0.0.1 port " + nobody),
            std::string::npos)
      << refused.err;
  // Port zero, a port that is no number, the option with a command other than status, and the
  // option without its value.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--status-port", "0", "h", "status"},
        std::vector<std::string>{"--status-port", "x", "h", "status"},
        std::vector<std::string>{"--status-port", "80", "h", "NOOP"},
        std::vector<std::string>{"--status-port"}}) {
    const Outcome outcome = ctl(bad);
    EXPECT_EQ(outcome.status, encoder_ctl::kExitFailure) << bad.size();
    EXPECT_NE(outcome.err.find("usage:"), std::string::npos) << outcome.err;
  }
}

}  // namespace
