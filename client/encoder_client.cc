/*
 * Turns one invocation of the control program into one request and an exit status. run() checks
 * the arguments and then takes one of two paths: a command goes through exchange() to the encoder,
 * and a lone lower-case `status` goes through runStatus() to the HTTP status page. The helpers
 * throw nothing of their own for a failed request; they return a failure value with a text, which
 * run() or runStatus() prints after the program's name. The command's sockets are non-blocking, so
 * connecting, sending and reading all wait in waitFor() against a steady-clock deadline.
 */
#include "client/encoder_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/status_client.h"

namespace encoder_ctl {
namespace {

// A reply is one short line; anything this long without a line end is not the encoder talking.
constexpr size_t kMaxReplyLength = 64 * 1024;

// Printed to `out` for help and to `err` after a usage error. The tests keep their own copy and
// compare it exactly, so the two texts must change together.
const char* const kUsage =
    "usage: orvane-encoder-ctl HOST[:PORT] COMMAND...\n"
    "       orvane-encoder-ctl [--status-port PORT] HOST status\n";

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every path out.
class Socket {
 public:
  // Takes ownership of fd; a negative value is allowed and means there is nothing to close.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Gives the descriptor to the caller, who must close it from then on; the destructor sees -1 and
  // leaves it open.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Never negative, because poll() takes a negative time-out as "wait forever". A deadline already
// passed gives 0, which makes poll() look once and return.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // A signal can interrupt poll(); the next pass works out the remaining time afresh, so repeated
  // signals do not push the deadline back.
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    // poll() also reports errors and hang-ups that were not asked for, so true means only that the
    // next call on fd will not block. That call finds out what happened.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string describe(const Address& address) { return address.host + ":" + address.port; }

// One non-blocking connect with its own time-out; -1 and *error set on failure.
int connectTo(const addrinfo& candidate, int timeoutMs, std::string* error) {
  // Non-blocking from the start, so that connect() returns at once and the wait can be bounded.
  // The descriptor stays non-blocking after it is handed out, which is why sending and receiving
  // must cope with EAGAIN.
  Socket socket(::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         candidate.ai_protocol));
  if (socket.fd() < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (::connect(socket.fd(), candidate.ai_addr, candidate.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::strerror(errno);
      return -1;
    }
    // The time-out applies to this address alone: with 2,000 ms and three silent addresses,
    // exchange() spends up to 6 s connecting.
    if (!waitFor(socket.fd(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs))) {
      *error = "timed out after " + std::to_string(timeoutMs) + " ms";
      return -1;
    }
    // Becoming writable shows only that the attempt has ended, which a refused connection does
    // too. SO_ERROR holds the outcome, 0 for success.
    int status = 0;
    socklen_t length = sizeof status;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &status, &length) != 0) status = errno;
    if (status != 0) {
      *error = std::strerror(status);
      return -1;
    }
  }
  return socket.release();
}

// Sends all of `bytes`; the kernel takes a command line in one piece, the loop is for safety.
bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline, std::string* error) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE and
    // end the program instead of returning an error.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        *error = "timed out while sending";
        return false;
      }
    } else {
      *error = std::string("cannot send: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The length limit keeps std::stoi within range and the digit check keeps it from throwing, so
// both must come first. "99999" passes them and fails the range check; "00080" is accepted as 80.
bool isDecimalPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int value = std::stoi(text);
  return value >= 1 && value <= 65535;
}

}  // namespace

bool parseAddress(const std::string& text, Address* address, std::string* error) {
  // Splitting at the last colon leaves any earlier one in the host, where the check below finds
  // it: "::1" gives host ":" and port "1" and is refused.
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? kDefaultPort : text.substr(colon + 1);
  if (host.empty()) {
    *error = "no host in '" + text + "'";
    return false;
  }
  if (host.find(':') != std::string::npos) {
    *error = "'" + text + "' is not HOST[:PORT] (the encoder listens on IPv4 only)";
    return false;
  }
  if (!isDecimalPort(port)) {
    *error = "port '" + port + "' is not a number from 1 to 65535";
    return false;
  }
  // Written only after every check has passed, so a refused text leaves *address as it was.
  address->host = host;
  address->port = port;
  return true;
}

// Nothing is quoted or escaped, so spaces inside a word go out as they are. An empty word still
// gets its separating space: {"GET_FILE_SIZE", ""} gives "GET_FILE_SIZE ".
std::string joinCommand(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  return line;
}

bool isErrorReply(const std::string& reply) { return reply.rfind("Error '", 0) == 0; }

