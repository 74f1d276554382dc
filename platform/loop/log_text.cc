/*
 * Builds the escaped copy in one pass over the input, which is cut to the limit before anything is
 * escaped.
 */
#include "platform/loop/log_text.h"

namespace loop {

std::string printable(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, limit);
  std::string result;
  result.reserve(shown.size() + shown.size() / 8 + 32);
  for (const char c : shown) {
    // Plain char may be signed: 0xc3 would then be negative, and the shift below would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\r':
        result += "\\r";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\0':
        result += "\\0";
        break;
      case '\\':
        result += "\\\\";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          result += c;
        } else {
          result += "\\x";
          // High nibble first: 0x1b gives '1', then 'b'.
          result += kHex[byte >> 4];
          result += kHex[byte & 15];
        }
    }
  }
  if (text.size() > shown.size())
    result += "... (" + std::to_string(text.size() - shown.size()) + " more bytes not shown)";
  return result;
}

}  // namespace loop
