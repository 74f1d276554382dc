// The probe's report through the real libraw1394 on the emulated kernel: what it holds of the
// box, its plugs, its AV/C frames and their round-trip times, a bus reset during the probe and
// the stream; that it holds nothing of the user's; a failed probe's report; and the report file
// (its mode, a file replaced, one that cannot be written), in this process and through the
// daemon's executable. One card per process: ctest runs each test alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/avs/avs.h"
#include "platform/avs/linux/firewire_bus.h"
#include "platform/avs/linux/probe.h"
#include "tests/kernel_bus/kernel_bus_control.h"
#include "tests/kernel_bus/kernel_bus_daemon.h"

namespace kernel_bus {
namespace {

using namespace avs;
namespace fw = avs::linux_firewire;

constexpr char kOneCardPerProcess[] =
    "the card of this process belongs to an earlier test; run one test per process (ctest does)";

// The numbers `pattern`'s groups caught in `text`; empty when it does not match.
std::vector<double> numbers(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return {};
  std::vector<double> caught;
  for (size_t i = 1; i < match.size(); ++i) caught.push_back(std::stod(match[i]));
  return caught;
}

// Whether `word` stands as a word of its own in `text`.
bool holdsWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !isalnum(static_cast<unsigned char>(text[at - 1]))) &&
        (end == text.size() || !isalnum(static_cast<unsigned char>(text[end]))))
      return true;
  }
  return false;
}

// What a report must never hold: the places and names of the machine it was made on.
void expectNothingOfTheUsers(const std::string& report, const std::string& testDir) {
  EXPECT_EQ(report.find(testDir), std::string::npos) << "the test's directory";
  EXPECT_EQ(report.find("127.0.0.1"), std::string::npos);
  if (const passwd* user = getpwuid(getuid())) {
    EXPECT_FALSE(holdsWord(report, user->pw_name)) << "the user's name " << user->pw_name;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    EXPECT_FALSE(holdsWord(report, host)) << "the host name " << host;
  }
  EXPECT_FALSE(std::regex_search(report, std::regex(R"((^|[\s(':=])/[A-Za-z.])")))
      << "something like a path";
}

int modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class FieldReport : public testing::Test {
 protected:
  bool start(const std::string& boxConfig) {
    bus_ = std::make_unique<KernelBusControl>(boxConfig);
    devices_ = std::make_unique<DeviceList>(loop_, nullptr);
    fw::attachBus(*devices_, {});
    return std::filesystem::exists(bus_->file("status")) && devices_->devices().size() == 1;
  }
  Device& box() { return *devices_->devices()[0]; }
  std::string report(const fw::ProbeFindings& findings) {
    return fw::reportText(
        findings, {{"orvane-firewire-encoder", "9.8.7"}, {"libraw1394", fw::libraw1394Version()}});
  }

  loop::EventLoop loop_;
  std::unique_ptr<KernelBusControl> bus_;
  std::unique_ptr<DeviceList> devices_;
};

