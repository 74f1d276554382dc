// The media server's side of discovery and PROPERTIES, as it behaves, for tests: what it sends,
// and what it makes of the replies, including what it silently ignores or cuts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The server's search: "STN", its version 4.1.0, 26 zero bytes.
std::vector<uint8_t> serverDiscoveryRequest();

// One reply as the server reads it.
struct DiscoveredEncoder {
  std::string sourceAddress;  // where the reply came from (the server's host for the encoder)
  uint16_t sourcePort = 0;
  int8_t major = 0, minor = 0, build = 0;
  uint16_t commandPort = 0;
  std::string name;  // as the server reads it: cut at 32 bytes, padded with NULs to its length
};

struct DiscoveryRun {
  std::vector<std::vector<uint8_t>> datagrams;  // every reply, whole as sent
  std::vector<DiscoveredEncoder> encoders;      // the replies the server takes
};

// Whether the server takes a reply of this version (signed bytes; 4.0.x, 4.1.0 and 5 up).
bool serverAcceptsVersion(int8_t major, int8_t minor, int8_t build);
// The server's reading of one reply: nothing for fewer than 9 bytes, another magic or a
// version it refuses; only the first 32 bytes are looked at.
bool parseDiscoveryReply(const std::vector<uint8_t>& datagram, DiscoveredEncoder& encoder);

// Sends `request` to 127.0.0.1:`port` from a UDP port of its own and collects every reply for
// `timeoutSeconds` (the server waits its whole time-out, however early replies come).
DiscoveryRun discover(uint16_t port, double timeoutSeconds = 1.0,
                      const std::vector<uint8_t>& request = serverDiscoveryRequest());

// A PROPERTIES exchange as the server makes it.
struct PropertiesRun {
  bool connected = false;
  bool countRead = false;  // the first line was a decimal count
  int count = 0;
  std::vector<std::string> lines;  // the lines read after the count (no line ends)
  bool aborted = false;            // a line with '=' and no '/' after the ID ended the reading
  // Groups in the order first seen: the ID, then its keys and values in order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;
  std::string bytes;     // every byte received until the count's lines were read
  std::string trailing;  // bytes the daemon sent after them (after QUIT too), until it closed
  bool closed = false;   // the daemon closed its side after the lines (or QUIT)

  // The value of `key` in group `index`; "<absent>" when it has none.
  std::string value(size_t index, const std::string& key) const;
};

// Connects to 127.0.0.1:`port`, sends "PROPERTIES" CR LF, reads the count and that many lines
// (LF ends a line, a CR before it is dropped; 15 s read time-out), sends "QUIT" CR LF and
// waits briefly for the daemon to close.
PropertiesRun readProperties(int port);

}  // namespace testing_support
