// Test doubles for the device services' tests (only *_test.cc include this): a backend device
// that records the frames it is sent and answers from a script, and a capture that collects the
// packets of a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/avs/avs.h"
#include "platform/avs/backend.h"

namespace avs_testing {

using avs::avc::Frame;

// Records every command; answers through `answer` (default: ACCEPTED, the command echoed).
class ScriptedDevice : public avs::backend::Device {
 public:
  struct Record {
    std::vector<Frame> sent;
    int opens = 0, closes = 0;
  };
  using Answer = std::function<platform::Result<Frame>(const Frame& command)>;

  explicit ScriptedDevice(Record& record, Answer answer = nullptr,
                          platform::Status openResult = platform::Status::success())
      : record_(record), answer_(std::move(answer)), openResult_(std::move(openResult)) {}

  avs::backend::Identity identity() const override {
    avs::backend::Identity identity;
    identity.guid = 0x0011223344556677ull;
    identity.deviceName = "Scripted";
    identity.vendorName = "Tests";
    identity.vendorID = 0x123456;
    identity.modelID = 0x654321;
    return identity;
  }
  platform::Status open() override {
    ++record_.opens;
    return openResult_;
  }
  void close() override { ++record_.closes; }
  platform::Result<Frame> transact(std::span<const uint8_t> command) override {
    Frame frame(command.begin(), command.end());
    record_.sent.push_back(frame);
    if (answer_) return answer_(frame);
    frame[0] = avs::avc::kAccepted;
    return frame;
  }
  platform::Result<std::unique_ptr<avs::backend::Stream>> createStream(
      unsigned, const avs::StreamHandlers&) override {
    return platform::Status::failure("a scripted device has no streams");
  }

 private:
  Record& record_;
  Answer answer_;
  platform::Status openResult_;
};

// Collects the packets of a stream, in order, and notes the delivering threads and the
// messages.
class Capture {
 public:
  avs::StreamHandlers handlers() {
    return {[this](std::span<const uint8_t> packets, uint8_t sy) { take(packets, sy); },
            [this](avs::StreamMessage message, uint32_t count) {
              std::lock_guard<std::mutex> lock(mutex_);
              messages_.emplace_back(message, count);
            }};
  }
  // Waits (at most `seconds`) until at least `packets` packets have arrived.
  bool waitFor(size_t packets, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return bytes_.size() >= packets * avs::kPacketSize; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size() / avs::kPacketSize;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // The sy of each batch, in order.
  std::vector<uint8_t> sys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sys_;
  }
  std::vector<std::pair<avs::StreamMessage, uint32_t>> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  std::chrono::milliseconds delay{0};  // set before the stream starts
  std::atomic<bool> inCallback{false};

 private:
  void take(std::span<const uint8_t> packets, uint8_t sy) {
    if (delay.count() > 0) {
      inCallback = true;
      std::this_thread::sleep_for(delay);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.append(reinterpret_cast<const char*>(packets.data()), packets.size());
      threads_.push_back(std::this_thread::get_id());
      sys_.push_back(sy);
      ++calls_;
    }
    changed_.notify_all();
    inCallback = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::thread::id> threads_;
  std::vector<uint8_t> sys_;
  std::vector<std::pair<avs::StreamMessage, uint32_t>> messages_;
  int calls_ = 0;
};

}  // namespace avs_testing
