// The emulated card seen through Debian's libraw1394, librom1394 and libiec61883 (and, where the
// libraries hide it, through the firewire-cdev ioctls themselves), in this test program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libavc1394/rom1394.h>
#include <libiec61883/iec61883.h>
#include <libraw1394/raw1394.h>
#include <linux/firewire-cdev.h>
#include <linux/firewire-constants.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"
#include "tests/kernel_bus/kernel_bus_control.h"

namespace kernel_bus {
namespace {

using Clock = std::chrono::steady_clock;

// A process has one card, made with the control directory of the first test that uses it;
// ctest runs every test in a process of its own.
constexpr char kOneCardPerProcess[] =
    "the card of this process belongs to an earlier test; run one test per process (ctest does)";

class Card : public testing::Test {
 protected:
  // Points the card at a new control directory, makes the card by opening a handle, and says
  // whether this test's directory is the card's.
  bool start(const std::string& boxConfig = "") {
    bus_ = std::make_unique<KernelBusControl>(boxConfig);
    handle_ = raw1394_new_handle();
    return handle_ && std::filesystem::exists(bus_->file("status"));
  }
  void TearDown() override {
    if (handle_) raw1394_destroy_handle(handle_);
  }
  // Serves the handle's events for `seconds`, or until `done` holds.
  template <typename Done>
  bool serve(raw1394handle_t h, double seconds, Done done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollfd p{raw1394_get_fd(h), POLLIN, 0};
      if (poll(&p, 1, 10) > 0) raw1394_loop_iterate(h);
    }
    return true;
  }
  std::unique_ptr<KernelBusControl> bus_;
  raw1394handle_t handle_ = nullptr;
};

// Reads one event from a device file, waiting up to a second.
std::vector<uint8_t> readEvent(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return {};
  std::vector<uint8_t> event(4096);
  ssize_t n = read(fd, event.data(), event.size());
  event.resize(n > 0 ? n : 0);
  return event;
}

TEST_F(Card, DeviceFilesAreThePortAndItsNodesWithTheirRoms) {
  if (!start("guid=0011223344556677\nmodel_name=Den Box\n")) GTEST_SKIP() << kOneCardPerProcess;
  raw1394_portinfo ports[4];
  ASSERT_EQ(raw1394_get_port_info(handle_, ports, 4), 1);
  EXPECT_STREQ(ports[0].name, "/dev/fw0");
  EXPECT_EQ(ports[0].nodes, 2);
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  EXPECT_EQ(raw1394_get_local_id(handle_), 0xffc1);
  EXPECT_EQ(raw1394_get_nodecount(handle_), 2);
  EXPECT_EQ(rom1394_get_guid(handle_, 0), 0x0011223344556677ull);
  rom1394_directory directory;
  ASSERT_EQ(rom1394_get_directory(handle_, 0, &directory), 0);
  EXPECT_STREQ(directory.label, "Orvane Labs Den Box");  // vendor and model leaves
  EXPECT_EQ(rom1394_get_node_type(&directory), ROM1394_NODE_TYPE_AVC);
  rom1394_free_directory(&directory);
  // The local node has a ROM too, without an AV/C unit; nobody else is on the bus.
  EXPECT_EQ(rom1394_get_guid(handle_, 1), 0x00E0A1FFFE000001ull);
  quadlet_t q;
  EXPECT_EQ(raw1394_read(handle_, 0xffc2, 0xFFFFF0000400ull, 4, &q), -1);
}

TEST_F(Card, RequestsOfAnOlderGenerationAreRefused) {
  if (!start()) GTEST_SKIP() << kOneCardPerProcess;
  int fd = open("/dev/fw1", O_RDWR);
  ASSERT_GE(fd, 0);
  fw_cdev_event_bus_reset reset{};
  fw_cdev_get_info info{};
  info.version = 4;
  info.bus_reset = reinterpret_cast<uint64_t>(&reset);
  ASSERT_EQ(ioctl(fd, FW_CDEV_IOC_GET_INFO, &info), 0);
  EXPECT_EQ(reset.node_id, 0xffc0u);
  EXPECT_EQ(reset.local_node_id, 0xffc1u);
  const uint32_t before = reset.generation;
  ASSERT_TRUE(bus_->command("reset"));
  std::vector<uint8_t> event = readEvent(fd);
  ASSERT_GE(event.size(), sizeof(fw_cdev_event_bus_reset));
  auto* announced = reinterpret_cast<fw_cdev_event_bus_reset*>(event.data());
  EXPECT_EQ(announced->type, static_cast<uint32_t>(FW_CDEV_EVENT_BUS_RESET));
  EXPECT_EQ(announced->generation, before + 1);

  // The ioctl takes the request; the card refuses to send it, as the kernel's does.
  for (uint32_t generation : {before, before + 1}) {
    quadlet_t guidHigh = 0;
    fw_cdev_send_request request{};
    request.tcode = TCODE_READ_QUADLET_REQUEST;
    request.length = 4;
    request.offset = 0xFFFFF000040Cull;
    request.closure = 77;
    request.generation = generation;
    ASSERT_EQ(ioctl(fd, FW_CDEV_IOC_SEND_REQUEST, &request), 0);
    event = readEvent(fd);
    ASSERT_GE(event.size(), sizeof(fw_cdev_event_response));
    auto* response = reinterpret_cast<fw_cdev_event_response*>(event.data());
    EXPECT_EQ(response->type, static_cast<uint32_t>(FW_CDEV_EVENT_RESPONSE));
    EXPECT_EQ(response->closure, 77u);
    if (generation == before) {
      EXPECT_EQ(response->rcode, static_cast<uint32_t>(RCODE_GENERATION));
    } else {
      ASSERT_EQ(response->rcode, static_cast<uint32_t>(RCODE_COMPLETE));
      ASSERT_EQ(response->length, 4u);
      memcpy(&guidHigh, response->data, 4);
      EXPECT_EQ(ntohl(guidHigh), 0x00E0A100u);
    }
  }
  close(fd);
}

TEST_F(Card, ANodeRefreshedLateRefusesRequestsUntilItsFileHearsOfTheReset) {
  if (!start("box_lag_ms=400\n")) GTEST_SKIP() << kOneCardPerProcess;
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  unsigned before = raw1394_get_generation(handle_);
  ASSERT_TRUE(bus_->command("reset"));
  // The local node's file hears of the reset at once: the handle takes the new generation.
  ASSERT_TRUE(serve(handle_, 1, [&] { return raw1394_get_generation(handle_) == before + 1; }));
  quadlet_t q;
  errno = 0;
  EXPECT_EQ(raw1394_read(handle_, 0xffc0, 0xFFFFF000040Cull, 4, &q), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Once the box's file has had its bus-reset event, the same read goes through.
  EXPECT_TRUE(serve(handle_, 2,
                    [&] { return raw1394_read(handle_, 0xffc0, 0xFFFFF000040Cull, 4, &q) == 0; }));
  EXPECT_EQ(ntohl(q), 0x00E0A100u);
}

TEST_F(Card, ANewNodesFileAppearsHalfASecondAfterTheReset) {
  if (!start("present=0\n")) GTEST_SKIP() << kOneCardPerProcess;
  EXPECT_EQ(bus_->status()["devices"], "fw0");
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, "/dev", IN_CREATE), 0);
  auto joined = Clock::now();
  ASSERT_TRUE(bus_->command("join"));
  sleepSeconds(0.2);
  EXPECT_EQ(bus_->status()["devices"], "fw0");
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  alignas(inotify_event) char buffer[4096];
  ssize_t n = read(watch, buffer, sizeof buffer);
  ASSERT_GT(n, static_cast<ssize_t>(sizeof(inotify_event)));
  auto* created = reinterpret_cast<inotify_event*>(buffer);
  EXPECT_STREQ(created->name, "fw1");
  EXPECT_GE(Clock::now() - joined, std::chrono::milliseconds(500));
  close(watch);
  // The new file is the box, in the generation of the reset that brought it.
  int fd = open("/dev/fw1", O_RDWR);
  ASSERT_GE(fd, 0);
  fw_cdev_event_bus_reset reset{};
  fw_cdev_get_info info{};
  info.version = 4;
  info.bus_reset = reinterpret_cast<uint64_t>(&reset);
  ASSERT_EQ(ioctl(fd, FW_CDEV_IOC_GET_INFO, &info), 0);
  EXPECT_EQ(reset.node_id, 0xffc0u);
  EXPECT_EQ(reset.generation, 2u);
  close(fd);
}

