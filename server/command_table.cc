#include "server/command_table.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/string_exception.h"
#include "recording/recording.h"
#include "server/command_reader.h"

namespace server {

namespace {

std::string decimal(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

// The four commands that start or move a recording announce themselves on standard output.
void echoWord(const std::string& word) { std::cout << word; }

recording::Recording& requireRecording(recording::Recorder& recorder) {
  recording::Recording* current = recorder.current();
  if (!current) throw StringException("Not Recording");
  return *current;
}

}  // namespace

std::string CommandTable::mapFileName(const std::string& name) const {
  std::string result = prefixMap_.map(name);
  std::cout << "Mapped file name '" << name << "' to '" << result << "'\n";
  return result;
}

std::string CommandTable::execute(const std::string& line) {
  CommandReader reader(line);
  const std::string word = reader.wordField();
  if (word == "NOOP") return "OK";
  if (word == "VERSION") return "2.1";
  if (word == "PROPERTIES" && properties_) return properties_();

  if (word == "START" || word == "BUFFER") {
    // <the server's name for its source, not ours to use>|<channel>|<size>|<file>|<further>
    echoWord(word);
    reader.barField();
    const std::string channel = reader.barField();
    const std::string sizeField = reader.barField();
    const std::string fileName = reader.barField();
    reader.wordField();  // the further word: nothing of ours depends on it
    int64_t circularBufferSize = -1;
    if (word == "BUFFER") {
      circularBufferSize = std::atoll(sizeField.c_str());
      if (circularBufferSize <= 0)
        throw StringException("circularBufferSize " + sizeField + " invalid");
    }
    if (fileName.empty()) throw StringException("fileName blank");
    recorder_.start(channel, -1, mapFileName(fileName), circularBufferSize);
    return "OK";
  }

  if (word == "STOP") {
    requireRecording(recorder_);
    recorder_.stop();
    return "OK";
  }

  if (word == "SWITCH" || word == "BUFFER_SWITCH") {
    // SWITCH <channel>|<file>. The media server sends BUFFER_SWITCH with the ring size between
    // the two (<channel>|<size>|<file>); the recording keeps its own size, so that is skipped.
    // The name is used as it stands, not mapped.
    echoWord(word);
    const std::string channel = reader.barField();
    if (word == "BUFFER_SWITCH" && reader.barAhead()) reader.barField();
    const std::string fileName = reader.wordField();
    recording::Recording* current = recorder_.current();
    if (!current) return "Not recording";
    current->switchTo(channel, fileName);
    return "OK";
  }

  if (word == "GET_SIZE") return decimal(requireRecording(recorder_).bytesWritten());

  if (word == "GET_FILE_SIZE") {
    // For the file being written the count kept by the capture path is exact and current; it
    // counts this file alone, not the files before a switch.
    const std::string name = reader.wordField();
    if (name.empty()) throw StringException("Invalid filename");
    const std::string mapped = mapFileName(name);
    const recording::Recording* current = recorder_.current();
    if (current && current->fileName() == mapped) return decimal(current->fileBytesWritten());
    struct stat status {};
    if (stat(mapped.c_str(), &status) != 0) throw StringException("Error stat " + mapped);
    return decimal(static_cast<int64_t>(status.st_size));
  }

  if (word == "TUNE" || word == "AUTOTUNE") {
    const std::string channel = reader.wordField();
    if (channel.empty()) throw StringException("Invalid channel: " + channel);
    requireRecording(recorder_).tune(channel);
    return "OK";
  }

  throw StringException("Unknown command '" + word + "'");
}

}  // namespace server
