/*
 * Drives an emulated bus through files in one directory: a command goes in as a file whose removal
 * is the acknowledgement, and the log and status are read afresh on each call. Separately,
 * analyseCapture cuts a captured stream into runs by regenerating packets from the number and
 * channel of a run's first data packet, comparing them byte for byte, and recording how many
 * numbers are skipped between runs.
 */
#include "tests/support/bus_control.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/avs/virtual/synthetic_stream.h"

namespace testing_support {

BusControlDirectory::BusControlDirectory(const char* variable, const std::string& boxConfig) {
  // Written before the variable is set, so that whoever finds the directory through the variable
  // finds the configuration in it.
  if (!boxConfig.empty()) writeFile(file("box.conf"), boxConfig);
  setenv(variable, dir().c_str(), 1);
}

bool BusControlDirectory::command(const std::string& line, double timeoutSeconds) {
  char name[32];
  snprintf(name, sizeof name, "cmd-%06d", ++sequence_);
  // The line is written under a dotted name and then renamed within the directory, so the cmd-
  // file never appears half written.
  std::string temp = file(std::string(".") + name), path = file(name);
  writeFile(temp, line + "\n");
  if (rename(temp.c_str(), path.c_str()) != 0) return false;
  // The bus removes the file once the command has taken effect.
  return eventually([&] { return access(path.c_str(), F_OK) != 0; }, timeoutSeconds);
}

std::vector<std::string> BusControlDirectory::avcCommands() const {
  std::vector<std::string> commands;
  std::istringstream log(readFile(file("avc.log")));
  std::string line;
  while (std::getline(log, line)) commands.push_back(line.substr(0, line.find(" -> ")));
  return commands;
}

std::map<std::string, std::string> BusControlDirectory::status() const {
  std::map<std::string, std::string> values;
  std::istringstream text(readFile(file("status")));
  std::string line;
  while (std::getline(text, line)) {
    size_t eq = line.find('=');
    // The first '=' splits the line, so a value may hold more of them; a repeated key keeps its
    // last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

CaptureRuns analyseCapture(const std::string& bytes) {
  CaptureRuns result;
  const size_t size = vbox::kPacketSize;
  if (bytes.size() % size) {
    result.fault = "not a whole number of packets";
    return result;
  }
  auto packetAt = [&](size_t i) {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + i * size;
  };
  const size_t count = bytes.size() / size;
  result.packets = count;
  // The stream is a pure function of packet number and channel: each run must be exactly the
  // stream regenerated from its first data packet's number.
  size_t at = 0;
  bool haveEnd = false;
  uint64_t previousEnd = 0;  // the number of the packet after the previous run
  uint8_t expected[vbox::kPacketSize];
  while (at < count) {
    size_t data = at;
    vbox::SyntheticPacket packet;
    for (; data < count; ++data) {
      if (!vbox::parseSyntheticPacket(packetAt(data), &packet)) {
        result.fault = "packet " + std::to_string(data) + " is not the box's";
        return result;
      }
      if (packet.isData) break;
    }
    if (data == count) break;  // tables after the last data packet: nothing to place them by
    if (packet.index < data - at) {
      result.fault = "packet " + std::to_string(at) + " precedes the stream";
      return result;
    }
    // Tables carry no number, so the run's start is counted back from its first data packet:
    // number 1002 found two packets in gives 1000. The check above keeps this unsigned subtraction
    // from wrapping.
    uint64_t first = packet.index - (data - at);
    size_t end = at;
    while (end < count) {
      vbox::syntheticPacket(first + (end - at), packet.channel, expected);
      if (memcmp(expected, packetAt(end), size) != 0) break;
      ++end;
    }
    // A run must reach the data packet that numbered it; stopping earlier means the tables before
    // it do not fit. Passing this also guarantees that the outer loop advances.
    if (end <= data) {
      result.fault = "packet " + std::to_string(end) + " does not belong to the stream around it";
      return result;
    }
    if (haveEnd) {
      if (first < previousEnd) {
        result.fault = "packet " + std::to_string(at) + " repeats or goes back in the stream";
        return result;
      }
      // With the previous run ending before number 500 and this one starting at 507, the gap is 7.
      result.gaps.push_back(first - previousEnd);
    }
    previousEnd = first + (end - at);
    haveEnd = true;
    at = end;
  }
  return result;
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

}  // namespace testing_support
