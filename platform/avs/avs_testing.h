// Test doubles for the device services' tests: a backend device that records the frames it is
// sent and answers from a script, and a capture that collects delivered packets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/avs/AVS.h"
#include "platform/avs/backend.h"

namespace avs_testing {

using Frame = std::vector<uint8_t>;

// Records every command; answers through `answer` (default: ACCEPTED, the command echoed).
class ScriptedDevice : public AVS::backend::Device {
 public:
  struct Record {
    std::vector<Frame> sent;
    int opens = 0, closes = 0;
  };
  using Answer = std::function<AVS::IOReturn(const Frame& command, Frame& response)>;

  ScriptedDevice(Record& record, Answer answer = nullptr, AVS::IOReturn openResult = 0)
      : record_(record), answer_(std::move(answer)), openResult_(openResult) {}

  AVS::backend::Identity identity() const override {
    AVS::backend::Identity identity;
    identity.guid = 0x0011223344556677ull;
    identity.deviceName = "Scripted";
    identity.vendorName = "Tests";
    identity.vendorID = 0x123456;
    identity.modelID = 0x654321;
    return identity;
  }
  AVS::IOReturn open() override {
    ++record_.opens;
    return openResult_;
  }
  void close() override { ++record_.closes; }
  AVS::IOReturn transact(const Frame& command, Frame& response) override {
    record_.sent.push_back(command);
    if (answer_) return answer_(command, response);
    response = command;
    response[0] = 0x09;
    return AVS::kIOReturnSuccess;
  }
  std::unique_ptr<AVS::backend::Stream> createStream(unsigned, AVS::MPEG2Receiver&, uint32_t,
                                                     uint32_t) override {
    return nullptr;
  }

 private:
  Record& record_;
  Answer answer_;
  AVS::IOReturn openResult_;
};

// Collects the packets of a stream, in order, and notes the delivering threads.
class Capture {
 public:
  static AVS::IOReturn push(AVS::UInt32 count, AVS::UInt32** packets, void* refCon, AVS::UInt32,
                            AVS::UInt32, AVS::UInt32, AVS::UInt32) {
    auto* self = static_cast<Capture*>(refCon);
    if (self->delay.count() > 0) {
      self->inCallback = true;
      std::this_thread::sleep_for(self->delay);
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      for (AVS::UInt32 i = 0; i < count; ++i)
        self->bytes_.append(reinterpret_cast<const char*>(packets[i]), AVS::kMPEG2TSPacketSize);
      self->threads_.push_back(std::this_thread::get_id());
      ++self->calls_;
    }
    self->changed_.notify_all();
    self->inCallback = false;
    return AVS::kIOReturnSuccess;
  }
  // Waits (at most `seconds`) until at least `packets` packets have arrived.
  bool waitFor(size_t packets, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return bytes_.size() >= packets * AVS::kMPEG2TSPacketSize; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  size_t packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size() / AVS::kMPEG2TSPacketSize;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

  std::chrono::milliseconds delay{0};  // set before the stream starts
  std::atomic<bool> inCallback{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::thread::id> threads_;
  int calls_ = 0;
};

}  // namespace avs_testing