// Each early return leaves `answered` false and `failure` filled in; only the end of the function
// sets `answered`.
Exchange exchange(const Address& address, const std::string& line, const Timeouts& timeouts) {
  Exchange result;
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the encoder listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* candidates = nullptr;
  int resolved = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &candidates);
  if (resolved != 0) {
    result.failure = "cannot resolve " + address.host + ": " + ::gai_strerror(resolved);
    return result;
  }
  int fd = -1;
  // Kept only if the list is empty. Otherwise each failed address overwrites it, so the message
  // gives the reason of the last one tried.
  std::string connectError = "no address";
  for (addrinfo* candidate = candidates; candidate != nullptr && fd < 0;
       candidate = candidate->ai_next)
    fd = connectTo(*candidate, timeouts.connectMs, &connectError);
  ::freeaddrinfo(candidates);
  if (fd < 0) {
    result.failure = "cannot connect to " + describe(address) + ": " + connectError;
    return result;
  }
  // Owns the connection from here on, so the returns below need no close of their own.
  Socket socket(fd);

  // Like the media server: no waiting for more bytes before the line goes out.
  int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // One deadline, taken before sending, covers sending and reading together; a reply that trickles
  // in byte by byte does not extend it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeouts.replyMs);
  std::string sendError;
  if (!sendAll(socket.fd(), line + "\r\n", deadline, &sendError)) {
    result.failure = sendError + " to " + describe(address);
    return result;
  }

  std::string received;
  for (;;) {
    // Searched before each read, so bytes after the first LF are dropped: "OK\r\nVERSION
    // reply\r\n" is cut to "OK\r" here and to "OK" below.
    const size_t lineEnd = received.find('\n');
    if (lineEnd != std::string::npos) {
      received.resize(lineEnd);
      break;
    }
    // Keeps the buffer bounded: with at most 65,536 bytes held, one more read of up to 4,096 can
    // bring it to 69,632 before this check ends the exchange.
    if (received.size() > kMaxReplyLength) {
      result.failure = "reply from " + describe(address) + " is longer than " +
                       std::to_string(kMaxReplyLength) + " bytes without a line end";
      return result;
    }
    if (!waitFor(socket.fd(), POLLIN, deadline)) {
      result.failure = "no reply from " + describe(address) + " within " +
                       std::to_string(timeouts.replyMs) + " ms";
      return result;
    }
    char buffer[4096];
    // EINTR and EAGAIN match no branch below and lead back to waitFor(), where the deadline still
    // applies.
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      if (received.empty()) {
        result.failure = describe(address) + " closed the connection without a reply";
        return result;
      }
      break;  // a last line without its line end is still the reply
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      result.failure =
          "cannot read the reply from " + describe(address) + ": " + std::strerror(errno);
      return result;
    }
  }
  if (!received.empty() && received.back() == '\r') received.pop_back();
  // A separate flag is needed because a reply may be empty: a bare CR LF counts as answered with
  // reply "".
  result.answered = true;
  result.reply = received;
  return result;
}

namespace {

// `status`: the boxes' lines from the status page on `host`, port `statusPort`.
int runStatus(const std::string& host, const std::string& statusPort, std::ostream& out,
              std::ostream& err, const Timeouts& timeouts) {
  std::string error;
  // Both limits are added into one budget for the whole request, 17,000 ms with the defaults.
  const std::optional<std::string> body =
      httpGet(host, statusPort, "/status.json", timeouts.connectMs + timeouts.replyMs, &error);
  std::optional<JsonValue> document;
  std::vector<std::string> lines;
  if (body) document = readJson(*body, &error);
  // Dropping the document lets the one check below serve all three failures. Lines are printed
  // only after it, so a failure writes nothing to `out`.
  if (document && !statusLines(*document, &lines, &error)) document.reset();
  if (!document) {
    err << "orvane-encoder-ctl: " << (body ? "the status page's JSON: " : "") << error << "\n";
    return kExitFailure;
  }
  for (const std::string& line : lines) out << line << "\n";
  out.flush();
  return kExitReply;
}

}  // namespace

int run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err,
        const Timeouts& timeouts) {
  std::vector<std::string> arguments = given;
  std::string statusPort;
  if (arguments.size() >= 2 && arguments[1] == "--status-port") {
    if (arguments.size() < 3 || !isDecimalPort(arguments[2])) {
      err << "orvane-encoder-ctl: --status-port needs a port from 1 to 65535\n" << kUsage;
      return kExitFailure;
    }
    statusPort = arguments[2];
    // Removes the option and its value, so the rest of the function sees the usual layout:
    // {program, --status-port, 8080, box, status} becomes {program, box, status}.
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    if (arguments.size() != 3 || arguments[2] != "status") {
      err << "orvane-encoder-ctl: --status-port goes with HOST status only\n" << kUsage;
      return kExitFailure;
    }
  }
  // Help is recognised only as the sole argument; after a host, "--help" would be sent as a
  // command.
  if (arguments.size() == 2 && (arguments[1] == "-h" || arguments[1] == "--help")) {
    out << kUsage;
    return kExitReply;
  }
  if (arguments.size() < 3) {
    err << kUsage;
    return kExitFailure;
  }
  Address address;
  std::string error;
  // Also run for `status`, which then uses only the host part.
  if (!parseAddress(arguments[1], &address, &error)) {
    err << "orvane-encoder-ctl: " << error << "\n" << kUsage;
    return kExitFailure;
  }
  // The encoder's commands are upper case: `status` alone is the status page's.
  if (arguments.size() == 3 && arguments[2] == "status")
    return runStatus(address.host, statusPort.empty() ? kDefaultStatusPort : statusPort, out, err,
                     timeouts);
  const std::string line =
      joinCommand(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  // The encoder ends a command at CR or LF: a line end inside would make two commands.
  if (line.find_first_of("\r\n") != std::string::npos) {
    err << "orvane-encoder-ctl: the command must not contain a line end\n" << kUsage;
    return kExitFailure;
  }
  const Exchange result = exchange(address, line, timeouts);
  if (!result.answered) {
    err << "orvane-encoder-ctl: " << result.failure << "\n";
    return kExitFailure;
  }
  out << result.reply << "\n";
  out.flush();
  // An error reply goes to `out` like any other; only the exit status tells them apart.
  return isErrorReply(result.reply) ? kExitErrorReply : kExitReply;
}

}  // namespace encoder_ctl
