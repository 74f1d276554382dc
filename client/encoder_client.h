// orvane-encoder-ctl: sends one command line to an encoder the way the media server does (one
// TCP connection per command, the line whole in one write with CR LF, TCP_NODELAY) and hands
// back the one reply line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace encoder_ctl {

constexpr const char* kDefaultPort = "6969";

// Exit statuses of the program.
constexpr int kExitReply = 0;       // a normal reply ("OK", "2.1", a number, "Not recording")
constexpr int kExitErrorReply = 1;  // the encoder answered "Error '...'"
constexpr int kExitFailure = 2;     // usage error, or no reply could be had (connect, time-out)

// Where the encoder listens.
struct Address {
  std::string host;
  std::string port;  // decimal, 1-65535
};

// Splits "HOST" or "HOST:PORT" (the port defaults to 6969). Returns false and sets *error for an
// empty host, a host that holds ':' (IPv6 is not spoken: the encoder listens on IPv4 only), or a
// port that is not a decimal number from 1 to 65535.
bool parseAddress(const std::string& text, Address* address, std::string* error);

// The command line: the words joined by single spaces, without a line end.
std::string joinCommand(const std::vector<std::string>& words);

// How long to wait, in milliseconds; the defaults are the media server's.
struct Timeouts {
  int connectMs = 2000;
  int replyMs = 15000;  // from the moment the line has been sent to the reply's line end
};

// What one exchange gave.
struct Exchange {
  bool answered = false;  // a reply line arrived
  std::string reply;      // the reply line without its CR LF (when answered)
  std::string failure;    // why there is no reply (when not answered)
};

// Connects to the encoder (IPv4; names through getaddrinfo, each address tried in turn), sends
// `line` followed by CR LF in one write, and reads the reply up to its LF (a CR before it is
// dropped; a reply that the encoder ends by closing without a line end counts as well).
Exchange exchange(const Address& address, const std::string& line, const Timeouts& timeouts);

// True when the reply is an error reply: it begins with "Error '".
bool isErrorReply(const std::string& reply);

// The whole program: arguments as main gets them; the reply goes to `out`, problems and the usage
// line to `err`. Returns the exit status. `[--status-port PORT] HOST status` reads the status
// page instead (port 8969 unless given) and prints its boxes' lines (statusLines): 0 when it
// could, else 2.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
        const Timeouts& timeouts = Timeouts());

}  // namespace encoder_ctl