TEST_F(FieldReport, HoldsTheBoxItsFramesAResetAndTheStreamAndNothingOfTheUsers) {
  // The box answers each frame 20 ms late and hears of a reset 60 ms after this machine: the
  // times in the report are measured, not made up.
  ASSERT_TRUE(start("fcp_delay_ms=20\nbox_lag_ms=60\n")) << kOneCardPerProcess;
  fw::ProbeFindings findings;
  std::ostringstream out;
  Status probed = Status::failure("not run");
  std::thread probing(
      [&] { probed = fw::probe(box(), out, std::chrono::milliseconds(2500), &findings); });
  // A reset once the stream runs.
  const bool connected = eventually([&] { return bus_->status()["p2p"] == "1"; }, 10);
  if (connected) {
    sleepSeconds(0.5);
    EXPECT_TRUE(bus_->command("reset"));
  }
  probing.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(probed.ok()) << probed.message() << "\n" << out.str();
  const std::string text = report(findings);

  for (const char* part : {
           "It holds nothing else: no file names or\npaths, no host names, no user names and no "
           "network addresses.\n",
           "Outcome: the probe succeeded\n",
           "orvane-firewire-encoder: 9.8.7\n",
           "vendor: Orvane Labs (vendor ID 0x00e0a1)\n",
           "model: Virtual Cable Box (model ID 0x00c0b0)\n",
           "GUID: 00e0a10000c0ffee\n",
           "subunit info: 2 subunits: panel (IDs 0 to 0), tuner (IDs 0 to 0)\n",
           "plug info: 0 isochronous input plugs, 1 isochronous output plug, 0 external input "
           "plugs, 0 external output plugs\n",
           "capabilities discovered: yes; MPEG device: yes; DV device: no\n",
           "before connecting:\n  oMPR 0xbf000001: 1 output plug, broadcast channel base 63, data "
           "rate S400\n  oPCR[0] 0x80008092: online, 0 point-to-point connections",
           "while connected:\n  oMPR 0xbf000001: 1 output plug, broadcast channel base 63, data "
           "rate S400\n  oPCR[0] 0x81008092: online, 1 point-to-point connection, no broadcast "
           "connection, channel 0",
           "after disconnecting:\n  oMPR 0xbf000001: 1 output plug, broadcast channel base 63, "
           "data rate S400\n  oPCR[0] 0x80008092: online, 0 point-to-point connections",
           "before connecting: 0 isochronous receive contexts in use by this daemon (the card's "
           "total is not known); 4915 of 4915 bandwidth units and 64 of 64 isochronous channels "
           "free\n",
           "while connected: 1 isochronous receive context in use by this daemon (the card's "
           "total is not known); 3807 of 4915 bandwidth units and 63 of 64 isochronous channels "
           "free\n",
           "[Power]\naccepted\n",
           "CIP gaps: ",
           "packets without a sync byte: 0\n",
           "program: program 1: 0x0100 private data\n",
           "PAT: seen, 1 program\n",
           "PID 0x0100: private data (stream type 0x06), ",
           "continuity errors: ",
           "encryption: clear (0 packets with EMI set in sy, last sy 0x0, 0 scrambled)\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nlibraw1394: \d+\.\d+\.\d+\n)"))) << text;

  // The device list's questions when it found the box, and the probe's POWER, each with its
  // response and a round trip no shorter than the box's delay.
  for (
      const char* frame :
      {R"(\nUNIT INFO: 01 ff 30 ff ff ff ff ff -> 0c ff 30 [0-9a-f ]+ \(STABLE, (\d+\.\d) ms\)\n)",
       R"(\nSUBUNIT INFO: 01 ff 31 07 ff ff ff ff -> 0c ff 31 07 [0-9a-f ]+ \(STABLE, (\d+\.\d) ms\)\n)",
       R"(\nPLUG INFO: 01 ff 02 00 ff ff ff ff -> 0c ff 02 00 00 01 00 00 \(STABLE, (\d+\.\d) ms\)\n)",
       R"(\n\+0\.\d{3} s POWER: 00 ff b2 70 -> 09 ff b2 70 \(ACCEPTED, (\d+\.\d) ms\)\n)"}) {
    std::vector<double> ms = numbers(text, frame);
    ASSERT_EQ(ms.size(), 1u) << frame << "\n---\n" << text;
    EXPECT_GE(ms[0], 19.0) << frame;
  }

  // The reset, seen by this machine first: the box answers once its own file has heard of it,
  // and the connection is restored after that.
  std::vector<double> reset = numbers(
      text, R"(\n\+(\d+\.\d{3}) s generation 2: the box answered again after (\d+\.\d) ms; the )"
            R"(connection was restored after (\d+\.\d) ms\n)");
  ASSERT_EQ(reset.size(), 3u) << text;
  EXPECT_GT(reset[0], 0.5);
  EXPECT_GE(reset[1], 50.0) << "the box's file hears of the reset 60 ms late";
  EXPECT_GE(reset[2], reset[1]);
  EXPECT_EQ(text.find("generation 3"), std::string::npos) << "one reset was raised";

  // The box sends 15,000 TS packets a second.
  std::vector<double> packets =
      numbers(text, R"(\nTS packets: (\d+) \((\d+) packets per second\)\n)");
  ASSERT_EQ(packets.size(), 2u) << text;
  EXPECT_GT(packets[0], 15000 * 2.0);
  EXPECT_GT(packets[1], 12000);
  EXPECT_LT(packets[1], 16000);

  expectNothingOfTheUsers(text, bus_->dir());
}