TEST_F(Card, ADepartedNodesFileHangsUpAfterTheShutdownDelay) {
  if (!start("shutdown_ms=300\n")) GTEST_SKIP() << kOneCardPerProcess;
  int fd = open("/dev/fw1", O_RDWR);
  ASSERT_GE(fd, 0);
  int epoll = epoll_create1(0);
  epoll_event watched{};
  watched.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watched), 0);
  ASSERT_TRUE(bus_->command("leave"));
  epoll_event ready{};
  ASSERT_EQ(epoll_wait(epoll, &ready, 1, 2000), 1);
  EXPECT_TRUE(ready.events & EPOLLHUP);
  fw_cdev_get_info info{};
  EXPECT_EQ(ioctl(fd, FW_CDEV_IOC_GET_INFO, &info), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(open("/dev/fw1", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  close(epoll);
  close(fd);
}

TEST_F(Card, IsochronousResourcesAreTheManagersToGive) {
  if (!start("other_p2p=1\nother_channel=40\n")) GTEST_SKIP() << kOneCardPerProcess;
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  struct Step {
    int channel;  // -1: bandwidth only
    unsigned bandwidth;
    raw1394_modify_mode mode;
    int result;
  } steps[] = {
      {5, 0, RAW1394_MODIFY_ALLOC, 0},     {5, 0, RAW1394_MODIFY_ALLOC, -1},
      {40, 0, RAW1394_MODIFY_ALLOC, -1},  // the other controller's
      {5, 0, RAW1394_MODIFY_FREE, 0},      {5, 0, RAW1394_MODIFY_FREE, -1},
      {-1, 3000, RAW1394_MODIFY_ALLOC, 0}, {-1, 3000, RAW1394_MODIFY_ALLOC, -1},
      {-1, 3000, RAW1394_MODIFY_FREE, 0},
  };
  for (const Step& s : steps) {
    int result = s.channel >= 0 ? raw1394_channel_modify(handle_, s.channel, s.mode)
                                : raw1394_bandwidth_modify(handle_, s.bandwidth, s.mode);
    EXPECT_EQ(result, s.result) << s.channel << " " << s.bandwidth << " " << s.mode;
  }
  auto status = bus_->status();
  EXPECT_EQ(status["channels_available"], "ffffffffff7fffff");
  EXPECT_EQ(status["bandwidth_available"], "3915");
}

TEST_F(Card, ARangeAClientAllocatedIsServedByThatClient) {
  if (!start()) GTEST_SKIP() << kOneCardPerProcess;
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  raw1394handle_t owner = raw1394_new_handle_on_port(0);
  ASSERT_NE(owner, nullptr);
  // The local node's input master plug, as a program that offers plugs would register it.
  const nodeaddr_t plug = 0xFFFFF0000980ull;
  quadlet_t initial = htonl(0x80ff0001);
  ASSERT_EQ(raw1394_arm_register(owner, plug, 4, reinterpret_cast<byte_t*>(&initial), 0,
                                 RAW1394_ARM_READ | RAW1394_ARM_WRITE, 0, 0),
            0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      pollfd p{raw1394_get_fd(owner), POLLIN, 0};
      if (poll(&p, 1, 10) > 0) raw1394_loop_iterate(owner);
    }
  });
  const nodeid_t local = raw1394_get_local_id(handle_);
  quadlet_t value = 0;
  EXPECT_EQ(raw1394_read(handle_, local, plug, 4, &value), 0);
  EXPECT_EQ(value, initial);
  quadlet_t changed = htonl(0x80ff0002);
  EXPECT_EQ(raw1394_write(handle_, local, plug, 4, &changed), 0);
  EXPECT_EQ(raw1394_read(handle_, local, plug, 4, &value), 0);
  EXPECT_EQ(value, changed);
  // Nobody registered the next register.
  errno = 0;
  EXPECT_EQ(raw1394_read(handle_, local, plug + 4, 4, &value), -1);
  EXPECT_EQ(errno, EINVAL);
  stop = true;
  server.join();
  EXPECT_EQ(raw1394_arm_unregister(owner, plug), 0);  // libraw1394 frees the range only here
  raw1394_destroy_handle(owner);
}

