// The command table: one text line in, one reply text out (the listener adds the line end).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "recording/recording.h"
#include "server/command_reader.h"

namespace {

using Encoder = OrvaneFirewireNetworkEncoder;

// How long the media server may stay silent before its recording is ended.
constexpr CFTimeInterval kCommandTimeOutSeconds = 900.0;

std::string decimal(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

// The four commands that start or move a recording announce themselves on standard output.
void echoWord(const std::string& word) { std::cout << word; }

// START and BUFFER: <unused>|<channel>|<size>|<file name>|<further word>.
std::string startCommand(Encoder& encoder, CommandReader& reader, bool circular) {
  reader.barField();  // the server's name for its source; not ours to use
  const std::string channel = reader.barField();
  const std::string sizeField = reader.barField();
  const std::string fileName = reader.barField();
  const std::string further = reader.wordField();
  int64_t circularBufferSize = -1;
  if (circular) {
    circularBufferSize = std::atoll(sizeField.c_str());
    if (circularBufferSize <= 0)
      throw StringException("circularBufferSize " + sizeField + " invalid");
  }
  if (fileName.empty()) throw StringException("fileName blank");
  encoder.startRecording(channel, -1, encoder.mapFileName(fileName), further, circularBufferSize);
  return "OK";
}

// SWITCH <channel>|<file name>. The media server sends BUFFER_SWITCH with the ring size between
// the two (<channel>|<size>|<file name>); the recording keeps its own size, so that field is
// skipped.
std::string switchCommand(Encoder& encoder, CommandReader& reader, bool bufferForm) {
  const std::string channel = reader.barField();
  if (bufferForm && reader.barAhead()) reader.barField();
  const std::string fileName = reader.wordField();
  if (!encoder.currentRecording) return "Not recording";
  encoder.currentRecording->switchTo(channel, fileName);
  return "OK";
}

Encoder::Recording& requireRecording(Encoder& encoder) {
  if (!encoder.currentRecording) throw StringException("Not Recording");
  return *encoder.currentRecording;
}

// The size of the named file. For the file being written the count kept by the capture path is
// exact and current; it counts this file alone, not the files before a switch.
std::string fileSizeCommand(Encoder& encoder, CommandReader& reader) {
  const std::string name = reader.wordField();
  if (name.empty()) throw StringException("Invalid filename");
  const std::string mapped = encoder.mapFileName(name);
  if (encoder.currentRecording && encoder.currentRecording->fileName == mapped)
    return decimal(encoder.currentRecording->fileBytesWritten.load());
  struct stat status {};
  if (stat(mapped.c_str(), &status) != 0) throw StringException("Error stat " + mapped);
  return decimal(static_cast<int64_t>(status.st_size));
}

std::string tuneCommand(Encoder& encoder, CommandReader& reader) {
  const std::string channel = reader.wordField();
  if (channel.empty()) throw StringException("Invalid channel: " + channel);
  requireRecording(encoder).tune(channel);
  return "OK";
}

std::string execute(Encoder& encoder, const std::string& line) {
  CommandReader reader(line);
  const std::string word = reader.wordField();
  if (word == "NOOP") return "OK";
  if (word == "VERSION") return "2.1";
  if (word == "START" || word == "BUFFER") {
    echoWord(word);
    return startCommand(encoder, reader, word == "BUFFER");
  }
  if (word == "STOP") {
    encoder.stopRecording(&requireRecording(encoder));
    encoder.currentRecording = nullptr;
    return "OK";
  }
  if (word == "SWITCH" || word == "BUFFER_SWITCH") {
    echoWord(word);
    return switchCommand(encoder, reader, word == "BUFFER_SWITCH");
  }
  if (word == "GET_SIZE") return decimal(requireRecording(encoder).bytesWritten.load());
  if (word == "GET_FILE_SIZE") return fileSizeCommand(encoder, reader);
  if (word == "TUNE" || word == "AUTOTUNE") return tuneCommand(encoder, reader);
  throw StringException("Unknown command '" + word + "'");
}

}  // namespace

std::string OrvaneFirewireNetworkEncoder::processCommand(std::string line) {
  std::string reply = execute(*this, line);
  // Any successful command while recording shows that the media server is still there.
  if (commandTimeOutTimer && currentRecording)
    CFRunLoopTimerSetNextFireDate(commandTimeOutTimer,
                                  CFAbsoluteTimeGetCurrent() + kCommandTimeOutSeconds);
  return reply;
}