TEST_F(FieldReport, AFailedProbeReportsWhyAndWhatItSawUpToThen) {
  // The box's answer to POWER is lost (a CONTROL frame is not sent again), and its plug is
  // offline: no stream.
  ASSERT_TRUE(start("plug_online=0\n")) << kOneCardPerProcess;
  ASSERT_TRUE(bus_->command("fcp-lose 1"));
  fw::ProbeFindings findings;
  std::ostringstream out;
  Status probed = fw::probe(box(), out, std::chrono::milliseconds(500), &findings);
  EXPECT_FALSE(probed.ok());
  const std::string text = report(findings);
  for (const char* part :
       {"Outcome: the probe failed: cannot connect output plug 0 of Virtual Cable Box: output "
        "plug 0 is offline\n",
        "GUID: 00e0a10000c0ffee\n",
        "before connecting:\n  oMPR 0xbf000001: ", "  oPCR[0] 0x00008092: offline",
        "[Stream]\nnot received\n", "[Power]\nVirtual Cable Box did not answer the AV/C frame\n",
        "[Bus resets during the probe]\nnone\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  std::vector<double> power = numbers(
      text,
      R"(\n\+0\.\d{3} s POWER: 00 ff b2 70 -> no response \(Virtual Cable Box did not answer )"
      R"(the AV/C frame, (\d+\.\d) ms\)\n)");
  ASSERT_EQ(power.size(), 1u) << text;
  EXPECT_GE(power[0], 900.0) << "the wait for an answer that never came";
  EXPECT_EQ(text.find("POWER", text.find("POWER") + 1), std::string::npos) << "POWER was sent once";
  expectNothingOfTheUsers(text, bus_->dir());
}

TEST(FieldReportFile, IsCreatedOrReplacedWithMode0644AndFailsWhereItCannotBeWritten) {
  testing_support::TempDir dir;
  const mode_t umaskBefore = umask(077);
  const std::string old = dir.file("old.txt");
  testing_support::writeFile(old, "an older and longer report than the new one\n");
  ASSERT_EQ(chmod(old.c_str(), 0600), 0);
  for (const std::string& path : {dir.file("new.txt"), old}) {
    platform::Result<fw::ReportFile> file = fw::ReportFile::open(path);
    ASSERT_TRUE(file.ok()) << path << ": " << file.message();
    EXPECT_EQ(modeOf(path), 0644) << path;
    ASSERT_TRUE(file->write("report\n").ok()) << path;
    EXPECT_EQ(testing_support::readFile(path), "report\n") << path;
  }
  umask(umaskBefore);
  for (const std::string& path : {dir.file("missing/report.txt"), dir.path()}) {
    platform::Result<fw::ReportFile> file = fw::ReportFile::open(path);
    EXPECT_FALSE(file.ok()) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// Through the daemon's executable, as a user runs it.
TEST(FieldReportDaemon, ProbeReportIsWrittenWithTheVersionAndAnUnwritableOneFailsTheStartUp) {
  KernelBusControl bus;
  const std::string path = bus.file("box report.txt");
  testing_support::writeFile(path, std::string(20000, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const mode_t umaskBefore = umask(077);
  {
    Daemon daemon({"--probereport", path, "--probe"});
    const bool listening = daemon.listening();
    umask(umaskBefore);
    ASSERT_TRUE(listening) << daemon.process->out() << daemon.process->err();
  }
  EXPECT_EQ(modeOf(path), 0644);
  const std::string text = testing_support::readFile(path);
  EXPECT_EQ(text.find('x' + std::string(100, 'x')), std::string::npos) << "the old file's bytes";
  for (const std::string& part :
       {std::string("Outcome: the probe succeeded\n"),
        std::string("orvane-firewire-encoder: ") + ORVANE_PROJECT_VERSION + "\n",
        std::string("GUID: 00e0a10000c0ffee\n"), std::string(" POWER: 00 ff b2 70 -> 09 ff b2 70 "),
        std::string("program: program 1: 0x0100 private data\n")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  expectNothingOfTheUsers(text, bus.dir());

  // A report that cannot be written: the start-up fails before the box is touched.
  struct Case {
    std::string path, reason;
  } cases[] = {{bus.file("missing/report.txt"), "No such file or directory"},
               {bus.dir(), "Is a directory"}};
  for (const Case& c : cases) {
    KernelBusControl fresh;
    testing_support::RunResult run =
        testing_support::runDaemon({"--probereport", c.path, "--probe"});
    EXPECT_NE(run.err.find("Caught exception could not write probe report " + c.path + ": " +
                           c.reason + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Probing"), std::string::npos) << run.out;
    for (const std::string& frame : fresh.avcCommands())
      EXPECT_NE(frame.rfind("00 ff b2", 0), 0u) << "POWER was sent";
  }
}

}  // namespace
}  // namespace kernel_bus
