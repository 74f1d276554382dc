#include "app/daemon.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/device_listing.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/log_text.h"
#include "platform/string_exception.h"
#include "server/properties.h"
#include "server/version3_command.h"
#ifdef ORVANE_HAVE_FIREWIRE
#include "platform/avs/linux/firewire_bus.h"
#include "platform/avs/linux/probe.h"
#endif

namespace app {

namespace {

// The daemon's version: CMake's project version.
[[maybe_unused]] const char kVersion[] = ORVANE_VERSION;

const char kStartUpLine[] =
    "Starting OrvaneFirewireNetworkEncoder, listening for commands from Orvane.\n";

// One whole line in one stdio call: devices are reported as the backends find them, and a
// FILE is locked per call, so their lines never interleave with other output.
void writeWholeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Ends the process at once, as a usage error or --help does: nothing is torn down. Every stream
// is flushed first (the usage lines, a file that an earlier --record writes); no destructor runs,
// since threads of the device backends may still be running.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The media server gives up on a reply after about 15 s; a command that tunes answers only after
// the channel-change delay, and the keys and the reply need their share of the rest.
constexpr int32_t kLongestChannelChangeDelayMs = 14000 - 1;

}  // namespace

std::vector<std::string> startUpWarnings(const config::Settings& settings) {
  std::vector<std::string> warnings;
  // A command that starts a stream also waits for the stream check after the delay.
  const int64_t wait = int64_t{settings.channelChangeDelayMs} + settings.streamCheckMs;
  if (wait > kLongestChannelChangeDelayMs) {
    const std::string what =
        settings.streamCheckMs > 0
            ? "channelchangedelay " + std::to_string(settings.channelChangeDelayMs) +
                  " ms + streamcheck " + std::to_string(settings.streamCheckMs) + " ms"
            : "channelchangedelay " + std::to_string(settings.channelChangeDelayMs) + " ms";
    warnings.push_back(what +
                       ": the media server gives up on a reply after about 15 s and will time "
                       "out on every command that tunes; keep " +
                       (settings.streamCheckMs > 0 ? "the two together" : "it") + " below " +
                       std::to_string(kLongestChannelChangeDelayMs + 1) + " ms");
  }
  if (settings.recordingDirectories.empty())
    warnings.push_back(
        "No recordingdirectory is set: any path this daemon may write is open to every peer "
        "that reaches its port; set recordingdirectory to the directories recordings belong in");
  return warnings;
}

Daemon::Daemon(loop::Clock& clock, Bus bus)
    : loop_(clock),
      devices_(loop_,
               [](avs::Device& device) {
                 writeWholeLine("notificationcontroller " + device.name() + "\n");
               }),
      tuner_(loop_, devices_, settings_),
      recorder_(tuner_) {
#ifdef ORVANE_HAVE_FIREWIRE
  if (bus == Bus::kFireWire) avs::linux_firewire::attachBus(devices_);
#else
  static_cast<void>(bus);
#endif
}

Daemon::~Daemon() {
  // The status page first: it shows what goes next.
  statusTick_.cancel();
  statusServer_.reset();
  // The command server next: no command may reach a recorder that is going.
  server_.reset();
  boxes_.clear();
}

std::optional<int> Daemon::readCommandLine(int argc, const char* const* argv) {
  exitStatus_.reset();
  config::SettingsReader reader(settings_, [this](const config::Action& action,
                                                  const config::Settings&) { carryOut(action); });
  reader.readCommandLine(argc, argv);
  return exitStatus_;
}

void Daemon::carryOut(const config::Action& action) {
  using Kind = config::Action::Kind;
  switch (action.kind) {
    case Kind::kHelp:
      std::cout << "--list: list connected FireWire devices\n"
                << "--configfile <file>: read configuration from file\n";
      exitStatus_ = 0;
      break;
    case Kind::kMissingValue:
      exitStatus_ = -1;
      break;
    case Kind::kRecordUsage:
      std::cerr << "--record <channel> <minutes> <filename>\n";
      exitStatus_ = -1;
      break;
    case Kind::kList:
      listDevices(std::cout);
      break;
    case Kind::kOn:
    case Kind::kOff:
      tuner_.power(action.kind == Kind::kOn);
      break;
    case Kind::kChannel:
      tuner_.channelChange(action.channel);
      break;
    case Kind::kRecord:
      applyConnectionSetting();
      recorder_.start(action.channel, action.durationMs, action.fileName, -1);
      break;
    case Kind::kProbe:
      probe();
      break;
    case Kind::kSimulatedDevice:
      if (const platform::Status added = avs::addVirtualBox(devices_, action.text); !added.ok())
        throw StringException(added.message());
      break;
  }
}

void Daemon::applyConnectionSetting() {
#ifdef ORVANE_HAVE_FIREWIRE
  avs::linux_firewire::setBusOptions({settings_.broadcastConnection});
#endif
}

void Daemon::probe() {
  avs::Device* device = tuner_.findDevice();
  if (device == nullptr)
    throw StringException("Cannot find device '" + settings_.deviceSelector + "'");
#ifdef ORVANE_HAVE_FIREWIRE
  namespace fw = avs::linux_firewire;
  applyConnectionSetting();
  // A report file that cannot be written fails before the box is touched.
  std::optional<fw::ReportFile> report;
  if (!settings_.probeReport.empty()) {
    platform::Result<fw::ReportFile> file = fw::ReportFile::open(settings_.probeReport);
    if (!file.ok()) throw StringException(file.message());
    report.emplace(std::move(file.value()));
  }
  // The probe says on standard output what it found and why it failed; the failure also ends
  // the start-up, as a refused --on does. The report is written either way: a failed probe's
  // is the one most worth sending.
  fw::ProbeFindings findings;
  const platform::Status probed =
      fw::probe(*device, std::cout, std::chrono::seconds(5), report ? &findings : nullptr);
  std::cout << std::flush;
  if (report) {
    const platform::Status written =
        report->write(fw::reportText(findings, {{"orvane-firewire-encoder", kVersion},
                                                {"libraw1394", fw::libraw1394Version()}}));
    if (!written.ok()) throw StringException(written.message());
  }
  if (!probed.ok()) throw StringException(probed.message());
#else
  throw StringException("--probe needs a box on FireWire");
#endif
}

void Daemon::listen() {
  applyConnectionSetting();
  fileAccess_ = recording::FileAccess(settings_.recordingDirectories);
  recorder_.setFileAccess(&fileAccess_);
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) descriptors.rlim_cur = 1024;
  server::ServerLimits limits;
  limits.listenAddress = settings_.listenAddress;
  limits.lineTimeout = std::chrono::milliseconds(settings_.lineTimeoutMs);
  limits.maxConnections = server::connectionCap(settings_.maxConnections, descriptors.rlim_cur);
  if (settings_.maxConnections > 0 &&
      limits.maxConnections < static_cast<size_t>(settings_.maxConnections))
    std::cerr << "maxconnections " << settings_.maxConnections << " leaves too few of the "
              << descriptors.rlim_cur << " descriptors allowed: using " << limits.maxConnections
              << std::endl;
  server_ = std::make_unique<server::CommandServer>(loop_, recorder_, settings_.prefixMap,
                                                    static_cast<uint16_t>(settings_.portNumber),
                                                    std::move(limits));
  server_->offerVersion([this] { return versionAnswer(); });
  server::CommandServer::Uploads uploads;
  uploads.enabled = settings_.upload;
  uploads.port = static_cast<uint16_t>(settings_.mediaServerPort);
  uploads.queueBytes = static_cast<size_t>(settings_.uploadQueueBytes);
  server_->uploadWith(uploads);
  server_->findBoxesWith(
      [this](const std::string& source) -> recording::Recorder& { return recorderFor(source); });
  // PROPERTIES looks at the device list each time: a box found later is offered too.
  server_->table().offerProperties([this] {
    std::vector<std::string> names;
    for (const server::OfferedBox& box : server::offeredBoxes(devices_, settings_))
      names.push_back(box.name);
    return server::propertiesReply(names);
  });
}

