#include "platform/avs/virtual/virtual_box_options.h"

#include <cstdio>
#include <set>
#include <vector>

#include "platform/avs/virtual/synthetic_stream.h"

namespace vbox {

namespace {

const std::string kSetting = "simulateddevice: ";

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool parseRate(const std::string& value, uint64_t* rate) {
  if (value == "max") {
    *rate = 0;
    return true;
  }
  if (value.empty() || value.size() > 19) return false;  // beyond 19 digits it cannot fit
  uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number == 0) return false;
  *rate = number;
  return true;
}

// Reads the whole file once: it must be whole packets, each with its sync byte.
bool checkSource(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *error = kSetting + "cannot read source file '" + path + "'";
    return false;
  }
  std::vector<uint8_t> buffer(kPacketSize * 1024);
  uint64_t total = 0;
  bool good = true;
  size_t got;
  while (good && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    for (size_t offset = 0; offset < got; offset += kPacketSize) {
      if (got - offset >= kPacketSize && buffer[offset] != 0x47) {
        *error = kSetting + "source file '" + path + "' has no sync byte 0x47 at packet " +
                 std::to_string((total + offset) / kPacketSize);
        good = false;
        break;
      }
    }
    total += got;
    if (got % kPacketSize != 0) break;  // a short read: the end of the file (or an error)
  }
  bool readError = std::ferror(file);
  std::fclose(file);
  if (!good) return false;
  if (readError) {
    *error = kSetting + "cannot read source file '" + path + "'";
    return false;
  }
  if (total == 0) {
    *error = kSetting + "source file '" + path + "' holds no packets";
    return false;
  }
  if (total % kPacketSize != 0) {
    *error = kSetting + "source file '" + path + "' does not hold whole 188-byte packets (" +
             std::to_string(total) + " bytes)";
    return false;
  }
  return true;
}

// Milliseconds: 0 to 999,999,999 (about eleven days), decimal digits only.
bool parseMilliseconds(const std::string& value, std::chrono::milliseconds* out) {
  if (value.empty() || value.size() > 9) return false;
  int64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  *out = std::chrono::milliseconds(number);
  return true;
}

bool parseFail(const std::string& value, VirtualBoxOptions* options) {
  for (const std::string& what : split(value, '+')) {
    if (what == "open")
      options->failOpen = true;
    else if (what == "tune")
      options->failTune = true;
    else if (what == "receiver")
      options->failReceiver = true;
    else if (what == "stream")
      options->failStream = true;
    else
      return false;
  }
  return true;
}

}  // namespace

bool parseVirtualBoxOptions(const std::string& text, VirtualBoxOptions* out, std::string* error) {
  VirtualBoxOptions options;
  auto fail = [&](const std::string& message) {
    if (error) *error = kSetting + message;
    return false;
  };
  if (!text.empty()) {
    std::set<std::string> seen;
    for (const std::string& item : split(text, ',')) {
      size_t equals = item.find('=');
      if (item.empty()) return fail("empty entry in '" + text + "' (expected key=value)");
      if (item == "keyrelease") {
        if (!seen.insert(item).second) return fail("key '" + item + "' given twice");
        options.keyRelease = true;
        continue;
      }
      if (equals == std::string::npos) return fail("'" + item + "' is not key=value");
      std::string key = item.substr(0, equals), value = item.substr(equals + 1);
      if (key == "keyrelease") return fail("keyrelease takes no value, not '" + value + "'");
      if (key != "name" && key != "source" && key != "rate" && key != "avclog" && key != "fail" &&
          key != "keygap" && key != "powerup")
        return fail("unknown key '" + key + "'");
      if (!seen.insert(key).second) return fail("key '" + key + "' given twice");
      if (key == "keygap" || key == "powerup") {
        if (!parseMilliseconds(value, key == "keygap" ? &options.keyGap : &options.powerUp))
          return fail(key + " must be a whole number of milliseconds, not '" + value + "'");
      } else if (key == "name") {
        if (value.empty()) return fail("name must not be empty");
        // The device list keeps names of up to 255 bytes; a longer one could not be selected.
        if (value.size() > 255) return fail("name must be at most 255 bytes long");
        options.name = value;
      } else if (key == "source") {
        if (value.empty()) return fail("source must name a file");
        std::string message;
        if (!checkSource(value, &message)) {
          if (error) *error = message;
          return false;
        }
        options.source = value;
      } else if (key == "rate") {
        if (!parseRate(value, &options.bitsPerSecond))
          return fail("rate must be a positive number of bits per second or 'max', not '" + value +
                      "'");
      } else if (key == "avclog") {
        if (value.empty()) return fail("avclog must name a file");
        options.avclogPath = value;
      } else if (key == "fail") {
        if (!parseFail(value, &options))
          return fail("fail must be open, tune or receiver (several joined by '+'), not '" + value +
                      "'");
      }
    }
  }
  // Opened last, so that a rejected value leaves no file behind.
  if (!options.avclogPath.empty()) {
    std::string reason;
    options.avclog = AvcLog::open(options.avclogPath, &reason);
    if (!options.avclog)
      return fail("cannot open avclog file '" + options.avclogPath + "': " + reason);
  }
  *out = std::move(options);
  return true;
}

}  // namespace vbox
