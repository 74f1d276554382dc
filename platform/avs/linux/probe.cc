#include "platform/avs/linux/probe.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/avs/linux/cmp.h"
#include "platform/avs/linux/linux_device.h"
#include "platform/avs/linux/linux_stream.h"
#include "platform/avs/stream_inspector.h"
#include "platform/avs/stream_text.h"

namespace avs::linux_firewire {
namespace {

using platform::Status;

void printPlugs(LinuxDevice& device, std::ostream& out, const char* when) {
  LinuxDevice::PlugRegisters registers = device.readPlugRegisters(0);
  out << "Plug registers " << when << ":\n";
  if (registers.master) {
    const MasterPlug& m = *registers.master;
    out << "  oMPR: " << m.plugs() << " output plug" << (m.plugs() == 1 ? "" : "s")
        << ", broadcast channel base " << m.broadcastBase() << ", data rate S" << (100 << m.rate())
        << "\n";
  } else {
    out << "  oMPR: unreadable\n";
  }
  if (registers.output) {
    out << "  oPCR[0]: " << describe(*registers.output) << "\n";
  } else {
    out << "  oPCR[0]: unreadable\n";
  }
}

void printBus(LinuxDevice& device, std::ostream& out) {
  Handle handle = openPort(device.record()->port->port);
  std::optional<ResourceManagerState> manager;
  if (handle) manager = readResourceManager(handle.get());
  int held = LinuxStream::receiveContextsHeld();
  out << "FireWire card: " << held << " isochronous receive context" << (held == 1 ? "" : "s")
      << " in use by this daemon (the card's total is not known)\n";
  if (manager) {
    out << "FireWire bus: " << manager->bandwidthAvailable << " of " << kAllBandwidthUnits
        << " bandwidth units and " << manager->freeChannels()
        << " of 64 isochronous channels free\n";
  } else {
    out << "FireWire bus: the isochronous resource manager cannot be read\n";
  }
}

}  // namespace

std::optional<BusResources> busResources(avs::Device& device, std::chrono::milliseconds budget) {
  auto* linux = dynamic_cast<LinuxDevice*>(&device.backendDevice());
  if (!linux) return std::nullopt;
  BusResources resources;
  resources.receiveContextsHeld = LinuxStream::receiveContextsHeld();
  if (Handle handle = openPort(linux->record()->port->port))
    resources.manager = readResourceManager(handle.get(), budget);
  return resources;
}

std::vector<std::pair<std::string, std::string>> listingLines(const BusResources& resources) {
  const std::string unknown = "unknown";
  const auto& manager = resources.manager;
  return {
      {"isoReceiveContextsInUse:", std::to_string(resources.receiveContextsHeld)},
      {"isoReceiveContextsTotal:", unknown},
      {"isoBandwidthAvailable:", manager ? std::to_string(manager->bandwidthAvailable) : unknown},
      {"isoChannelsAvailable:", manager ? std::to_string(manager->freeChannels()) : unknown},
  };
}

Status probe(avs::Device& device, std::ostream& out, std::chrono::milliseconds listen) {
  auto* linux = dynamic_cast<LinuxDevice*>(&device.backendDevice());
  if (!linux) {
    out << "--probe needs a box on FireWire\n";
    return Status::failure("--probe needs a box on FireWire");
  }
  char guid[32];
  snprintf(guid, sizeof guid, "%016llx", static_cast<unsigned long long>(device.properties().guid));
  out << "Probing " << device.name() << " (GUID " << guid << ")\n";
  bool openedHere = false;
  if (!device.isOpen()) {
    Status opened = device.open([](DeviceMessage) {});
    if (!opened.ok()) {
      out << "Cannot open it: " << opened.message() << "\n";
      return opened;
    }
    openedHere = true;
  }
  auto finish = [&](Status status) {
    if (openedHere) device.close();
    return status;
  };
  printPlugs(*linux, out, "before connecting");
  printBus(*linux, out);

  Status power = device.setPower(true);
  out << "Power on: " << (power.ok() ? "accepted" : power.message()) << "\n";

  struct Counts {
    std::atomic<uint64_t> packets{0}, lost{0}, gaps{0}, withoutSync{0};
    std::mutex mutex;
    StreamInspector inspector;  // guarded by mutex
  };
  auto counts = std::make_shared<Counts>();
  StreamHandlers handlers;
  handlers.onPackets = [counts](std::span<const uint8_t> bytes, uint8_t sy) {
    counts->packets += bytes.size() / kPacketSize;
    std::lock_guard<std::mutex> lock(counts->mutex);
    counts->inspector.inspect(bytes, sy, std::chrono::steady_clock::now());
  };
  handlers.onMessage = [counts](StreamMessage message, uint32_t n) {
    if (message == StreamMessage::kOverrun || message == StreamMessage::kCounterGap) {
      counts->lost += n;
      ++counts->gaps;
    } else {
      counts->withoutSync += n;
    }
  };
  Result<std::unique_ptr<Stream>> stream = device.createStream(0, handlers);
  if (!stream.ok()) {
    out << "Cannot connect: " << stream.message() << "\n";
    return finish(Status::failure(stream.message()));
  }
  printPlugs(*linux, out, "while connected");
  Status started = stream.value()->start();
  if (!started.ok()) {
    out << "Cannot receive: " << started.message() << "\n";
    return finish(started);
  }
  printBus(*linux, out);
  auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(listen);
  stream.value()->stop();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  stream.value().reset();  // disconnects

  uint64_t packets = counts->packets;
  out << "Received " << packets << " TS packets in " << static_cast<int>(seconds * 10) / 10.0
      << " s: " << static_cast<uint64_t>(packets / seconds) << " packets per second\n";
  out << "CIP gaps: " << counts->gaps << " (" << counts->lost << " packets lost)\n";
  out << "Packets without a sync byte: " << counts->withoutSync << "\n";
  StreamInspector::Report report;
  {
    std::lock_guard<std::mutex> lock(counts->mutex);
    report = counts->inspector.report();
  }
  out << "Stream: " << programText(report) << ", " << bitRateText(report.bitsPerSecond) << ", "
      << report.nullPackets << " null packets\n";
  out << "Continuity errors: " << report.continuityErrors << "\n";
  out << "Encryption: "
      << (report.encryptedNow ? "encrypted" : report.encryptedPackets ? "clear now" : "clear")
      << " (" << report.encryptedPackets << " packets with EMI set in sy, "
      << report.scrambledPackets << " scrambled)\n";
  printPlugs(*linux, out, "after disconnecting");
  if (packets == 0) {
    out << "No packets arrived: the box is not streaming on this connection\n";
    return finish(Status::failure("no packets arrived from " + device.name()));
  }
  return finish(Status::success());
}

}  // namespace avs::linux_firewire
