// The gap a same-channel SWITCH leaves in a recording: the wall-clock time between the capture
// path taking the last packet of the old file and the first packet of the new one, recording the
// virtual box at its real rate (38.8 Mbit/s, a batch every 40 ms) in this process.
//
//   switch_gap_bench [--switches=50]
//
// A thread samples the capture path's packet count (Recording::capture().packetCount(), counted
// by the capture thread as each batch arrives) and notes when it changes. The box numbers its
// packets from 0 and goes on counting across a stopped stream, so packet n arrived when the count
// first passed n. After the run the files give, for each switch, the last packet number of the
// old file and the first of the new one; the gap is the time between their arrivals. Counters:
// gap_median_ms, gap_worst_ms (goal: at most one batch of the box, 40 ms), switch_call_ms (the
// median time switchTo took), lost_packets (numbers missing between the two files).
//
// Uses nothing but Recorder, Recording::switchTo and the capture's packet count, so it builds
// against earlier versions of the recording layer too (to measure the switch that stopped the
// stream, keyed the channel and waited the channel-change delay: run with --switches=5, each
// switch then takes the delay, 10 s by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "config/settings.h"
#include "platform/avs/avs.h"
#include "platform/avs/virtual/virtual_boxes.h"
#include "platform/loop/event_loop.h"
#include "recording/recorder.h"
#include "recording/recording.h"
#include "tests/support/capture_check.h"
#include "tests/support/process.h"
#include "tuner/tuner.h"

namespace {

using Clock = std::chrono::steady_clock;

int gSwitches = 50;

struct Sample {
  Clock::time_point at;
  uint32_t count;
};

// Notes every change of the capture's packet count, from another thread.
class ArrivalLog {
 public:
  explicit ArrivalLog(const recording::CaptureFile& capture)
      : capture_(capture), thread_([this] { run(); }) {}
  ~ArrivalLog() {
    stop_ = true;
    thread_.join();
  }
  // When packet `index` (from 0) had arrived: the first sample whose count passed it.
  Clock::time_point arrival(uint64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(samples_.begin(), samples_.end(),
                           [index](const Sample& s) { return s.count > index; });
    return it == samples_.end() ? Clock::time_point{} : it->at;
  }

 private:
  void run() {
    uint32_t last = 0;
    while (!stop_) {
      const uint32_t now = capture_.packetCount();
      if (now != last) {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back({Clock::now(), now});
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  const recording::CaptureFile& capture_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SameChannelSwitchGap(benchmark::State& state) {
  testing_support::TempDir dir;
  loop::EventLoop loop;
  avs::DeviceList devices{loop, [](avs::Device&) {}};
  config::Settings settings;  // the default channel-change delay
  settings.deviceSelector = "Box";
  if (!avs::addVirtualBox(devices, "name=Box").ok()) state.SkipWithError("no virtual box");
  loop.runUntilIdle();
  tuner::Tuner tuner{loop, devices, settings};
  recording::Recorder recorder{tuner};

  auto name = [&dir](int i) { return dir.file("part" + std::to_string(i) + ".ts"); };
  std::vector<double> gaps, calls;
  uint64_t lost = 0;
  for (auto _ : state) {
    settings.channelChangeDelayMs = 0;  // the start's own tuning is not measured
    recorder.start("5", -1, name(0), -1);
    settings.channelChangeDelayMs = config::Settings{}.channelChangeDelayMs;
    recording::Recording* recording = recorder.current();
    ArrivalLog arrivals(recording->capture());
    for (int i = 1; i <= gSwitches; ++i) {
      // A few batches into each file, at a varying phase against the box's batches.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 7 * (i % 6)));
      const auto before = Clock::now();
      recording->switchTo("5", name(i));
      calls.push_back(milliseconds(Clock::now() - before));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    recorder.stop();

    uint64_t lastOfPrevious = 0;
    for (int i = 0; i <= gSwitches; ++i) {
      const vbox::CaptureCheck check =
          vbox::checkSyntheticCapture(testing_support::readFile(name(i)));
      if (!check.fault.empty() || check.packets == 0) {
        state.SkipWithError(("file " + std::to_string(i) + ": " + check.fault).c_str());
        return;
      }
      if (i > 0) {
        lost += check.firstIndex - lastOfPrevious - 1;
        gaps.push_back(
            milliseconds(arrivals.arrival(check.firstIndex) - arrivals.arrival(lastOfPrevious)));
      }
      lastOfPrevious = check.lastIndex;
    }
  }
  state.counters["gap_median_ms"] = median(gaps);
  state.counters["gap_worst_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  state.counters["switch_call_ms"] = median(calls);
  state.counters["lost_packets"] = static_cast<double>(lost);
  state.counters["switches"] = static_cast<double>(gaps.size());
}
BENCHMARK(BM_SameChannelSwitchGap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gSwitches =
      std::max(1, static_cast<int>(bench::takeNumber(argc, argv, "--switches=", gSwitches)));
  return bench::runBenchmarks(argc, argv);
}