std::string Daemon::versionAnswer() {
  using Version = config::Settings::CommandVersion;
  switch (settings_.commandVersion) {
    case Version::kVersion2:
      return "2.1";
    case Version::kVersion3:
      return "3.0";
    case Version::kAuto:
      break;
  }
  // Version-2 STOP and SWITCH do not say which box they mean: several boxes need version 3.
  return server::offeredBoxes(devices_, settings_).size() > 1 ? "3.0" : "2.1";
}

recording::Recorder& Daemon::recorderFor(const std::string& source) {
  const std::vector<server::OfferedBox> offered = server::offeredBoxes(devices_, settings_);
  std::vector<std::string> names;
  for (const server::OfferedBox& box : offered) names.push_back(box.name);
  const std::optional<size_t> found = server::boxForSource(names, source);
  if (!found) throw StringException("No box is named '" + loop::printable(source) + "'");
  avs::Device& device = *offered[*found].device;
  if (&device == tuner_.findDevice()) return recorder_;
  Box& box = boxes_[device.properties().guid];
  if (!box.recorder) {
    box.tuner =
        std::make_unique<tuner::Tuner>(loop_, devices_, settings_, device.properties().guid);
    box.recorder = std::make_unique<recording::Recorder>(*box.tuner);
    box.recorder->setFileAccess(&fileAccess_);
  }
  return *box.recorder;
}

