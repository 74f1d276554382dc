/*
 * Turns one command line into a source name, an optional upload ID and a shorter line for a single
 * box. The reader cuts off the word, splits the rest at the bars, and uses the word and the field
 * count to decide what each field means. An upload ID is checked and removed early, so that the
 * code after it sees one layout. Matching a source to a box is a separate step that shares no
 * state with the reading.
 */
#include "server/version3_command.h"

#include <cstdlib>

#include "platform/string_exception.h"

namespace server {

namespace {

// The result has at least one field, even for empty text, so front() on it is valid. Empty fields
// are kept: "a||b" gives three, and a bar at the end adds an empty last one.
std::vector<std::string> splitBars(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t bar = text.find('|', start);
    fields.push_back(
        text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

uint32_t readUploadId(const std::string& text) {
  // Ten digits are enough for 4294967295, and even 9999999999 fits 64 bits, so strtoull cannot
  // overflow before the range check below.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    throw StringException("Invalid upload ID '" + text + "'");
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0 || value > 0xFFFFFFFFull)
    throw StringException("Invalid upload ID '" + text + "'");
  return static_cast<uint32_t>(value);
}

}  // namespace

bool namesBox(const std::string& word) {
  return word == "START" || word == "BUFFER" || word == "SWITCH" || word == "BUFFER_SWITCH" ||
         word == "STOP" || word == "TUNE" || word == "AUTOTUNE" || word == "AUTOSCAN" ||
         word == "AUTOINFOSCAN";
}

Version3Command readVersion3(const std::string& line) {
  Version3Command command;
  // Only the first space separates; later ones belong to the source or file name.
  const size_t space = line.find(' ');
  command.word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  std::vector<std::string> fields = splitBars(rest);
  command.source = fields.front();
  if (command.source.empty()) throw StringException(command.word + " names no source");

  const std::string& word = command.word;
  if (word == "STOP") {
    if (fields.size() != 1) throw StringException("STOP takes only a source name");
    command.boxLine = "STOP";
    return command;
  }
  if (word == "TUNE" || word == "AUTOTUNE" || word == "AUTOSCAN" || word == "AUTOINFOSCAN") {
    if (fields.size() != 2) throw StringException(word + " takes <source>|<channel>");
    command.channel = fields[1];
    command.boxLine = "TUNE " + command.channel;
    return command;
  }

  // The recording forms: with the upload ID one field more than without it.
  size_t without = 0;
  if (word == "START" || word == "BUFFER") without = 5;
  if (word == "SWITCH") without = 3;
  if (word == "BUFFER_SWITCH") without = 4;
  if (fields.size() != without && fields.size() != without + 1)
    throw StringException(word + " with " + std::to_string(fields.size()) + " fields, not " +
                          std::to_string(without) + " or " + std::to_string(without + 1));
  if (fields.size() == without + 1) {
    command.uploadId = readUploadId(fields[1]);
    // With the ID gone both layouts share their indexes: in "Box|77|5|0|f|q" the channel 5 moves
    // from fields[2] to fields[1].
    fields.erase(fields.begin() + 1);
  }
  command.channel = fields[1];
  if (word == "START" || word == "BUFFER") {
    // <source>|<channel>|<number>|<file>|<quality>: the version-2 START's own order.
    command.fileName = fields[3];
    if (word == "BUFFER") command.ringSize = std::atoll(fields[2].c_str());
    command.boxLine = word + " " + fields[0] + "|" + fields[1] + "|" + fields[2] + "|" + fields[3] +
                      "|" + fields[4];
  } else if (word == "SWITCH") {
    command.fileName = fields[2];
    // Unlike START and BUFFER, the switch lines leave out the source.
    command.boxLine = "SWITCH " + fields[1] + "|" + fields[2];
  } else {
    command.ringSize = std::atoll(fields[2].c_str());
    command.fileName = fields[3];
    command.boxLine = "BUFFER_SWITCH " + fields[1] + "|" + fields[2] + "|" + fields[3];
  }
  return command;
}

std::optional<size_t> boxForSource(const std::vector<std::string>& names,
                                   const std::string& source) {
  std::optional<size_t> best;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || source.compare(0, name.size(), name) != 0) continue;
    // The prefix matched and the sizes differ, so this index lies inside source.
    if (source.size() != name.size() && source[name.size()] != ' ') continue;
    // Strictly longer, so of two equal names the first keeps its place.
    if (!best || name.size() > names[*best].size()) best = i;
  }
  return best;
}

}  // namespace server
