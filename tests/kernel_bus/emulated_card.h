// The kernel's FireWire stack for one card, emulated in user space: the device files /dev/fwN
// (the local node's and one per remote node), the events their clients read, the ioctls of
// <linux/firewire-cdev.h>, bus resets with generations, and the bus behind the card with the
// emulated cable box on it. One card per process, made when a program first looks for a device
// file; steered through the control directory (README.md). All members are thread-safe: one
// mutex guards the card, and a thread of its own plays the bus (timers, isochronous cycles, the
// control directory's commands).
#pragma once

#include <linux/firewire-cdev.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/avs/virtual/cable_box_model.h"
#include "tests/kernel_bus/card_settings.h"

namespace kbus {

constexpr uint64_t kCsrBase = 0xFFFFF0000000ull;
constexpr uint64_t kConfigRom = kCsrBase + 0x400;
constexpr uint64_t kFcpCommand = kCsrBase + 0xB00;
constexpr uint64_t kFcpResponse = kCsrBase + 0xD00;
constexpr uint64_t kFcpEnd = kCsrBase + 0xF00;
constexpr uint64_t kOutputMasterPlug = kCsrBase + 0x900;
constexpr uint64_t kOutputPlug0 = kCsrBase + 0x904;
constexpr uint64_t kBusManagerId = kCsrBase + 0x21C;
constexpr uint64_t kBandwidthAvailable = kCsrBase + 0x220;
constexpr uint64_t kChannelsAvailableHi = kCsrBase + 0x224;
constexpr uint64_t kChannelsAvailableLo = kCsrBase + 0x228;
constexpr uint32_t kAllBandwidth = 4915;

// The ioctl request numbers the card implements.
const std::vector<unsigned long>& handledIoctls();

class EmulatedCard {
 public:
  // The process's card, made on first use; null when box.conf says the machine has none.
  static EmulatedCard* get();
  // The card if a program has already made it; never makes one.
  static EmulatedCard* getIfMade();

  // True for a path of an existing device file ("/dev/fw1").
  bool hasDeviceFile(const char* path);
  // The names of the device files now ("fw0", "fw1"), for directory listings.
  std::vector<std::string> deviceNames();
  // The real directory where device files are created and removed as plain files, so that
  // inotify watches of /dev can be pointed at it and see the kernel's creation events.
  const std::string& deviceDirectory() const { return deviceDir_; }

  // The file operations on a device file (fd is one returned by open).
  int open(const char* path, int flags);
  void close(int fd);
  ssize_t read(int fd, void* buffer, size_t size);
  int ioctl(int fd, unsigned long request, void* argument);
  void* mmap(int fd, size_t length, int prot);
  void munmap(void* address, size_t length);

 private:
  struct Client;
  struct Device;
  struct IsoContext;
  struct Handler {
    uint64_t offset, length, closure;
  };
  struct Inbound {         // a request a client must answer with SEND_RESPONSE
    int requesterFd = -1;  // a local client waiting for the response; -1: the box (no answer)
    uint64_t requesterSerial = 0, closure = 0;
  };
  struct Outcome {  // how a request ended: an rcode and the response's payload
    uint32_t rcode;
    std::vector<uint8_t> data;
  };
  using Clock = std::chrono::steady_clock;

  explicit EmulatedCard(const std::string& controlDir);
  void run();  // the bus thread
  void at(int delayMs, std::function<void()> action);
  Client* clientOf(int fd);
  void queueEvent(Client& client, const void* event, size_t size);
  void queueEvent(Client& client, const std::vector<uint8_t>& event) {
    queueEvent(client, event.data(), event.size());
  }
  void hangUp(Client& client);

  // The bus.
  uint16_t localId() const { return boxPresent_ ? 0xffc1 : 0xffc0; }
  uint16_t boxId() const { return 0xffc0; }
  void busReset();
  void refreshDevice(const std::shared_ptr<Device>& device, unsigned generation);
  void boxDiscovered(unsigned generation);
  std::shared_ptr<Device> addDevice(bool local);
  void removeDeviceFile(Device& device);
  std::vector<uint8_t> busResetEvent(const Client& client) const;
  void restoreOtherController();
  void transmissionChanged();
  void writeStatus();