void Daemon::startDiscovery() {
  if (!settings_.discovery) return;
  const std::string name =
      settings_.discoveryName.empty() ? server::hostDiscoveryName() : settings_.discoveryName;
  auto responder = server::DiscoveryResponder::open(
      loop_, static_cast<uint16_t>(settings_.discoveryPort), server_->port(), name);
  if (!responder.ok()) {
    std::cerr << "Discovery is off: " << responder.message() << std::endl;
    return;
  }
  discovery_ = std::move(responder.value());
  // Found by discovery, the server asks PROPERTIES and makes a device of each box. Version-2
  // commands do not say which box they are for: with several boxes and version 2 forced, they
  // all go to one.
  if (const size_t offered = server::offeredBoxes(devices_, settings_).size();
      offered > 1 && versionAnswer() == "2.1")
    std::cerr << "PROPERTIES offers " << offered
              << " boxes; version-2 commands go to the box the device setting selects ('"
              << settings_.deviceSelector << "')" << std::endl;
}

void Daemon::startStatusPage() {
  if (settings_.statusPort == 0) return;
  platform::Result<std::unique_ptr<StatusLog>> log = StatusLog::start();
  if (log.ok())
    statusLog_ = std::move(log.value());
  else
    std::cerr << "The status page shows no log: " << log.message() << std::endl;
  const StatusLog* lines = statusLog_.get();
  auto server =
      StatusServer::open(settings_.statusAddress, static_cast<uint16_t>(settings_.statusPort),
                         [lines] { return lines ? lines->lines() : std::vector<std::string>(); });
  if (!server.ok()) {
    statusLog_.reset();
    std::cerr << "The status page is off: " << server.message() << std::endl;
    return;
  }
  statusServer_ = std::move(server.value());
  statusServer_->publish(std::make_shared<const StatusSnapshot>(statusSnapshot()));
  statusTick_ = loop_.every(std::chrono::seconds(1), [this] {
    statusServer_->publish(std::make_shared<const StatusSnapshot>(statusSnapshot()));
  });
}

namespace {

// The state a box's recorder is in, in the page's words (kBoxStates).
std::string boxState(const recording::Recorder* recorder) {
  if (recorder == nullptr) return "idle";
  if (const recording::Recording* current = recorder->current()) {
    if (current->checkingStream()) return "checking the stream";
    if (current->waiting()) return "tuning";
    return current->upload() ? "uploading" : "recording";
  }
  if (const recording::Recording* starting = recorder->startingRecording())
    return starting->checkingStream() ? "checking the stream" : "tuning";
  if (recorder->tuning()) return "tuning";
  if (recorder->powerOff().switchedOff()) return "switched off";
  return "idle";
}

}  // namespace

