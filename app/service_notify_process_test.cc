// What the daemon tells systemd through the notification socket of a Type=notify service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/process.h"

namespace {

using testing_support::Process;
using testing_support::TempDir;

// systemd's end of the notification socket: a Unix datagram socket the daemon is pointed at.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    descriptor_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  ~NotifySocket() {
    close(descriptor_);
    unlink(path_.c_str());
  }
  // The next datagram, or "" after `timeoutMs`.
  std::string next(int timeoutMs = 5000) {
    pollfd entry{descriptor_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return "";
    char buffer[512];
    const ssize_t n = recv(descriptor_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int descriptor_ = -1;
};

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(SystemdNotify, ReadyOnceListeningThenWatchdogPingsThenStopping) {
#ifndef ORVANE_HAVE_SYSTEMD
  GTEST_SKIP() << "built without libsystemd";
#endif
  TempDir dir;
  NotifySocket notify(dir.file("notify"));
  const int port = testing_support::freePort();
  std::vector<std::string> messages;
  {
    const ScopedEnv socketPath("NOTIFY_SOCKET", dir.file("notify"));
    const ScopedEnv interval("WATCHDOG_USEC", "200000");
    unsetenv("WATCHDOG_PID");  // the daemon is the one watched
    Process daemon({testing_support::daemonPath(), "--simulateddevice", "name=Box", "--portnumber",
                    std::to_string(port)});
    const std::string ready = notify.next();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    // Ready means listening.
    EXPECT_EQ(testing_support::tcpExchange(port, "NOOP\r\n"), "OK\r\n");
    for (int ping = 0; ping < 3; ++ping) EXPECT_EQ(notify.next(), "WATCHDOG=1") << ping;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    std::set<std::string> after;
    for (std::string m = notify.next(500); !m.empty(); m = notify.next(500)) after.insert(m);
    EXPECT_TRUE(after.count("STOPPING=1")) << testing::PrintToString(after);
  }
}

}  // namespace
