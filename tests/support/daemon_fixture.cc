#include "tests/support/daemon_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/avs/virtual/virtual_boxes.h"

namespace testing_support {

DaemonFixture::DaemonFixture(const std::string& boxOptions)
    : daemon_(std::make_unique<app::Daemon>(clock_, app::Daemon::Bus::kVirtualOnly)) {
  const platform::Status added = avs::addVirtualBox(daemon_->devices(), boxOptions);
  EXPECT_TRUE(added.ok()) << added.message();
  config::Settings& settings = daemon_->settings();
  settings.channelChangeDelayMs = 0;
  // The check's time would pass at once on the virtual clock, before the box's thread has
  // sent anything: tests of the check set it themselves.
  settings.streamCheckMs = 0;
  settings.powerOffDelayMs = 1000;
  settings.prefixMap.add("/tv/|" + dir_.path() + "/");
  settings.portNumber = 0;  // the system's choice: tests run side by side
  daemon_->listen();
}

// The daemon goes before the clock it runs on and the directory its files are in.
DaemonFixture::~DaemonFixture() { daemon_.reset(); }

std::string DaemonFixture::reply(const std::string& line) { return await(send(line)); }

std::shared_ptr<std::optional<std::string>> DaemonFixture::send(const std::string& line) {
  auto slot = std::make_shared<std::optional<std::string>>();
  server().reply(line, [slot](std::string reply) { *slot = std::move(reply); });
  return slot;
}

std::string DaemonFixture::await(const std::shared_ptr<std::optional<std::string>>& slot) {
  // Far longer than any channel-change delay: a reply that has not come by then never will.
  const loop::TimePoint giveUp = clock_.now() + std::chrono::hours(1);
  for (;;) {
    serve();
    if (*slot) return **slot;
    const std::optional<loop::TimePoint> due = loop().nextTimerDue();
    if (!due || *due > giveUp) {
      ADD_FAILURE() << "no reply within an hour of virtual time";
      return "";
    }
    advanceBy(std::max<loop::Duration>(*due - clock_.now(), loop::Duration::zero()));
  }
}

void DaemonFixture::advanceBy(loop::Duration duration) {
  clock_.advanceBy(daemon_->loop(), duration);
}

bool DaemonFixture::waitForBytes(int64_t bytes, double timeoutSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < end) {
    const recording::Recording* current = recording();
    if (current && current->bytesWritten() >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testing_support
