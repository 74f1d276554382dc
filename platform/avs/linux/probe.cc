/*
 * Runs a test reception from one FireWire box and turns what was seen into text. probe() opens the
 * box if needed, asks for power, connects, listens for the given time and disconnects, printing as
 * it goes and reading the plug registers before, during and after. If the caller wants findings,
 * it gathers the same facts in a ProbeFindings, which reportText() later formats without touching
 * the bus. ReportFile then writes such a text to disk, and busResources() and listingLines() serve
 * a short listing of the bus resources without a probe.
 */
#include "platform/avs/linux/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/avs/avc_frames.h"
#include "platform/avs/linux/cmp.h"
#include "platform/avs/linux/linux_device.h"
#include "platform/avs/linux/linux_stream.h"
#include "platform/avs/stream_inspector.h"
#include "platform/avs/stream_text.h"

namespace avs::linux_firewire {
namespace {

using platform::Status;

// Prints plug 0's registers and returns the same reading, so that the printed text and the
// findings cannot differ. The two registers are tested separately, since one may be readable when
// the other is not.
LinuxDevice::PlugRegisters printPlugs(LinuxDevice& device, std::ostream& out, const char* when) {
  LinuxDevice::PlugRegisters registers = device.readPlugRegisters(0);
  out << "Plug registers " << when << ":\n";
  if (registers.master) {
    const MasterPlug& m = *registers.master;
    // The rate is a power of two times 100: rate 2 prints as S400.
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
  return registers;
}

// Opens a handle of its own on the box's port. A port that cannot be opened ends like an
// unreadable resource manager: the manager stays empty, and the count of contexts is still printed
// and returned.
BusResources printBus(LinuxDevice& device, std::ostream& out) {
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
  return {held, manager};
}

// "encrypted" while the stream comes encrypted, "clear now" after encrypted packets, or "clear".
const char* encryptionWord(const StreamInspector::Report& report) {
  // The order of the tests matters: encryptedPackets stays above zero after the stream turns
  // clear, so encryptedNow has to be asked first.
  return report.encryptedNow ? "encrypted" : report.encryptedPackets ? "clear now" : "clear";
}

}  // namespace

// Gives nullopt for a device of another backend. When the port cannot be opened the result still
// holds the context count, with an empty manager, which listingLines() shows as "unknown".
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

Status probe(avs::Device& device, std::ostream& out, std::chrono::milliseconds listen,
             ProbeFindings* findings) {
  // Filled step by step and handed over at the end, so that a probe that fails early still reports
  // what it had learnt until then.
  ProbeFindings seen;
  seen.began = ProbeFindings::Clock::now();
  seen.box = device.properties();
  auto* linux = dynamic_cast<LinuxDevice*>(&device.backendDevice());
  if (!linux) {
    out << "--probe needs a box on FireWire\n";
    seen.failure = "--probe needs a box on FireWire";
    if (findings) *findings = std::move(seen);
    return Status::failure("--probe needs a box on FireWire");
  }
  // Taken before the log is attached: these are the exchanges from when the box was found, which
  // the log below does not hold.
  seen.discovery = linux->discoveryTransactions();
  // Everything the backend does for the box from now on, until the probe ends.
  auto log = std::make_shared<UnitLog>(kProbeFrames);
  // The log hangs on the shared node record, so it must be taken off again on every way out;
  // finish() does that.
  if (findings) linux->record()->attachLog(log);
  bool openedHere = false;
  // Every return from here on goes through finish(), and once only, because it moves seen away. It
  // closes the device before detaching the log, so that whatever the backend records while closing
  // is kept too.
  auto finish = [&](Status status) {
    // A device that was already open belongs to someone else's session and stays open.
    if (openedHere) device.close();
    if (findings) {
      linux->record()->attachLog(nullptr);
      seen.transactions = log->transactions();
      seen.transactionsDropped = log->droppedTransactions();
      seen.resets = log->resets();
      seen.failure = status.ok() ? "" : status.message();
      *findings = std::move(seen);
    }
    return status;
  };

  char guid[32];
  snprintf(guid, sizeof guid, "%016llx", static_cast<unsigned long long>(device.properties().guid));
  out << "Probing " << device.name() << " (GUID " << guid << ")\n";
  if (!device.isOpen()) {
    // The messages of the device are of no use to the probe, so the handler drops them.
    Status opened = device.open([](DeviceMessage) {});
    if (!opened.ok()) {
      out << "Cannot open it: " << opened.message() << "\n";
      return finish(opened);
    }
    openedHere = true;
  }
  seen.plugs.push_back({"before connecting", printPlugs(*linux, out, "before connecting")});
  seen.resources.push_back({"before connecting", printBus(*linux, out)});

  // A refusal does not end the probe: the answer is noted and the stream is tried all the same.
  Status power = device.setPower(true);
  seen.power = power.ok() ? "accepted" : power.message();
  out << "Power on: " << seen.power << "\n";

  // The handlers are called from the stream's threads while this one sleeps, hence the atomic
  // counters and the mutex around the inspector.
  struct Counts {
    std::atomic<uint64_t> packets{0}, lost{0}, gaps{0}, withoutSync{0};
    std::mutex mutex;
    StreamInspector inspector;  // guarded by mutex
  };
  // Shared with both handlers, which hold it by value, so the counters live as long as any copy of
  // a handler does.
  auto counts = std::make_shared<Counts>();
  StreamHandlers handlers;
  // A call brings a batch of whole packets that share one sy value, so dividing the size by
  // kPacketSize gives their number and one sy serves for the inspection of them all.
  handlers.onPackets = [counts](std::span<const uint8_t> bytes, uint8_t sy) {
    counts->packets += bytes.size() / kPacketSize;
    std::lock_guard<std::mutex> lock(counts->mutex);
    counts->inspector.inspect(bytes, sy, std::chrono::steady_clock::now());
  };
  handlers.onMessage = [counts](StreamMessage message, uint32_t n) {
    // Both kinds of loss are added up together: n is the number of packets lost and the message
    // itself counts as one gap. A counter gap of 8 packets and an overrun of 64 give gaps 2 and
    // lost 72.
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
  // Read between creating and starting the stream, so the register shows the connection before any
  // packet is received.
  seen.plugs.push_back({"while connected", printPlugs(*linux, out, "while connected")});
  Status started = stream.value()->start();
  if (!started.ok()) {
    out << "Cannot receive: " << started.message() << "\n";
    return finish(started);
  }
  // Read after start(), as that is when the stream takes its receive context; any earlier and the
  // count would lack it.
  seen.resources.push_back({"while connected", printBus(*linux, out)});
  auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(listen);
  // Stopping delivers what is still queued, so the counts are final afterwards. The time is taken
  // after it, so that seconds covers the packets delivered during the stop as well.
  stream.value()->stop();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Must come before the last reading of the plug registers, which is meant to show the plug after
  // its release.
  stream.value().reset();  // disconnects

  uint64_t packets = counts->packets;
  // The printed time is cut to a tenth, so 10.27 s shows as 10.2, while the packet rate is worked
  // out from the full value.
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
  out << "Encryption: " << encryptionWord(report) << " (" << report.encryptedPackets
      << " packets with EMI set in sy, " << report.scrambledPackets << " scrambled)\n";
  // Set even when no packet came: it says that the box was listened to. After an earlier failure
  // it stays false, and the report then prints "not received" in place of zeros.
  seen.streamed = true;
  seen.listenedSeconds = seconds;
  seen.packets = packets;
  seen.gaps = counts->gaps;
  seen.lost = counts->lost;
  seen.withoutSync = counts->withoutSync;
  seen.stream = report;
  seen.plugs.push_back({"after disconnecting", printPlugs(*linux, out, "after disconnecting")});
  // Checked last, so that a silent box still leaves complete findings, with the registers after
  // disconnecting, behind the failure.
  if (packets == 0) {
    out << "No packets arrived: the box is not streaming on this connection\n";
    return finish(Status::failure("no packets arrived from " + device.name()));
  }
  return finish(Status::success());
}

namespace {

// digits is a minimum width: 0x2d with 4 digits gives "0x002d", and a longer value is not cut.
std::string hexNumber(uint64_t value, int digits) {
  char text[32];
  snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string milliseconds(std::chrono::microseconds time) {
  char text[32];
  snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// "+1.234 s": how far into the probe `at` was.
std::string offset(ProbeFindings::Clock::time_point began, ProbeFindings::Clock::time_point at) {
  char text[32];
  // A time before the start of the probe gives "+0.000 s" and not a negative offset.
  snprintf(text, sizeof text, "+%.3f s",
           at > began ? std::chrono::duration<double>(at - began).count() : 0.0);
  return text;
}

// The command's name by its opcode, as the AV/C documents call it.
std::string commandName(const std::vector<uint8_t>& command) {
  // An AV/C frame starts with the command type and the subunit address, and the opcode is its
  // third byte; a shorter frame has none to name.
  if (command.size() < 3) return "frame";
  switch (command[2]) {
    case avc::kOpUnitInfo:
      return "UNIT INFO";
    case avc::kOpSubunitInfo:
      return "SUBUNIT INFO";
    case avc::kOpPlugInfo:
      return "PLUG INFO";
    case avc::kOpPower:
      return "POWER";
    case avc::kOpPassThrough:
      return "PASS THROUGH";
    default:
      return "opcode " + hexNumber(command[2], 2);
  }
}

// "POWER: 00 ff b2 70 -> 09 ff b2 70 (ACCEPTED, 3.4 ms)", or the failure in place of the answer.
std::string transactionLine(const AvcTransaction& t) {
  std::string line = commandName(t.command) + ": " + avc::hex(t.command) + " -> ";
  if (t.response.empty())
    line += "no response (" + t.failure + ", " + milliseconds(t.roundTrip) + ")";
  else
    line += avc::hex(t.response) + " (" + avc::responseName(t.response) + ", " +
            milliseconds(t.roundTrip) + ")";
  return line;
}

// The discovery frame answering `opcode`'s question, or null.
const AvcTransaction* discovered(const ProbeFindings& findings, uint8_t opcode) {
  // Points into findings.discovery, so it is valid only while the findings exist and that list is
  // unchanged.
  const AvcTransaction* found = nullptr;
  // Takes the first match, then lets each later match that has an answer replace it. A question
  // that went unanswered and was answered on a second try gives the second; two unanswered tries
  // give the first.
  for (const AvcTransaction& t : findings.discovery)
    if (t.command.size() >= 3 && t.command[2] == opcode && (!found || !t.response.empty()))
      found = &t;
  return found;
}

std::string subunitTypeName(uint8_t type) {
  switch (type) {
    case avc::kSubunitMonitor:
      return "monitor";
    case avc::kSubunitTape:
      return "tape";
    case avc::kSubunitTuner:
      return "tuner";
    case avc::kSubunitPanel:
      return "panel";
    default:
      return "type " + hexNumber(type, 2);
  }
}

std::string plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void reportBox(std::ostream& r, const ProbeFindings& f) {
  const DeviceProperties& box = f.box;
  r << "\n[Box]\n";
  r << "vendor: " << box.vendorName << " (vendor ID " << hexNumber(box.vendorID, 6) << ")\n";
  r << "model: " << box.deviceName << " (model ID " << hexNumber(box.modelID, 6) << ")\n";
  // The GUID is shown without the "0x", as elsewhere in the probe's output, so substr(2) drops it.
  r << "GUID: " << hexNumber(box.guid, 16).substr(2) << "\n";
  r << "AV/C unit: " << (box.supportsFCP ? "yes" : "no") << "\n";
  r << "unit info: ";
  const AvcTransaction* unit = discovered(f, avc::kOpUnitInfo);
  // A question that was never sent and a response that cannot be parsed both end as "no answer".
  // The two questions below work the same way.
  if (auto info = unit ? avc::parseUnitInfo(unit->response) : std::nullopt)
    r << "unit type " << hexNumber(info->unitType, 2) << ", unit ID " << int{info->unitId}
      << ", company ID " << hexNumber(info->companyId, 6) << "\n";
  else
    r << "no answer\n";
  r << "subunit info: ";
  const AvcTransaction* subunits = discovered(f, avc::kOpSubunitInfo);
  if (auto entries = subunits ? avc::parseSubunitInfo(subunits->response) : std::nullopt) {
    // The number comes from the box's properties and the list from the parsed response. An entry
    // stands for the IDs 0 to maxId, so one with maxId 1 covers two subunits and the number need
    // not equal the length of the list.
    r << plural(box.subUnits, "subunit", "subunits");
    for (size_t i = 0; i < entries->size(); ++i)
      r << (i ? ", " : ": ") << subunitTypeName((*entries)[i].type) << " (IDs 0 to "
        << int{(*entries)[i].maxId} << ")";
    r << "\n";
  } else {
    r << "no answer\n";
  }
  r << "plug info: ";
  const AvcTransaction* plugs = discovered(f, avc::kOpPlugInfo);
  if (auto info = plugs ? avc::parsePlugInfo(plugs->response) : std::nullopt)
    r << plural(info->isochronousInputs, "isochronous input plug", "isochronous input plugs")
      << ", "
      << plural(info->isochronousOutputs, "isochronous output plug", "isochronous output plugs")
      << ", " << plural(info->externalInputs, "external input plug", "external input plugs") << ", "
      << plural(info->externalOutputs, "external output plug", "external output plugs") << "\n";
  else
    r << "no answer\n";
  r << "capabilities discovered: " << (box.capabilitiesDiscovered ? "yes" : "no")
    << "; MPEG device: " << (box.isMPEGDevice ? "yes" : "no")
    << "; DV device: " << (box.isDVDevice ? "yes" : "no") << "\n";
}

void reportPlugs(std::ostream& r, const ProbeFindings& f) {
  r << "\n[Plug registers]\n";
  if (f.plugs.empty()) r << "not read\n";
  for (const ProbeFindings::Plugs& plugs : f.plugs) {
    r << plugs.when << ":\n  oMPR ";
    // The raw register is printed beside its decoded fields, so that a reader can check the
    // decoding.
    if (const auto& m = plugs.registers.master)
      r << hexNumber(m->raw, 8) << ": " << plural(m->plugs(), "output plug", "output plugs")
        << ", broadcast channel base " << m->broadcastBase() << ", data rate S"
        << (100 << m->rate());
    else
      r << "unreadable";
    r << "\n  oPCR[0] ";
    if (const auto& o = plugs.registers.output)
      r << hexNumber(o->raw, 8) << ": " << describe(*o);
    else
      r << "unreadable";
    r << "\n";
  }
}

void reportResources(std::ostream& r, const ProbeFindings& f) {
  r << "\n[FireWire card and bus]\n";
  if (f.resources.empty()) r << "not read\n";
  // One line for each moment, in the order of reading; comparing "before connecting" with "while
  // connected" shows what the connection and the reception took.
  for (const ProbeFindings::Resources& at : f.resources) {
    r << at.when << ": "
      << plural(at.resources.receiveContextsHeld, "isochronous receive context",
                "isochronous receive contexts")
      << " in use by this daemon (the card's total is not known); ";
    if (const auto& m = at.resources.manager)
      r << m->bandwidthAvailable << " of " << kAllBandwidthUnits << " bandwidth units and "
        << m->freeChannels() << " of 64 isochronous channels free\n";
    else
      r << "the isochronous resource manager cannot be read\n";
  }
}

void reportCommands(std::ostream& r, const ProbeFindings& f) {
  r << "\n[AV/C commands when the box was found]\n";
  if (f.discovery.empty()) r << "none kept\n";
  // These carry no offset, since they were sent before the probe began and would all show as
  // "+0.000 s".
  for (const AvcTransaction& t : f.discovery) r << transactionLine(t) << "\n";
  r << "\n[AV/C commands during the probe]\n";
  // Said ahead of the list because the commands not kept are older than those that follow.
  if (f.transactionsDropped)
    r << plural(f.transactionsDropped, "earlier command", "earlier commands") << " not kept\n";
  if (f.transactions.empty()) r << "none\n";
  for (const AvcTransaction& t : f.transactions)
    r << offset(f.began, t.sent) << " " << transactionLine(t) << "\n";
}

void reportResets(std::ostream& r, const ProbeFindings& f) {
  r << "\n[Bus resets during the probe]\n";
  if (f.resets.empty()) r << "none\n";
  // The answer and the restored connection are separate facts: a box can answer again after a
  // reset without a connection having been restored, and each is printed for itself.
  for (const ResetRecord& reset : f.resets) {
    r << offset(f.began, reset.seen) << " generation " << reset.generation << ": ";
    r << (reset.answered ? "the box answered again after " + milliseconds(*reset.answered)
                         : std::string("the box had not answered again when the probe ended"));
    if (reset.restored)
      r << "; the connection was restored after " << milliseconds(*reset.restored);
    else
      r << "; no connection restored";
    r << "\n";
  }
}

void reportStream(std::ostream& r, const ProbeFindings& f) {
  r << "\n[Stream]\n";
  if (!f.streamed) {
    r << "not received\n";
    return;
  }
  const StreamInspector::Report& s = f.stream;
  // Guards the division below: a listening time of zero counts as one second for the rate, while
  // the "listened" line shows the real value.
  const double seconds = f.listenedSeconds > 0 ? f.listenedSeconds : 1;
  char listened[32];
  snprintf(listened, sizeof listened, "%.1f s", f.listenedSeconds);
  r << "listened: " << listened << "\n";
  r << "TS packets: " << f.packets << " (" << static_cast<uint64_t>(f.packets / seconds)
    << " packets per second)\n";
  r << "CIP gaps: " << f.gaps << " (" << f.lost << " packets lost)\n";
  r << "packets without a sync byte: " << f.withoutSync << "\n";
  // This count is the inspector's own, made from the delivered packets; the line above it shows
  // what the stream's messages reported.
  r << "sync errors seen by the stream check: " << s.withoutSync << "\n";
  r << "transport errors: " << s.transportErrors << "\n";
  r << "program: " << programText(s) << "\n";
  r << "PAT: " << (s.patSeen ? "seen" : "not seen") << ", "
    << plural(s.programCount, "program", "programs") << "\n";
  // Bounded by the array as well as by the count, so that a programCount larger than the array
  // cannot lead to a read past its end. The loop over the elementary streams is bounded likewise.
  for (uint8_t i = 0; i < s.programCount && i < s.programs.size(); ++i) {
    const StreamInspector::Program& program = s.programs[i];
    r << "  program " << program.number << ": PMT PID " << hexNumber(program.pmtPid, 4) << " ("
      << (program.pmtSeen ? "seen" : "not seen") << "), PCR PID " << hexNumber(program.pcrPid, 4)
      << "\n";
    for (uint8_t k = 0; k < program.streamCount && k < program.streams.size(); ++k) {
      const StreamInspector::ElementaryStream& stream = program.streams[k];
      r << "    PID " << hexNumber(stream.pid, 4) << ": " << streamTypeName(stream.type)
        << " (stream type " << hexNumber(stream.type, 2) << "), "
        << plural(stream.packets, "packet", "packets") << "\n";
    }
  }
  r << "bit rate: " << bitRateText(s.bitsPerSecond) << "\n";
  r << "null packets: " << s.nullPackets << "\n";
  r << "PCR packets: " << s.pcrPackets << "\n";
  r << "continuity errors: " << s.continuityErrors << "\n";
  // The sy field of an isochronous packet has four bits, so one hex digit is enough.
  r << "encryption: " << encryptionWord(s) << " (" << s.encryptedPackets
    << " packets with EMI set in sy, last sy " << hexNumber(s.lastSy, 1) << ", "
    << s.scrambledPackets << " scrambled)\n";
}

}  // namespace

std::string reportText(const ProbeFindings& findings,
                       const std::vector<std::pair<std::string, std::string>>& versions) {
  std::ostringstream r;
  // This paragraph tells the user what the report contains, so a new section has to fit within it
  // or the text has to change too.
  r << "FireWire probe report\n"
       "This report holds only what --probe saw of one box on FireWire: the box's identity from\n"
       "its configuration ROM and its answers to AV/C questions, its plug registers, the AV/C\n"
       "commands sent to it with their responses and round-trip times, the bus resets during the\n"
       "probe, the isochronous resources of the card and the bus, the stream's counts and\n"
       "health, and the versions of the software. It holds nothing else: no file names or\n"
       "paths, no host names, no user names and no network addresses.\n";
  r << "\nOutcome: "
    << (findings.failure.empty() ? "the probe succeeded" : "the probe failed: " + findings.failure)
    << "\n";
  r << "\n[Versions]\n";
  for (const auto& [name, version] : versions) r << name << ": " << version << "\n";
  reportBox(r, findings);
  reportPlugs(r, findings);
  reportResources(r, findings);
  // Power stays empty when the probe ended before asking, for instance because the box could not
  // be opened.
  r << "\n[Power]\n" << (findings.power.empty() ? "not asked" : findings.power) << "\n";
  reportCommands(r, findings);
  reportResets(r, findings);
  reportStream(r, findings);
  return r.str();
}

std::string libraw1394Version() {
  const char* version = raw1394_get_libversion();
  return version ? version : "unknown";
}

platform::Result<ReportFile> ReportFile::open(const std::string& path) {
  // O_TRUNC empties an existing report at once, so an old one is gone even if nothing can be
  // written later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because building the ReportFile for the message may itself change errno.
    const int error = errno;
    return ReportFile(path, -1).failed(error);
  }
  // From here the object owns the descriptor, so a failure below closes it through the destructor.
  ReportFile file(path, fd);
  // The mode asked for at creation is cut by the umask, and an old file keeps its own.
  if (fchmod(fd, 0644) != 0) {
    const int error = errno;
    return file.failed(error);
  }
  return file;
}

// Closes the file when it was never written or a write failed; after a complete write() fd_ is -1
// and nothing is left to do.
ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Works once: success closes the file, so a second call fails with EBADF.
Status ReportFile::write(const std::string& text) {
  if (fd_ < 0) return failed(EBADF);
  size_t done = 0;
  while (done < text.size()) {
    // The system may take less than asked: of 5000 bytes it may accept 4096, and the next turn
    // sends the remaining 904 from offset 4096.
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    // A signal that interrupted the call before anything was written is no error, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<size_t>(n);
  }
  int fd = fd_;
  // Cleared before the close, because Linux gives the descriptor up even when close() reports an
  // error; the destructor must not close that number again, as another file may have it by then.
  fd_ = -1;
  // Some file systems report a failed write only at the close, so its result decides whether the
  // report counts as written.
  if (::close(fd) != 0) return failed(errno);
  return Status::success();
}

// Takes the error as an argument and does not read errno, which may have changed since the call
// that failed.
Status ReportFile::failed(int error) const {
  return Status::failure("could not write probe report " + path_ + ": " + std::strerror(error));
}

}  // namespace avs::linux_firewire
