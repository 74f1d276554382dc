/*
 * Turns the text of the simulateddevice setting into a VirtualBoxOptions. The text is cut at
 * commas, each entry is checked and its value handed to a small parser, and the first fault ends
 * the work with a message. Everything is collected in a local object that is moved to the caller
 * only at the end, so a refused text leaves *out untouched. Parsing also touches the disk: a
 * source file is read through, a source directory is opened, and the avclog file is opened last.
 */
#include "platform/avs/virtual/virtual_box_options.h"

#include <dirent.h>

#include <cstdint>
#include <vector>

#include "platform/avs/virtual/ts_file.h"

namespace vbox {

namespace {

const std::string kSetting = "simulateddevice: ";

// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part. The callers rely
// on this to refuse doubled or trailing separators.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // For the last part end is npos, and substr cuts the oversized length down to the end of the
    // text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A rate of 0 stands for "max", so a typed 0 is refused below rather than silently meaning no
// limit.
bool parseRate(const std::string& value, uint64_t* rate) {
  if (value == "max") {
    *rate = 0;
    return true;
  }
  if (value.empty() || value.size() > 19) return false;  // beyond 19 digits it cannot fit
  uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    // Cannot wrap: the largest 19-digit number is still below 2^64.
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number == 0) return false;
  *rate = number;
  return true;
}

// Channel numbers joined by '+', each decimal and within 32 bits (as the box keeps its channel).
bool parseChannels(const std::string& value, std::set<uint32_t>* channels) {
  // Channels are inserted as they are read, so a bad later part leaves the set partly filled; the
  // caller then drops the whole options object. Repeats merge: "5+7+5" gives 5 and 7.
  for (const std::string& part : split(value, '+')) {
    if (part.empty() || part.size() > 10) return false;
    uint64_t number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits reach 9,999,999,999, which 64 bits hold but 32 do not, so the length check alone
    // is not enough.
    if (number > UINT32_MAX) return false;
    channels->insert(static_cast<uint32_t>(number));
  }
  return true;
}

bool isReadableDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  closedir(dir);
  return true;
}

// Milliseconds: 0 to 999,999,999 (about eleven days), decimal digits only.
bool parseMilliseconds(const std::string& value, std::chrono::milliseconds* out) {
  // Nine digits at most, so the sum cannot overflow. Unlike a rate, 0 is accepted.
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
  // An empty value yields one empty part, which matches no word and is refused. Naming a word
  // twice does no harm.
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
  // Returns false so that a caller can report and leave in one statement; error may be null.
  auto fail = [&](const std::string& message) {
    if (error) *error = kSetting + message;
    return false;
  };
  // An empty setting means all defaults. Without this test split would return one empty entry, and
  // it would be refused.
  if (!text.empty()) {
    std::set<std::string> seen;
    for (const std::string& item : split(text, ',')) {
      // Only the first '=' separates, so a value such as a path may contain more of them. It
      // cannot contain a comma, since the text has already been cut there.
      size_t equals = item.find('=');
      if (item.empty()) return fail("empty entry in '" + text + "' (expected key=value)");
      // These two are bare flags and must be handled before the test for '=', which would reject
      // them. With a value, as in "keyrelease=1", they get their own message further down.
      if (item == "keyrelease" || item == "channelstatus") {
        if (!seen.insert(item).second) return fail("key '" + item + "' given twice");
        if (item == "keyrelease")
          options.keyRelease = true;
        else
          options.channelStatus = true;
        continue;
      }
      if (equals == std::string::npos) return fail("'" + item + "' is not key=value");
      std::string key = item.substr(0, equals), value = item.substr(equals + 1);
      if (key == "keyrelease" || key == "channelstatus")
        return fail(key + " takes no value, not '" + value + "'");
      if (key != "name" && key != "source" && key != "rate" && key != "avclog" && key != "fail" &&
          key != "keygap" && key != "powerup" && key != "protect" && key != "protectafter" &&
          key != "empty" && key != "sourcedir" && key != "dropdigit")
        return fail("unknown key '" + key + "'");
      // Comes after the check for unknown keys and before any value is parsed, so a second value
      // never replaces or adds to the first: "protect=1,protect=2" is refused, "protect=1+2" is
      // the way to give both.
      if (!seen.insert(key).second) return fail("key '" + key + "' given twice");
      if (key == "keygap" || key == "powerup" || key == "protectafter") {
        // In this branch out is a field of the local options and hides the parameter of the same
        // name.
        std::chrono::milliseconds* out = key == "keygap"    ? &options.keyGap
                                         : key == "powerup" ? &options.powerUp
                                                            : &options.protectAfter;
        if (!parseMilliseconds(value, out))
          return fail(key + " must be a whole number of milliseconds, not '" + value + "'");
      } else if (key == "dropdigit") {
        // "5!" gives digit 5 with dropAlways set, "5" the same digit without it. A lone "!" leaves
        // no digit and is refused.
        const bool always = !value.empty() && value.back() == '!';
        const std::string digit = always ? value.substr(0, value.size() - 1) : value;
        if (digit.size() != 1 || digit[0] < '1' || digit[0] > '9')
          return fail("dropdigit must be a digit from 1 to 9, with '!' to drop it always, not '" +
                      value + "'");
        options.dropDigit = digit[0] - '0';
        options.dropAlways = always;
      } else if (key == "name") {
        if (value.empty()) return fail("name must not be empty");
        // The device list keeps names of up to 255 bytes; a longer one could not be selected.
        if (value.size() > 255) return fail("name must be at most 255 bytes long");
        options.name = value;
      } else if (key == "source") {
        if (value.empty()) return fail("source must name a file");
        std::string message;
        // Reads the whole file now, so a bad one is reported with the setting and not when playing
        // starts. The message already names the file.
        if (!checkTsFile(value, &message)) return fail(message);
        options.source = value;
      } else if (key == "sourcedir") {
        if (value.empty()) return fail("sourcedir must name a directory");
        if (!isReadableDirectory(value))
          return fail("cannot read source directory '" + value + "'");
        options.sourceDir = value;
      } else if (key == "protect" || key == "empty") {
        if (!parseChannels(value,
                           key == "protect" ? &options.protectedChannels : &options.emptyChannels))
          return fail(key + " must be channel numbers joined by '+', not '" + value + "'");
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
  // Tested after the loop, so the order in which the two keys were given does not matter.
  if (!options.source.empty() && !options.sourceDir.empty())
    return fail("source and sourcedir cannot be given together");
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
