// The discovery reply, the name rule and the responder on a real loop; and the stand-in's
// reading of replies, which must refuse what the media server refuses.
#include "server/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/media_server_standin.h"

using namespace std::chrono_literals;

namespace {

using testing_support::DiscoveredEncoder;

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> result;
  for (int v : values) result.push_back(static_cast<uint8_t>(v));
  return result;
}

TEST(DiscoveryReply, IsHeaderPortAndName) {
  EXPECT_EQ(server::discoveryReply(6969, "den"),
            bytes({'S', 'T', 'N', 4, 1, 0, 0x1B, 0x39, 3, 'd', 'e', 'n'}));
  EXPECT_EQ(server::discoveryReply(0xFF01, ""), bytes({'S', 'T', 'N', 4, 1, 0, 0xFF, 0x01, 0}));
  const std::string long30(30, 'x');
  const std::vector<uint8_t> cut = server::discoveryReply(1, long30);
  ASSERT_EQ(cut.size(), 32u);  // exactly what the server reads
  EXPECT_EQ(cut[8], 23);
}

TEST(DiscoveryName, CutsAt23BytesOutsideUtf8Sequences) {
  const std::string a22(22, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string(23, 'a'), std::string(23, 'a')},
      {std::string(24, 'a'), std::string(23, 'a')},
      {a22 + "\xC3\xA9", a22},              // é would end at byte 24
      {"a" + a22 + "\xC3\xA9", "a" + a22},  // é starts at byte 24
      {"a" + std::string(20, 'b') + "\xE2\x82\xAC", "a" + std::string(20, 'b')},  // € at 22-24
      {std::string(19, 'c') + "\xF0\x9F\x93\xBA" + "d", std::string(19, 'c') + "\xF0\x9F\x93\xBA"},
      {std::string(20, 'c') + "\xF0\x9F\x93\xBA", std::string(20, 'c')},  // 📺 at 21-24
      // No lead byte within reach: not UTF-8, cut at the limit.
      {std::string(19, 'e') + std::string(6, '\x80'),
       std::string(19, 'e') + std::string(4, '\x80')},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(server::discoveryName(name), expected) << name;
    EXPECT_LE(server::discoveryName(name).size(), server::kDiscoveryNameLimit);
  }
}

TEST(DiscoveryName, HostNameFits) {
  const std::string name = server::hostDiscoveryName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), server::kDiscoveryNameLimit);
}

TEST(DiscoveryRequest, OnlyTheServersSearch) {
  EXPECT_TRUE(server::isDiscoveryRequest(testing_support::serverDiscoveryRequest()));
  std::vector<uint8_t> newer = testing_support::serverDiscoveryRequest();
  newer[4] = 2;  // a newer server
  EXPECT_TRUE(server::isDiscoveryRequest(newer));
  // Shorter than the server's request: no reply may be larger than what asked for it.
  EXPECT_FALSE(server::isDiscoveryRequest(bytes({'S', 'T', 'N', 4, 1, 0})));
  newer.pop_back();
  EXPECT_FALSE(server::isDiscoveryRequest(newer));
  EXPECT_FALSE(server::isDiscoveryRequest(bytes({'S', 'T', 'M', 4, 1, 0, 0, 0})));
  EXPECT_FALSE(server::isDiscoveryRequest(bytes({'s', 't', 'n', 4, 1, 0})));
  EXPECT_FALSE(server::isDiscoveryRequest({}));
}

// A responder served by a loop on its own thread, and blocking peers on the test's.
class Responder : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = server::DiscoveryResponder::open(loop, 0, 6969, "Den");
    ASSERT_TRUE(opened.ok()) << opened.message();
    responder = std::move(opened.value());
    runner = std::thread([this] { loop.run(); });
  }
  void TearDown() override {
    loop.stop();
    if (runner.joinable()) runner.join();
  }
  loop::EventLoop loop;
  std::unique_ptr<server::DiscoveryResponder> responder;
  std::thread runner;
};

TEST_F(Responder, AnswersEachSearchToItsSource) {
  for (int search = 0; search < 2; ++search) {
    const auto run = testing_support::discover(responder->port(), 0.3);
    ASSERT_EQ(run.datagrams.size(), 1u);
    EXPECT_EQ(run.datagrams[0], server::discoveryReply(6969, "Den"));
    ASSERT_EQ(run.encoders.size(), 1u);
    EXPECT_EQ(run.encoders[0].sourceAddress, "127.0.0.1");
    EXPECT_EQ(run.encoders[0].sourcePort, responder->port());
  }
}

TEST_F(Responder, IgnoresWhatIsNotTheSearchAndGoesOn) {
  const std::vector<uint8_t> others[] = {bytes({'S', 'T', 'N', 4, 1}),
                                         bytes({'X', 'T', 'N', 4, 1, 0}),
                                         {},
                                         std::vector<uint8_t>(1500, 'S')};
  for (const auto& other : others)
    EXPECT_TRUE(testing_support::discover(responder->port(), 0.2, other).datagrams.empty());
  // A search longer than 32 bytes is still the search.
  std::vector<uint8_t> padded = testing_support::serverDiscoveryRequest();
  padded.resize(600, 0);
  EXPECT_EQ(testing_support::discover(responder->port(), 0.3, padded).datagrams.size(), 1u);
}

// The stand-in refuses what the server refuses: versions compared as signed bytes, replies
// under 9 bytes, and it reads a name cut at 32 bytes as NUL-padded.
TEST(MediaServerStandIn, ReadsRepliesAsTheServerDoes) {
  struct Case {
    int major, minor, build;
    bool accepted;
  };
  const Case versions[] = {{4, 1, 0, true},   {4, 0, 0, true},   {4, 0, 9, true},  {5, 0, 0, true},
                           {127, 0, 0, true}, {4, 1, 1, false},  {4, 2, 0, false}, {3, 9, 9, false},
                           {0, 0, 0, false},  {200, 0, 0, false}};
  for (const Case& c : versions) {
    DiscoveredEncoder encoder;
    EXPECT_EQ(testing_support::parseDiscoveryReply(
                  bytes({'S', 'T', 'N', c.major, c.minor, c.build, 0, 80, 1, 'x'}), encoder),
              c.accepted)
        << c.major << '.' << c.minor << '.' << c.build;
  }
  DiscoveredEncoder encoder;
  EXPECT_FALSE(
      testing_support::parseDiscoveryReply(bytes({'S', 'T', 'N', 4, 1, 0, 0, 80}), encoder));
  EXPECT_FALSE(
      testing_support::parseDiscoveryReply(bytes({'S', 'T', 'X', 4, 1, 0, 0, 80, 0}), encoder));
  std::vector<uint8_t> long30 = bytes({'S', 'T', 'N', 4, 1, 0, 0x1B, 0x39, 30});
  long30.resize(long30.size() + 30, 'n');
  ASSERT_TRUE(testing_support::parseDiscoveryReply(long30, encoder));
  EXPECT_EQ(encoder.commandPort, 6969);
  EXPECT_EQ(encoder.name, std::string(23, 'n') + std::string(7, '\0'));
}

}  // namespace
