// The status command: an HTTP GET, a JSON reader and the lines it prints.
#include "client/status_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace encoder_ctl {

namespace {

// Both object() and array() recurse through read(), so this bounds how much stack a hostile or
// broken document can use.
constexpr int kMaxDepth = 64;
// The status of a daemon with many boxes is a few hundred kilobytes at most.
constexpr size_t kMaxBody = 8 << 20;

// Recursive descent over one text, for a single document() call. Each method starts with at_ on
// the first byte of what it reads and leaves it just past the last. False means error_ is set, and
// callers return at once without reading further.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  std::optional<JsonValue> document(std::string* error) {
    JsonValue value;
    // The comma operator skips trailing space only after a successful read. If error_ is still
    // empty here, the value was good but something follows it: "[1] 2" stops at byte 4.
    if (!read(value, 0) || (skipSpace(), at_ != text_.size())) {
      *error = error_.empty() ? "unexpected text at byte " + std::to_string(at_) : error_;
      return std::nullopt;
    }
    return value;
  }

 private:
  // Keeps the first message only, with the position where reading stopped. Returning false lets
  // callers write `return fail(...)`.
  bool fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at byte " + std::to_string(at_);
    return false;
  }
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool literal(const char* word) {
    const size_t length = std::strlen(word);
    // compare() clamps the length to what is left of the text, so a cut-off "tru" is simply
    // unequal and nothing is read past the end. Letters after a whole word are left for the caller
    // to reject.
    if (text_.compare(at_, length, word) != 0) return fail("unknown word");
    at_ += length;
    return true;
  }
  // Picks the kind from the first byte. `value` must be freshly constructed: the null branch
  // relies on kind already being kNull, and string() appends to value.text.
  bool read(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    skipSpace();
    if (at_ == text_.size()) return fail("end of text");
    const char c = text_[at_];
    if (c == '{') return object(value, depth);
    if (c == '[') return array(value, depth);
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      return string(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') return literal("null");
    // Whatever is left must be a number, so stray text such as "NaN" or "// c" is refused there as
    // "not a value".
    return number(value);
  }
  bool object(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::kObject;
    ++at_;
    skipSpace();
    // The empty object is handled before the loop because the loop always demands a name. That is
    // also what refuses the trailing comma in {"a":1,}: after the comma it finds '}' instead of a
    // quote.
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    for (;;) {
      skipSpace();
      std::string name;
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a member name");
      if (!string(name)) return false;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("expected ':'");
      ++at_;
      JsonValue member;
      if (!read(member, depth + 1)) return false;
      value.members[name] = std::move(member);
      skipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      return fail("expected ',' or '}'");
    }
  }
  bool array(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::kArray;
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
    for (;;) {
      JsonValue item;
      // A comma always leads back here, so "[1,]" fails when read() meets the ']'.
      if (!read(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      skipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      return fail("expected ',' or ']'");
    }
  }
  // Reads exactly four hex digits, either case, highest first, shifting the earlier ones up by
  // four bits: "00e9" goes 0, 0, 0xE, 0xE9. The length check up front covers all four reads in the
  // loop.
  bool hex4(uint32_t& code) {
    if (at_ + 4 > text_.size()) return fail("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9')
        code |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        code |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        code |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return fail("bad \\u escape");
    }
    return true;
  }
  // Appends one code point in the shortest UTF-8 form. U+20AC takes the three-byte branch:
  // 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC. Surrogates must be combined or refused before
  // this call, since nothing here checks for them.
  static void utf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Expects at_ on the opening quote and appends to `out`, so callers pass an empty string. Also
  // used for member names, which therefore take the same escapes as values.
  bool string(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return fail("unterminated string");
      // Unsigned, because with a signed char the bytes of a UTF-8 sequence would be negative and
      // be taken for control bytes below.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return fail("control byte in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return fail("unterminated string");
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            // hex4() has just consumed four bytes, so at_ is at most the text's size and compare()
            // cannot throw. At the very end of the text it just finds no match.
            if (text_.compare(at_, 2, "\\u") != 0) return fail("lone surrogate");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("lone surrogate");
          }
          utf8(code, out);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }
  // Checks the grammar by hand before converting, since strtod alone would also take forms JSON
  // forbids, such as "+1", ".5" or "inf".
  bool number(JsonValue& value) {
    const size_t start = at_;
    // Consumes a run of digits and tells whether there was at least one, which is what refuses
    // "1." and "1e".
    const auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone. In "[01]" the number ends after the 0, and array() then fails
    // on the 1 for want of a comma.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("not a value");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("bad number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad number");
    }
    value.kind = JsonValue::Kind::kNumber;
    // The text is kept as written so that field() can print 38800000 unchanged rather than a
    // formatted double.
    value.text = text_.substr(start, at_ - start);
    value.number = std::strtod(value.text.c_str(), nullptr);
    return true;
  }

  // Held by reference, so the text must outlive the Reader. readJson() uses a temporary Reader
  // that ends within its own call.
  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

// A member as text for a line: strings as they are (tabs and line ends as spaces, so the line
// stays one line of fields), numbers as written, null or missing as "-".
std::string field(const JsonValue* value) {
  if (value == nullptr || value->kind == JsonValue::Kind::kNull) return "-";
  if (value->kind == JsonValue::Kind::kBool) return value->boolean ? "true" : "false";
  // Arrays and objects have no one-field form, so they print as "-" too.
  if (value->kind != JsonValue::Kind::kString && value->kind != JsonValue::Kind::kNumber)
    return "-";
  std::string text = value->text;
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  // An empty string also becomes "-", so no column is ever blank, even for scripts that treat
  // neighbouring tabs as one separator.
  return text.empty() ? "-" : text;
}

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, never below 0, because poll() takes a negative timeout as "wait
// forever". A passed deadline thus still allows one immediate check.
int leftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready or the deadline passes. A signal restarts the wait with only the time
// that remains. True can also mean an error or hang-up on the socket, so callers must look at the
// result of their next call on it.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, leftMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// The pointer leads into this value's own map, so it is good only while the value lives and that
// member stays.
const JsonValue* JsonValue::member(const std::string& name) const {
  if (kind != Kind::kObject) return nullptr;
  const auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

std::optional<JsonValue> readJson(const std::string& text, std::string* error) {
  return Reader(text).document(error);
}

// Appends to `lines` as it goes: if a later box turns out not to be an object, the lines of the
// boxes before it are already there when this returns false.
bool statusLines(const JsonValue& document, std::vector<std::string>* lines, std::string* error) {
  const JsonValue* boxes = document.member("boxes");
  if (boxes == nullptr || boxes->kind != JsonValue::Kind::kArray) {
    *error = "the status has no list of boxes";
    return false;
  }
  for (const JsonValue& box : boxes->items) {
    if (box.kind != JsonValue::Kind::kObject) {
      *error = "a box in the status is not an object";
      return false;
    }
    const JsonValue* file = box.member("file");
    // File and upload share one column. A null file counts as absent, so a box with "file":null
    // and "upload":"/tv/up.ts" shows the upload.
    if (file == nullptr || file->kind == JsonValue::Kind::kNull) file = box.member("upload");
    double lost = 0;
    // Sums all causes whatever their names, so a new cause needs no change here: 3, 1, 0 and 0
    // give 4. Anything that is not an object has no members and adds nothing.
    if (const JsonValue* causes = box.member("packets_lost"))
      for (const auto& [cause, count] : causes->members)
        if (count.kind == JsonValue::Kind::kNumber) lost += count.number;
    const JsonValue* encrypted = box.member("encrypted");
    const JsonValue* state = box.member("state");
    // Scripts pick these fields by position, so their order and number are part of the command's
    // interface. The sum is cast to an integer to print "4", not "4.000000".
    lines->push_back(field(box.member("name")) + "\t" + field(state) + "\t" +
                     field(box.member("channel")) + "\t" + field(file) + "\t" +
                     field(box.member("bit_rate_bits_per_second")) + "\t" +
                     std::to_string(static_cast<uint64_t>(lost)) + "\t" +
                     (encrypted && encrypted->boolean ? "encrypted" : "clear"));
  }
  return true;
}

std::optional<std::string> httpGet(const std::string& host, const std::string& port,
                                   const std::string& path, int timeoutMs, std::string* error) {
  // One deadline shared by connecting, sending and receiving, so many small waits cannot add up to
  // more than the allowance.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* candidates = nullptr;
  if (const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &candidates);
      resolved != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(resolved);
    return std::nullopt;
  }
  int fd = -1;
  std::string why = "no address";
  // Tries the resolved addresses in order until one connects; a negative fd means none has yet.
  // `why` keeps the latest recorded reason for the final message.
  for (addrinfo* c = candidates; c != nullptr && fd < 0; c = c->ai_next) {
    // Non-blocking, so that connect, send and recv return at once and all waiting happens in
    // waitFor(), under the deadline.
    fd = ::socket(c->ai_family, c->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, c->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, c->ai_addr, c->ai_addrlen) != 0 &&
        !(errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline))) {
      // EINPROGRESS still in errno means the wait ran out, not that the peer refused.
      why = errno == EINPROGRESS ? "timed out" : std::strerror(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    int status = 0;
    socklen_t length = sizeof status;
    // A writable socket only says that the attempt has ended. SO_ERROR tells whether it succeeded;
    // without this a refused connection would pass as an open one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0 || status != 0) {
      why = std::strerror(status ? status : errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(candidates);
  const std::string where = host + " port " + port;
  if (fd < 0) {
    *error = "cannot connect to the status page on " + where + ": " + why;
    return std::nullopt;
  }
  // HTTP/1.0 with "Connection: close" makes the end of the connection the end of the body, so the
  // receive loop needs no chunked decoding.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string received;
  bool failed = false;
  // send() may take only part of the request, so `sent` marks where to go on. A full socket buffer
  // waits for room, and MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
  // that would end the process.
  while (sent < request.size() && !failed) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      failed = !(n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline));
  }
  while (!failed) {
    if (!waitFor(fd, POLLIN, deadline)) {
      failed = true;
      break;
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      // Counts headers as well as body, and is checked after each chunk, so memory use exceeds the
      // limit by one buffer at most.
      if (received.size() > kMaxBody) failed = true;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      failed = true;
    }
  }
  ::close(fd);
  if (failed) {
    *error = "no whole answer from the status page on " + where;
    return std::nullopt;
  }
  // The first blank line ends the headers; the body starts four bytes later.
  const size_t end = received.find("\r\n\r\n");
  if (received.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
    *error = "the status page on " + where + " did not answer in HTTP";
    return std::nullopt;
  }
  // In "HTTP/1.0 404 Not Found" the space is at 8, so the code is the three bytes from 9. The
  // error message quotes from there to the line's end: "404 Not Found".
  const size_t space = received.find(' ');
  const std::string code = received.substr(space + 1, 3);
  if (code != "200") {
    *error = "the status page on " + where + " answered " +
             received.substr(space + 1, received.find('\r') - space - 1);
    return std::nullopt;
  }
  return received.substr(end + 4);
}

}  // namespace encoder_ctl
