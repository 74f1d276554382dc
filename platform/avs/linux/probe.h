// A look at a box on FireWire for whoever sets one up: its plug registers, then power on, a
// connection, a few seconds of counting packets (rate, CIP gaps, packets without a sync byte)
// and a clean disconnection, all told on `out`; and the report of it that a user can attach to a
// question (what it saw, in plain text, with nothing of the user's own).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/avs/avs.h"
#include "platform/avs/linux/linux_device.h"
#include "platform/avs/linux/raw1394_handle.h"
#include "platform/avs/linux/unit_log.h"
#include "platform/avs/stream_inspector.h"

namespace avs::linux_firewire {

// What the card and the bus have left for a stream from a device on FireWire.
struct BusResources {
  // The card's isochronous receive contexts this process holds. The card's total cannot be
  // learnt without taking contexts (disturbing other programs), so it is not known.
  int receiveContextsHeld = 0;
  // The isochronous resource manager's registers; nothing when they could not be read.
  std::optional<ResourceManagerState> manager;
};
// Reads them for `device`; nothing when the device is not on FireWire.
std::optional<BusResources> busResources(avs::Device& device,
                                         std::chrono::milliseconds budget = kSettleTime);
// The lines --list adds for a device on FireWire, as (label, value): "isoReceiveContextsInUse:",
// "isoReceiveContextsTotal:" ("unknown"), "isoBandwidthAvailable:" (units),
// "isoChannelsAvailable:" (a count); "unknown" where the manager could not be read.
std::vector<std::pair<std::string, std::string>> listingLines(const BusResources& resources);

// What a probe saw, as far as it got, for its report (reportText).
struct ProbeFindings {
  using Clock = std::chrono::steady_clock;
  Clock::time_point began;  // times of commands and resets are told from here
  DeviceProperties box;     // from the ROM and the device list's AV/C questions
  // The frames the device list sent when it added the box (UNIT INFO, SUBUNIT INFO, PLUG INFO).
  std::vector<AvcTransaction> discovery;
  struct Plugs {
    std::string when;  // "before connecting", "while connected", "after disconnecting"
    LinuxDevice::PlugRegisters registers;
  };
  std::vector<Plugs> plugs;
  struct Resources {
    std::string when;  // "before connecting", "while connected"
    BusResources resources;
  };
  std::vector<Resources> resources;
  // Every frame the probe sent (the last kProbeFrames), and how many earlier ones were let go.
  std::vector<AvcTransaction> transactions;
  size_t transactionsDropped = 0;
  std::vector<ResetRecord> resets;
  std::string power;      // "accepted" or why not; empty when POWER was not sent
  bool streamed = false;  // reception ran, so the counts below were taken
  double listenedSeconds = 0;
  uint64_t packets = 0, gaps = 0, lost = 0, withoutSync = 0;
  StreamInspector::Report stream;
  std::string failure;  // why the probe failed; empty when it succeeded
};
constexpr size_t kProbeFrames = 64;

// Fails (having said why on `out`) when the device is not on real FireWire, its plugs cannot
// be read, or no stream could be had from it. Opens the device for the probe when it is not
// open, and closes it again. With `findings`, fills them with what it saw (also when it fails),
// the AV/C frames and bus resets of the probe among them.
platform::Status probe(avs::Device& device, std::ostream& out,
                       std::chrono::milliseconds listen = std::chrono::seconds(5),
                       ProbeFindings* findings = nullptr);

// The report of `findings`: a head that says what it holds and that it holds nothing else, the
// `versions` given (name, version), the box's identity and AV/C answers, plug registers, the
// card's and the bus's resources, the AV/C frames with their responses and round-trip times,
// the bus resets, and the stream's counts, program and health. It holds no file name, path,
// host or user name and no network address.
std::string reportText(const ProbeFindings& findings,
                       const std::vector<std::pair<std::string, std::string>>& versions);
// libraw1394's version as the library in use says it.
std::string libraw1394Version();

// The file a report goes to: created, or emptied, with mode 0644 (whatever the umask or its
// old mode) when opened, so that a path that cannot be written fails before the probe starts.
class ReportFile {
 public:
  // Fails with "could not write probe report <path>: <reason>".
  static platform::Result<ReportFile> open(const std::string& path);
  ReportFile(ReportFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  ReportFile& operator=(ReportFile&&) = delete;
  ~ReportFile();
  // Writes `text` as the whole file and closes it; fails as open() does.
  platform::Status write(const std::string& text);

 private:
  ReportFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  platform::Status failed(int error) const;
  std::string path_;
  int fd_ = -1;
};

}  // namespace avs::linux_firewire
