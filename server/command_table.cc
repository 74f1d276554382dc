#include "server/command_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/loop/log_text.h"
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
  // Both names are the peer's text: escaped, so that a name cannot write a log line of its own.
  std::cout << "Mapped file name '" << loop::printable(name) << "' to '" << loop::printable(result)
            << "'\n";
  return result;
}

const recording::FileAccess& CommandTable::files() const {
  static const recording::FileAccess unrestricted;
  const recording::FileAccess* access = recorder_.fileAccess();
  return access ? *access : unrestricted;
}

void CommandTable::requireAllowed(const std::string& name) const {
  if (const platform::Status checked = files().check(name); !checked.ok())
    throw StringException(checked.message());
}

void CommandTable::requireRoom(const std::string& name, int64_t ringSize) const {
  // When the free space cannot be learnt (no such directory), opening the file says why.
  const platform::Result<int64_t> free = files().freeSpace(name);
  if (free.ok() && ringSize > free.value())
    throw StringException("circularBufferSize " + decimal(ringSize) + " is larger than the " +
                          decimal(free.value()) + " bytes free for '" + name + "'");
}

std::string CommandTable::fileSize(const std::string& name) const {
  // For the file being written the count kept by the capture path is exact and current; it
  // counts this file alone, not the files before a switch. Once that file has lost its name
  // the count describes nothing the server can read.
  const recording::Recording* current = recorder_.current();
  if (current && current->fileName() == name) {
    if (current->fileVanished() || current->capture().unlinked())
      throw StringException("File '" + name + "' was deleted while it was being recorded");
    return decimal(current->fileBytesWritten());
  }
  const platform::Result<int64_t> size = files().fileSize(name);
  if (!size.ok()) throw StringException(size.message());
  return decimal(size.value());
}

void BoxQueue::run(Work work) {
  waiting_.push_back(std::move(work));
  drain();
}

void BoxQueue::drain() {
  // Work that finishes inside its own call is followed by the next without recursion; work that
  // finishes later (from a timer) drains again from there.
  if (draining_) return;
  draining_ = true;
  while (!running_ && !waiting_.empty()) {
    Work work = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    work([this, alive = std::weak_ptr<const bool>(alive_)] {
      if (alive.expired()) return;
      running_ = false;
      drain();
    });
  }
  draining_ = false;
}

bool CommandTable::needsBox(const std::string& word) {
  return word == "START" || word == "BUFFER" || word == "STOP" || word == "SWITCH" ||
         word == "BUFFER_SWITCH" || word == "TUNE" || word == "AUTOTUNE";
}

void CommandTable::execute(const std::string& line, Done done) {
  if (needsBox(CommandReader(line).wordField())) {
    box_.run([this, line, done = std::move(done)](BoxQueue::Finished finished) {
      // The reply first, then the next command for the box: the order the peers sent them.
      runForBox(line, [done, finished, alive = std::weak_ptr<const bool>(alive_)](
                          std::string reply, std::exception_ptr failure) {
        if (alive.expired()) return;
        done(std::move(reply), failure);
        finished();
      });
    });
    return;
  }
  std::string reply;
  std::exception_ptr failure;
  try {
    reply = answer(line);
  } catch (...) {
    failure = std::current_exception();
  }
  done(std::move(reply), failure);
}

void CommandTable::whenBoxFree(std::function<void()> work) {
  box_.run([work = std::move(work)](BoxQueue::Finished finished) {
    work();
    finished();
  });
}

std::string CommandTable::answer(const std::string& line) {
  CommandReader reader(line);
  const std::string word = reader.wordField();
  if (word == "NOOP") return "OK";
  if (word == "VERSION") return "2.1";
  if (word == "PROPERTIES" && properties_) return properties_();

  if (word == "GET_SIZE") return decimal(requireRecording(recorder_).bytesWritten());

  if (word == "GET_FILE_SIZE") {
    const std::string name = reader.rest();
    if (name.empty()) throw StringException("Invalid filename");
    return fileSize(mapFileName(name));
  }

  throw StringException("Unknown command '" + word + "'");
}

void CommandTable::runForBox(const std::string& line, Done reply) {
  // Told once, whatever happens to throw after it was told.
  const Done done = [reply, told = std::make_shared<bool>(false)](std::string text,
                                                                  std::exception_ptr failure) {
    if (*told) return;
    *told = true;
    reply(std::move(text), failure);
  };
  // The work after a wait reports through `done`; everything before it throws to here.
  const auto replyOk = [done](std::exception_ptr failure) {
    done(failure ? std::string() : std::string("OK"), failure);
  };
  try {
    CommandReader reader(line);
    const std::string word = reader.wordField();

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
      const std::string mapped = mapFileName(fileName);
      // Refused before a running recording is ended or the box is touched.
      requireAllowed(mapped);
      if (circularBufferSize > 0) requireRoom(mapped, circularBufferSize);
      recorder_.start(channel, -1, mapped, circularBufferSize, replyOk);
      return;
    }

    if (word == "STOP") {
      requireRecording(recorder_);
      // Answered once an upload has sent its rest and CLOSE (at once for a local file).
      recorder_.stop(replyOk);
      return;
    }

    if (word == "SWITCH" || word == "BUFFER_SWITCH") {
      // SWITCH <channel>|<file>. The media server sends BUFFER_SWITCH with the ring size between
      // the two (<channel>|<size>|<file>); the recording keeps its own size, so that is
      // skipped. The name is everything after the last '|', spaces and all.
      echoWord(word);
      const std::string channel = reader.barField();
      const std::string fileName = reader.afterLastBar();
      recording::Recording* current = recorder_.current();
      if (!current) {
        done("Not recording", nullptr);
        return;
      }
      const std::string mapped = mapFileName(fileName);
      if (current->circularBufferSize() > 0) {
        requireAllowed(mapped);
        requireRoom(mapped, current->circularBufferSize());
      }
      recorder_.switchTo(channel, mapped, &files(), replyOk);
      return;
    }

    // TUNE or AUTOTUNE
    const std::string channel = reader.wordField();
    if (channel.empty()) throw StringException("Invalid channel: " + channel);
    requireRecording(recorder_).tune(channel, replyOk);
  } catch (...) {
    done(std::string(), std::current_exception());
  }
}

}  // namespace server