  // Requests. routeRequest answers at once, or returns nothing when a client must answer.
  std::optional<Outcome> routeRequest(Client& from, uint32_t tcode, uint16_t destination,
                                      unsigned generation, uint64_t offset,
                                      const std::vector<uint8_t>& payload, size_t length,
                                      uint64_t closure);
  Outcome boxRequest(uint32_t tcode, uint64_t offset, const std::vector<uint8_t>& payload,
                     size_t length);
  std::optional<Outcome> localRequest(Client& from, uint32_t tcode, uint64_t offset,
                                      const std::vector<uint8_t>& payload, size_t length,
                                      uint64_t closure);
  Outcome lockRegister(uint32_t& reg, uint32_t tcode, const std::vector<uint8_t>& payload);
  void respond(Client& to, uint64_t closure, const Outcome& outcome);
  void boxTakesFrame(std::vector<uint8_t> frame);
  void boxSendsResponse(std::vector<uint8_t> response);
  void deliverWrite(uint16_t source, uint64_t offset, const std::vector<uint8_t>& data);
  void logAvc(const std::vector<uint8_t>& command, const std::vector<uint8_t>& response);

  // The ioctls.
  int getInfo(Client& c, fw_cdev_get_info& a);
  int sendRequest(Client& c, const fw_cdev_send_request& a, bool broadcast);
  int allocate(Client& c, fw_cdev_allocate& a);
  int sendResponse(Client& c, const fw_cdev_send_response& a);
  int isoResourceOnce(Client& c, const fw_cdev_allocate_iso_resource& a, bool allocate);
  int createIsoContext(Client& c, fw_cdev_create_iso_context& a);
  int queueIso(Client& c, fw_cdev_queue_iso& a);
  int startIso(Client& c, const fw_cdev_start_iso& a);
  int stopIso(Client& c);
  int flushIso(Client& c);
  uint32_t cycleTimer() const;
  int receiveContextsInUse() const;

  // Isochronous cycles.
  uint64_t cycleNow() const;
  int transmitChannelAt(uint64_t cycle) const;
  // The box's packet of `cycle` into `out` (its length), and the sy of its isochronous header.
  size_t buildPayload(uint64_t cycle, uint8_t* out, uint8_t* sy);
  void runIsoContexts();
  void receiveCycle(Client& c, IsoContext& ctx, uint64_t cycle, uint8_t* scratch, size_t length,
                    uint8_t sy);
  void transmitCycle(Client& c, IsoContext& ctx, uint64_t cycle);
  void flushIsoHeaders(Client& c, IsoContext& ctx, uint64_t cycle);

  // The control directory.
  void runCommands();
  void runCommand(const std::string& line);

  mutable std::mutex mutex_;
  const std::string controlDir_;
  std::string deviceDir_;
  CardSettings settings_;
  Clock::time_point epoch_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;

  unsigned generation_ = 1;
  bool boxPresent_;
  std::vector<uint32_t> localRom_, boxRom_;
  std::vector<std::shared_ptr<Device>> devices_;  // every device, also those gone
  std::shared_ptr<Device> local_, box_;           // box_: the box's device, while there is one
  std::map<int, std::unique_ptr<Client>> clients_;
  uint64_t nextSerial_ = 1;

  // The box.
  std::shared_ptr<vbox::CableBoxModel> model_;
  uint32_t oMPR_ = 0, oPCR_ = 0;
  bool streamStopped_ = false;  // stop_after_tune: stopped since the last tune
  // `reboot`: the box came back from a reboot and sends nothing, whatever its connections,
  // until it is tuned (a panel command it accepts).
  bool rebooted_ = false;
  std::vector<std::pair<uint64_t, int>> transmitChanges_;  // (from cycle, channel or -1)
  uint64_t dropPending_ = 0, corruptPending_ = 0, losePending_ = 0, duplicatePending_ = 0;
  uint64_t overruns_ = 0;        // packets lost for want of a queued receive buffer
  uint64_t unpaddedFrames_ = 0;  // FCP command frames that were not whole quadlets
  // The isochronous resource manager (the local node).
  uint32_t bandwidthAvailable_ = kAllBandwidth;
  uint64_t channelsAvailable_ = ~0ull;  // bit 63 is channel 0, as in the IRM's registers
};

}  // namespace kbus
