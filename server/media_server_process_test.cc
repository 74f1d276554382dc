// The daemon found and configured as the media server does it: the UDP search, then PROPERTIES
// on the command port the reply gave, against the daemon's executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/media_server_standin.h"
#include "tests/support/process.h"

namespace {

using testing_support::DiscoveryRun;
using testing_support::Process;
using testing_support::PropertiesRun;

// start() waits for this text in the daemon's output before it tries the command port.
const char kStartUpLine[] = "Starting OrvaneFirewireNetworkEncoder";

// A UDP socket on every IPv4 address; port 0 takes a free one.
struct UdpHolder {
  // A failed bind is recorded in `bound` instead of failing the test, so a test can also use this
  // to ask whether a port is free. No address-reuse option is set, so a port that another socket
  // holds is refused.
  explicit UdpHolder(uint16_t port = 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // With port 0 the kernel picks the number, so it has to be read back from the socket.
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    this->port = ntohs(address.sin_port);
  }
  ~UdpHolder() { close(fd); }
  int fd;
  bool bound;
  uint16_t port;
};

// The temporary closes its socket once the number has been copied out, which leaves the port free
// for the daemon to bind.
uint16_t freeUdpPort() { return UdpHolder().port; }

// Builds the exact datagram a search should bring back. The port goes high byte first and the name
// follows its one-byte length: port 8000 (0x1F40) and "Den" end in 0x1F, 0x40, 3, 'D', 'e', 'n',
// 12 bytes in all.
std::vector<uint8_t> replyBytes(int commandPort, const std::string& name) {
  std::string bytes = "STN";
  bytes += {4,
            1,
            0,
            static_cast<char>(commandPort >> 8),
            static_cast<char>(commandPort & 0xFF),
            static_cast<char>(name.size())};
  bytes += name;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The tests compare these as a whole vector, so the order counts as much as the text. The id only
// changes the prefix, and `name` must be given as the daemon prints it, after any replacing of
// characters or numbering.
std::vector<std::string> groupLines(int id, const std::string& name) {
  const std::string g = "mmc/encoders/" + std::to_string(id) + "/";
  return {g + "video_capture_device_name=" + name,
          g + "video_capture_device_num=0",
          g + "capture_config=8192",
          g + "device_class=NetworkEncoder",
          g + "fast_network_encoder_switch=true",
          g + "100/0/video_crossbar_type=100",
          g + "100/0/video_crossbar_index=0",
          g + "100/0/provider_id=0",
          g + "100/0/tuning_mode=Cable",
          g + "100/0/broadcast_standard=",
          g + "100/0/encode_digital_tv_as_program_stream=false"};
}

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A daemon with the given options after its command port, discovery port and channel delay.
class MediaServerFinds : public testing::Test {
 protected:
  // A test's options go last, so a repeated one such as "--discovery off" is expected to win over
  // the value given here. The function returns void because the ASSERT macros need that.
  void start(std::vector<std::string> options) {
    std::vector<std::string> argv = {testing_support::daemonPath(),
                                     "--portnumber",
                                     std::to_string(port),
                                     "--discovery",
                                     "on",
                                     "--discoveryport",
                                     std::to_string(discoveryPort),
                                     "--channelchangedelay",
                                     "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    daemon = std::make_unique<Process>(argv);
    ASSERT_TRUE(daemon->waitForOutput(kStartUpLine)) << daemon->out() << daemon->err();
    ASSERT_TRUE(testing_support::waitForPort(port));
  }
  // Every test that started a daemon thus also checks that SIGTERM ends it with exit status 0. A
  // test may call this itself to stop one daemon before starting another on the same ports.
  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0) << daemon->err();
  }
  // What the server makes of the daemon: one accepted reply, from the daemon's port.
  testing_support::DiscoveredEncoder discoverOne() {
    const DiscoveryRun run = testing_support::discover(discoveryPort);
    EXPECT_EQ(run.datagrams.size(), 1u);
    EXPECT_EQ(run.encoders.size(), 1u);
    // The EXPECTs above do not stop the function, so without this return an unanswered search
    // would index an empty vector.
    if (run.encoders.empty()) return {};
    EXPECT_EQ(run.encoders[0].sourceAddress, "127.0.0.1");
    EXPECT_EQ(run.encoders[0].sourcePort, discoveryPort);
    EXPECT_EQ(run.encoders[0].commandPort, port);
    return run.encoders[0];
  }
  // PROPERTIES read whole, as the server reads it, with nothing after its lines.
  PropertiesRun properties() {
    const PropertiesRun run = testing_support::readProperties(port);
    EXPECT_TRUE(run.countRead) << run.bytes;
    // The first line of the reply announces how many lines follow, so a count of 11 must come with
    // exactly eleven.
    EXPECT_EQ(run.lines.size(), static_cast<size_t>(run.count));
    EXPECT_FALSE(run.aborted);
    EXPECT_EQ(run.trailing, "");
    EXPECT_TRUE(run.closed);
    return run;
  }
  // Adds the line end the daemon waits for; the reply keeps its own, so callers compare with
  // "OK\r\n".
  std::string command(const std::string& line) {
    std::string reply = testing_support::tcpExchange(port, line + "\r\n");
    return reply;
  }

  // Both ports are chosen when the fixture is built, before start(), so a test can occupy the
  // discovery port first. GoogleTest builds a new fixture for each test, so none inherits a
  // daemon.
  int port = testing_support::freePort();
  uint16_t discoveryPort = freeUdpPort();
  std::unique_ptr<Process> daemon;
};

TEST_F(MediaServerFinds, OneBoxReplyBytesAndItsElevenLines) {
  start({"--simulateddevice", "name=FireWire Box 1", "--discoveryname", "Den"});
  const DiscoveryRun run = testing_support::discover(discoveryPort);
  ASSERT_EQ(run.datagrams.size(), 1u);
  EXPECT_EQ(run.datagrams[0], replyBytes(port, "Den"));
  EXPECT_EQ(discoverOne().name, "Den");  // a second search is answered too

  const PropertiesRun read = properties();
  EXPECT_EQ(read.count, 11);
  EXPECT_EQ(read.lines, groupLines(0, "FireWire Box 1"));
  // Rebuilds the whole reply, since the parsed lines alone would not show a wrong line end or a
  // stray byte.
  std::string expectedBytes = "11\r\n";
  for (const std::string& line : groupLines(0, "FireWire Box 1")) expectedBytes += line + "\r\n";
  EXPECT_EQ(read.bytes, expectedBytes);
  ASSERT_EQ(read.groups.size(), 1u);
  EXPECT_EQ(read.groups[0].first, "0");
  EXPECT_EQ(read.value(0, "100/0/video_crossbar_type"), "100");
  // Every other command is still one line, then the connection closes.
  EXPECT_EQ(command("VERSION"), "2.1\r\n");
  EXPECT_EQ(command("NOOP"), "OK\r\n");
  // One box and a bound port: nothing to say about discovery or the boxes.
  EXPECT_EQ(occurrences(daemon->err(), "Discovery"), 0u) << daemon->err();
  EXPECT_EQ(occurrences(daemon->err(), "PROPERTIES"), 0u) << daemon->err();
}

TEST_F(MediaServerFinds, NameIsTheHostNameOrCutTo23Bytes) {
  start({"--simulateddevice", ""});
  // The array is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if it fills the rest.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = discoverOne().name;
  EXPECT_LE(name.size(), 23u);
  // A longer host name is compared only as a prefix, because a cut that keeps characters whole may
  // stop short of 23 bytes.
  if (std::string(host).size() <= 23)
    EXPECT_EQ(name, host);
  else
    EXPECT_EQ(std::string(host).compare(0, name.size(), name), 0) << name;
  // Stops the first daemon so that the second can bind the same ports; the framework's own call
  // later stops the second.
  TearDown();

  // 21 ASCII bytes and a 3-byte character that would end at byte 24: the character goes whole.
  const std::string longName = std::string(21, 'n') + "\xE2\x98\x85" + "tail";
  start({"--simulateddevice", "", "--discoveryname", longName});
  const DiscoveryRun cut = testing_support::discover(discoveryPort);
  ASSERT_EQ(cut.datagrams.size(), 1u);
  EXPECT_EQ(cut.datagrams[0], replyBytes(port, std::string(21, 'n')));
  ASSERT_EQ(cut.encoders.size(), 1u);
  EXPECT_EQ(cut.encoders[0].name, std::string(21, 'n'));  // nothing cut away by the server
}

TEST_F(MediaServerFinds, WhatIsNotTheServersSearchGetsNothing) {
  start({"--simulateddevice", ""});
  // A search cut off after five bytes, one with a wrong third letter, an empty datagram and a line
  // of plain text.
  const std::vector<std::vector<uint8_t>> others = {
      {'S', 'T', 'N', 4, 1}, {'S', 'T', 'X', 4, 1, 0, 0, 0}, {}, {'G', 'E', 'T', ' ', '/', '\n'}};
  for (const auto& other : others)
    EXPECT_TRUE(testing_support::discover(discoveryPort, 0.3, other).datagrams.empty());
  // A proper search is still answered, so the silence above was a refusal and not a dead daemon.
  discoverOne();
}

TEST_F(MediaServerFinds, DiscoveryOffBindsNothing) {
  start({"--simulateddevice", "", "--discovery", "off"});
  EXPECT_TRUE(testing_support::discover(discoveryPort, 0.5).datagrams.empty());
  // Binding the port here succeeds only if the daemon has left it alone; the temporary gives it up
  // again at the end of the statement.
  EXPECT_TRUE(UdpHolder(discoveryPort).bound) << "the daemon holds the port";
  EXPECT_EQ(properties().count, 11);  // PROPERTIES does not depend on discovery
}

TEST_F(MediaServerFinds, PortTakenIsSaidOnceAndCommandsAreStillServed) {
  // Must be bound before start(), so that the daemon finds the port taken when it comes up.
  const UdpHolder holder(discoveryPort);
  ASSERT_TRUE(holder.bound);
  start({"--simulateddevice", ""});
  EXPECT_EQ(command("NOOP"), "OK\r\n");
  EXPECT_EQ(properties().count, 11);
  testing_support::discover(discoveryPort, 0.2);  // reaches the holder, never the daemon
  EXPECT_EQ(command("VERSION"), "2.1\r\n");
  const std::string said = "Discovery is off: Cannot bind UDP port " +
                           std::to_string(discoveryPort) + ": Address already in use\n";
  // Counted after several commands and a search, so a message repeated for each request would show
  // up here.
  EXPECT_EQ(occurrences(daemon->err(), "Discovery is off"), 1u) << daemon->err();
  EXPECT_NE(daemon->err().find(said), std::string::npos) << daemon->err();
}

TEST_F(MediaServerFinds, TwoBoxesOfOneNameAreTwoGroupsWithNamesOfTheirOwn) {
  start({"--simulateddevice", "", "--simulateddevice", ""});
  const PropertiesRun read = properties();
  EXPECT_EQ(read.count, 22);
  std::vector<std::string> expected = groupLines(0, "Virtual Cable Box");
  // The second box keeps the shared name with " 2" added, and its keys carry id 1.
  for (const std::string& line : groupLines(1, "Virtual Cable Box 2")) expected.push_back(line);
  EXPECT_EQ(read.lines, expected);
  ASSERT_EQ(read.groups.size(), 2u);
  EXPECT_EQ(read.groups[1].first, "1");
  EXPECT_EQ(read.value(1, "fast_network_encoder_switch"), "true");
  // Several boxes: version 3, whose commands name their box, so nothing needs saying.
  EXPECT_EQ(command("VERSION"), "3.0\r\n");
  EXPECT_EQ(occurrences(daemon->err(), "version-2 commands go to the box"), 0u) << daemon->err();
  discoverOne();
}

TEST_F(MediaServerFinds, EncodersAndEncoderNamesChooseAndNameTheBoxes) {
  // Boxes are numbered from 0 in the order given, so "Cellar, 1" picks boxes 2 and 1 and drops
  // Attic. The groups follow box order, not list order: box 1 becomes group 0 and Cellar group 1.
  // The 2 in the encoder name is the box number, not the group id.
  start({"--simulateddevice", "name=Attic", "--simulateddevice", "name=Caf\xC3\xA9/Bar=1",
         "--simulateddevice", "name=Cellar", "--encoders", "Cellar, 1", "--encodername",
         "2|Kitchen|Left \xE2\x98\x85", "--commandversion", "2.1"});
  const PropertiesRun read = properties();
  EXPECT_EQ(read.count, 22);
  ASSERT_EQ(read.groups.size(), 2u);
  // Each byte outside printable ASCII, and each '/', '=' or '|' in these names, becomes one
  // underscore: the two bytes of the accented letter and the slash give three. Only the first '|'
  // of the option separates number from name; the second belongs to the name.
  EXPECT_EQ(read.value(0, "video_capture_device_name"), "Caf___Bar_1");
  EXPECT_EQ(read.value(1, "video_capture_device_name"), "Kitchen_Left ___");
  for (const std::string& line : read.lines)
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << line;
  EXPECT_EQ(command("VERSION"), "2.1\r\n");
  // Version 2 forced on several boxes: its commands all go to one, said once at start-up.
  EXPECT_EQ(occurrences(daemon->err(), "version-2 commands go to the box"), 1u) << daemon->err();
}

TEST_F(MediaServerFinds, NoBoxOffersNoGroup) {
  // No box has this name, so the choice is empty; the daemon must still start, answer PROPERTIES
  // with a zero count and reply to a search.
  start({"--encoders", "Nobody"});
  const PropertiesRun read = properties();
  EXPECT_EQ(read.count, 0);
  EXPECT_EQ(read.bytes, "0\r\n");
  discoverOne();
}

}  // namespace