StatusSnapshot Daemon::statusSnapshot() {
  StatusSnapshot snapshot;
  snapshot.version = ORVANE_VERSION;
  snapshot.at = WallClock::now();
  snapshot.uptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  snapshot.connections = server_ ? server_->connectionCount() : 0;
  for (const std::string& verb : server::CommandServer::countedVerbs()) {
    uint64_t count = 0;
    if (server_) {
      const auto found = server_->commandCounts().find(verb);
      if (found != server_->commandCounts().end()) count = found->second;
    }
    snapshot.commandCounts.emplace_back(verb, count);
  }
  std::vector<BoxReading> readings;
  const avs::Device* selected = tuner_.findDevice();
  for (const server::OfferedBox& box : server::offeredBoxes(devices_, settings_)) {
    BoxReading reading;
    reading.name = box.name;
    reading.guid = box.device->properties().guid;
    const recording::Recorder* recorder = nullptr;
    if (box.device == selected) {
      recorder = &recorder_;
    } else if (const auto found = boxes_.find(reading.guid); found != boxes_.end()) {
      recorder = found->second.recorder.get();
    }
    reading.state = boxState(recorder);
    if (recorder != nullptr) {
      if (const recording::Recording* current = recorder->current()) {
        reading.channel = current->channel();
        reading.destination = current->destinationName();
        reading.upload = current->upload() != nullptr;
        reading.destinationBytes = current->destinationBytes();
        reading.recording = current;
        reading.bytesWritten = current->bytesWritten();
        reading.health = current->health();
      }
      if (server_) {
        if (const auto failure = server_->lastFailure(*recorder))
          reading.lastFailure = StatusFailure{failure->reply, failure->at};
      }
      reading.summaries.assign(recorder->summaries().begin(), recorder->summaries().end());
    }
    readings.push_back(std::move(reading));
  }
  snapshot.boxes = statusHistory_.observe(std::move(readings), snapshot.at);
  return snapshot;
}

void Daemon::run() {
  // SIGTERM, SIGINT and SIGHUP make the loop return, so that the daemon is destroyed in order.
  loop_.stopOnTerminationSignals();
  statusSignal_ = loop_.onSignal(SIGUSR1, [this] {
    const std::string line = statusLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  loop::EventLoop::ignoreSignal(SIGUSR2);
  for (const std::string& warning : startUpWarnings(settings_)) std::cerr << warning << '\n';
  std::cerr << std::flush;
  std::cout << kStartUpLine << std::flush;
  notifier_ = std::make_unique<ServiceNotifier>(loop_);
  loop_.run();
  notifier_.reset();
}

void Daemon::listDevices(std::ostream& stream) const {
  app::listDevices(stream, devices_.devices());
}

namespace {

// One box's part of the status line: what it records, where to, and how much.
std::string recorderStatus(const recording::Recorder* recorder) {
  const recording::Recording* current = recorder ? recorder->current() : nullptr;
  if (!current) return "not recording";
  std::string part = "recording";
  if (!current->channel().empty()) part += " channel " + current->channel();
  const std::string& name = current->destinationName();
  if (current->upload())
    part += ", uploading '" + loop::printable(name) + "' to the media server";
  else if (name.empty())
    part += ", no file open";
  else
    part += " into '" + loop::printable(name) + "'";
  const recording::HealthFigures health = current->health();
  part += ", " + std::to_string(current->destinationBytes()) + " bytes in this file, " +
          std::to_string(current->bytesWritten()) + " in all, " + recording::lossText(health) +
          ", " + recording::healthText(health);
  if (!current->streaming()) part += ", stream stopped";
  return part;
}

}  // namespace

std::string Daemon::statusLine() {
  std::string line = "Status: ";
  const std::vector<server::OfferedBox> offered = server::offeredBoxes(devices_, settings_);
  if (offered.size() <= 1) {
    line += recorderStatus(&recorder_);
  } else {
    // Each box offered by its offered name, the one `device` selects with the version-2
    // recorder.
    const avs::Device* selected = tuner_.findDevice();
    for (size_t i = 0; i < offered.size(); ++i) {
      const avs::Device* device = offered[i].device;
      const recording::Recorder* recorder = nullptr;
      if (device == selected) {
        recorder = &recorder_;
      } else if (const auto found = boxes_.find(device->properties().guid); found != boxes_.end()) {
        recorder = found->second.recorder.get();
      }
      line += (i ? "; " : "") + loop::printable(offered[i].name) + ": " + recorderStatus(recorder);
    }
  }
  const size_t connections = server_ ? server_->connectionCount() : 0;
  return line + "; " + std::to_string(connections) + " connections open";
}

int runDaemon(int argc, char** argv) {
  try {
    Daemon daemon;
    if (const std::optional<int> status = daemon.readCommandLine(argc, argv)) exitNow(*status);
    daemon.listen();
    daemon.startDiscovery();
    daemon.startStatusPage();
    daemon.run();
  } catch (const std::exception& exception) {
    std::cerr << "Caught exception " << exception.what() << std::endl;
  }
  return 0;
}

}  // namespace app
