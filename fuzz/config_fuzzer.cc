// Fuzzes the configuration-file parser: the input is written to a file and read with
// SettingsReader, as `--configfile` would read it.
//
// Every '/' of the input becomes '_', so that a `configfile` line can only name a file of the
// private temporary directory in which the input is read. Besides the input ("input") that
// directory holds files to nest into: "plain" (valid settings), "loop" (names the input again:
// a cycle through two files), "link" (a symbolic link to the input: a cycle that only the
// canonical path shows) and "self" (names itself). "." and ".." name directories, which read as
// empty files. Devices, pipes and other files cannot be reached, so no read blocks or runs on.
//
// Checked: the reader throws nothing but ConfigError (or what its action sink throws); a file
// read in full leaves the port and the channel-change delay valid; only `simulateddevice` lines
// become actions; and no file stays on the reader's list of open files after a reading ends,
// however it ended.
//
// A failed check gives the fuzzer its working directory back before it aborts, so that the crash
// file lands there; a sanitizer's finding does not, so run it with an absolute -artifact_prefix.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_error.h"
#include "config/settings.h"

namespace {

// The action sink refuses boxes whose text begins with this, as the device services refuse a
// malformed description: the failure must pass through nested files and close them.
const char kRefusedBox[] = "refuse";

struct RefusedBox {};

struct World {
  std::string dir;
  int dirDescriptor = -1;
  int homeDescriptor = -1;       // the fuzzer's own working directory
  std::string selfCycleMessage;  // what reading "self" must say, from any reader at rest
};

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out.good()) std::abort();
}

World& world() {
  static World* instance = [] {
    auto* w = new World;
    char pattern[] = "/tmp/orvane-config-fuzzer-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    w->dir = std::filesystem::canonical(pattern).string();
    w->dirDescriptor = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    w->homeDescriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->dirDescriptor < 0 || w->homeDescriptor < 0) std::abort();
    std::atexit([] { std::filesystem::remove_all(world().dir); });
    writeFile(w->dir + "/input", "");
    writeFile(w->dir + "/plain",
              "portnumber = 7000\ndevice = Box\ndirectoryprefixmap = D:\\|/srv/,\n"
              "simulateddevice = name=Plain\n");
    writeFile(w->dir + "/loop", "configfile = input\n");
    writeFile(w->dir + "/self", "configfile = self\n");
    std::filesystem::create_symlink("input", w->dir + "/link");
    const std::string self = w->dir + "/self";
    w->selfCycleMessage =
        "configuration files name one another in a cycle: " + self + " -> " + self;
    return w;
  }();
  return *instance;
}

[[noreturn]] void failed() {
  if (fchdir(world().homeDescriptor) != 0) std::perror("config_fuzzer: back home");
  std::abort();
}

// Reads inside the temporary directory for the length of one input, so that relative names
// resolve there, and gives the fuzzer its own working directory back afterwards.
class InsideDirectory {
 public:
  explicit InsideDirectory(int dir) : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || fchdir(dir) != 0) std::abort();
  }
  ~InsideDirectory() {
    if (fchdir(previous_) != 0) std::abort();
    ::close(previous_);
  }
  InsideDirectory(const InsideDirectory&) = delete;
  InsideDirectory& operator=(const InsideDirectory&) = delete;

 private:
  int previous_;
};

// Reads `fileName` with `reader`; returns the ConfigError's message, or "" when read in full.
std::string readFile(config::SettingsReader& reader, const std::string& fileName) {
  try {
    reader.readConfigFile(fileName);
  } catch (const config::ConfigError& failure) {
    // The message can be empty as a C string: a value beginning with a NUL byte starts it.
    return std::string("failed: ") + failure.what();
  } catch (const RefusedBox&) {
    return "refused box";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  std::string contents(reinterpret_cast<const char*>(data), size);
  for (char& c : contents)
    if (c == '/') c = '_';
  writeFile(w.dir + "/input", contents);
  InsideDirectory inside(w.dirDescriptor);

  config::Settings settings;
  config::SettingsReader reader(settings,
                                [](const config::Action& action, const config::Settings&) {
                                  if (action.kind != config::Action::Kind::kSimulatedDevice)
                                    failed();
                                  if (action.text.rfind(kRefusedBox, 0) == 0) throw RefusedBox{};
                                });
  if (readFile(reader, "input").empty()) {
    if (settings.portNumber < 1 || settings.portNumber > 65535) failed();
    if (settings.channelChangeDelayMs < 0) failed();
  }
  // A file left on the list of open files would lengthen the chain in this message.
  if (readFile(reader, "self") != "failed: " + w.selfCycleMessage) failed();
  return 0;
}