struct Received {
  std::string bytes;
};

int keepPacket(unsigned char* data, int length, unsigned int, void* received) {
  static_cast<Received*>(received)->bytes.append(reinterpret_cast<char*>(data), length);
  return 0;
}

TEST_F(Card, AReceiverThatFallsBehindLosesPacketsAndIsNotTold) {
  if (!start()) GTEST_SKIP() << kOneCardPerProcess;
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  int outputPlug = 0, inputPlug = -1, bandwidth = -1;
  int channel = iec61883_cmp_connect(handle_, 0xffc0, &outputPlug, raw1394_get_local_id(handle_),
                                     &inputPlug, &bandwidth);
  ASSERT_GE(channel, 0);
  Received received;
  iec61883_mpeg2_t mpeg2 = iec61883_mpeg2_recv_init(handle_, keepPacket, &received);
  ASSERT_NE(mpeg2, nullptr);
  ASSERT_EQ(iec61883_mpeg2_recv_start(mpeg2, channel), 0);
  auto never = [] { return false; };
  serve(handle_, 0.3, never);
  size_t before = received.bytes.size();
  // Far longer than the 1000 buffers last (an eighth of a second of cycles).
  sleepSeconds(0.5);
  serve(handle_, 0.3, never);
  iec61883_mpeg2_recv_stop(mpeg2);
  EXPECT_EQ(iec61883_mpeg2_get_dropped(mpeg2), 0u);
  iec61883_mpeg2_close(mpeg2);
  iec61883_cmp_disconnect(handle_, 0xffc0, outputPlug, raw1394_get_local_id(handle_), inputPlug,
                          channel, bandwidth);

  EXPECT_GT(before, 188u * 1000);
  // Packets are missing, and nothing else told of them. (libraw1394 queues one buffer more than
  // its ring holds, so the newest packet may also have overwritten an old one: the capture is
  // not checked for order here.)
  std::set<uint64_t> numbers;
  uint64_t first = ~0ull, last = 0;
  for (size_t at = 0; at + 188 <= received.bytes.size(); at += 188) {
    vbox::SyntheticPacket packet;
    ASSERT_TRUE(vbox::parseSyntheticPacket(
        reinterpret_cast<const uint8_t*>(received.bytes.data()) + at, &packet));
    if (!packet.isData) continue;
    numbers.insert(packet.index);
    first = std::min(first, packet.index);
    last = std::max(last, packet.index);
  }
  ASSERT_FALSE(numbers.empty());
  uint64_t expectedData = (last - first + 1) * 62 / 64;  // less the PAT and PMT
  EXPECT_GT(expectedData, numbers.size() + 3000);        // about a third of a second of the stream
  EXPECT_NE(bus_->status()["overruns"], "0");
}

TEST_F(Card, TheCycleTimerRuns) {
  if (!start()) GTEST_SKIP() << kOneCardPerProcess;
  ASSERT_EQ(raw1394_set_port(handle_, 0), 0);
  uint32_t first, second;
  uint64_t firstTime, secondTime;
  ASSERT_EQ(raw1394_read_cycle_timer(handle_, &first, &firstTime), 0);
  sleepSeconds(0.05);
  ASSERT_EQ(raw1394_read_cycle_timer(handle_, &second, &secondTime), 0);
  auto cycles = [](uint32_t timer) { return (timer >> 25) * 8000 + (timer >> 12 & 0x1fff); };
  EXPECT_LT(first >> 12 & 0x1fff, 8000u);
  EXPECT_LT(first & 0xfff, 3072u);
  EXPECT_GT(cycles(second), cycles(first));
  EXPECT_GT(secondTime, firstTime);
}

}  // namespace
}  // namespace kernel_bus
