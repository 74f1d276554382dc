// orvane-encoder-ctl's `status`: reads the encoder's /status.json over HTTP and prints one line
// per box, so that scripts need no JSON tools. Its JSON reader is a small one of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace encoder_ctl {

constexpr const char* kDefaultStatusPort = "8969";

// A JSON value as read: objects keep their members by name (a later duplicate wins), numbers
// their value as a double and their text as written.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's bytes (UTF-8), or a number as written
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member `name` of an object, or null when there is none (or this is no object).
  const JsonValue* member(const std::string& name) const;
};

// Reads `text` as one JSON value (RFC 8259: whitespace around it only, no comments, no trailing
// commas, strings' \u escapes and surrogate pairs written back as UTF-8, nesting at most 64
// deep). Nothing and *error set when it is not.
std::optional<JsonValue> readJson(const std::string& text, std::string* error);

// The lines `status` prints for a /status.json document: per box, tab-separated, its name,
// state, channel, file or upload, bit rate (bits per second), packets lost and "clear" or
// "encrypted"; "-" for what it lacks. False and *error set when the document is not one.
bool statusLines(const JsonValue& document, std::vector<std::string>* lines, std::string* error);

// GET `path` from host:port over HTTP/1.0, within `timeoutMs` in all; the body of a 200 reply,
// else nothing and *error set.
std::optional<std::string> httpGet(const std::string& host, const std::string& port,
                                   const std::string& path, int timeoutMs, std::string* error);

}  // namespace encoder_ctl
