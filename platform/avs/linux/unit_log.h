// What the Linux backend did for one unit while someone watches (the probe): its AV/C
// transactions with their round-trip times, and the bus resets with the time until the unit
// answered again and until its connection was restored. A watcher attaches a log to the unit's
// NodeRecord for as long as it wants one; with none attached the backend records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace avs::linux_firewire {

// One AV/C command as sent through FCP, and what came of it.
struct AvcTransaction {
  std::vector<uint8_t> command;
  std::vector<uint8_t> response;  // the final response; empty when none came
  std::string failure;            // why none came (empty when one did)
  std::chrono::steady_clock::time_point sent;
  std::chrono::microseconds roundTrip{0};  // from the write to the final response (or the end)
};

// One bus reset the backend heard of while the log was attached.
struct ResetRecord {
  std::chrono::steady_clock::time_point seen;  // when the bus thread heard of it
  unsigned generation = 0;
  // From `seen` until the unit answered again (its ROM was read where it now is), and until its
  // connection was restored; nothing when that did not happen while the log was attached.
  std::optional<std::chrono::microseconds> answered;
  std::optional<std::chrono::microseconds> restored;
};

// Thread-safe: the loop, the callers of transact and the bus thread all write to it.
class UnitLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the last `capacity` transactions (at least one).
  explicit UnitLog(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  void addTransaction(AvcTransaction transaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transactions_.size() == capacity_) {
      transactions_.pop_front();
      ++dropped_;
    }
    transactions_.push_back(std::move(transaction));
  }
  // The bus thread heard of a reset of the unit's bus at `at`.
  void resetSeen(unsigned generation, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    resets_.push_back({at, generation, std::nullopt, std::nullopt});
  }
  // The unit answered at `at` (found where it now is): the resets not answered yet are.
  void unitAnswered(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ResetRecord& reset : resets_)
      if (!reset.answered) reset.answered = since(reset.seen, at);
  }
  // The unit's connection was restored at `at`: the resets it waited for are mended.
  void connectionRestored(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ResetRecord& reset : resets_)
      if (!reset.restored) reset.restored = since(reset.seen, at);
  }

  // Copies of what is kept, oldest first, and how many older transactions were let go.
  std::vector<AvcTransaction> transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {transactions_.begin(), transactions_.end()};
  }
  size_t droppedTransactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  std::vector<ResetRecord> resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }

 private:
  static std::chrono::microseconds since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::microseconds>(to > from ? to - from
                                                                           : Clock::duration{0});
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<AvcTransaction> transactions_;
  size_t dropped_ = 0;
  std::vector<ResetRecord> resets_;
};

}  // namespace avs::linux_firewire
