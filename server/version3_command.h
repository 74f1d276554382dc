// The version-3 command forms, which name their box: `<word> <source>|...`. Each is read into
// the box's source name, the upload ID when one is given, and the version-2 line that the box's
// command table carries out (the forms differ only in the fields before the channel).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

struct Version3Command {
  std::string word;
  std::string source;                // the source name, as the media server sent it
  std::optional<uint32_t> uploadId;  // START, BUFFER, SWITCH, BUFFER_SWITCH only
  std::string channel;
  std::string fileName;   // START, BUFFER, SWITCH, BUFFER_SWITCH only
  int64_t ringSize = -1;  // BUFFER and BUFFER_SWITCH: the ring's bytes as given
  std::string boxLine;    // the version-2 line for the box's command table
};

// Whether `word` is a version-3 command that names a box.
bool namesBox(const std::string& word);
// Reads a version-3 line whose word namesBox(). Throws StringException for a line that is none
// of the forms (a wrong count of fields, an upload ID that is not a positive 32-bit decimal).
// The upload ID is found by counting fields: START/BUFFER have 6 with it and 5 without,
// SWITCH 4/3, BUFFER_SWITCH 5/4; file names and quality words may hold spaces, never '|'.
Version3Command readVersion3(const std::string& line);

// The box that `source` names: the index of the longest of `names` that equals it or is
// followed by a space in it (the media server adds the input's name after a space); or none.
std::optional<size_t> boxForSource(const std::vector<std::string>& names,
                                   const std::string& source);

}  // namespace server
