// One daemon serving two virtual boxes at once, run as its executable and driven as the media
// server drives it in version 3 (`--discovery off`, `--commandversion 3.0`, boxes `Box A` and
// `Box B` at the real rate of 38.8 Mbit/s each, a free port).
//
//   multi_box_bench --benchmark_filter=BM_TwoBoxesUploading --seconds=20
//   multi_box_bench --benchmark_filter=BM_NoopWhileOtherBoxTunes
//
// BM_TwoBoxesUploading: both boxes upload over loopback to the upload stand-in
// (tests/support/upload_server_standin.h) in this process, which has granted each file its ID;
// `VERSION`, then `START <box> Digital TV Tuner|<id>|5|0|<file>|Great` for each, on one
// connection kept open from 127.0.0.1 (the upload goes to that peer, port `--mediaserverport`).
// Beside it in the same run a second daemon records one box (`Solo`) into a local file after a
// version-2 START. After the first second, for `--seconds` (default 20), the CPU of every thread
// of each daemon is read from /proc/<pid>/task/*/schedstat; the stand-in's thread is the media
// server's cost and is left out. Counters: upload_cpu_ms_per_s_per_box (the uploading daemon's
// CPU per second of stream, halved), local_cpu_ms_per_s, ratio = upload per box / local (goal:
// at most 1.5), upload_peak_rss_MiB and local_peak_rss_MiB (VmHWM before the daemons end, the
// default `uploadqueue`), received_MB_per_file (what the stand-in holds), upload_Mbit_per_s_per_box
// (from START to STOP), lost_packets and lost_episodes (the daemon's "packets are being lost" and
// "<n> packets were lost" lines), stop_reply_ms (the slower of the two STOPs). Every uploaded
// file, and the local one, must be whole (vbox::checkSyntheticCapture: from stream number 0, on
// channel 5, nothing missing, duplicated or cut), at least as long as GET_FILE_SIZE said, and
// closed with CLOSE; otherwise, or when the daemon says it lost packets, the benchmark fails.
//
// BM_NoopWhileOtherBoxTunes: the daemon with `--channelchangedelay 10000`. Box B uploads to the
// stand-in (its own START waits out the delay first). Then Box A gets a START into a local file
// on a connection of its own and waits out its 10 s delay; meanwhile one client sends NOOP every
// 10 ms, each on a fresh connection (read up to the reply's line end, then QUIT: version 3 keeps
// connections open), and another sends Box B's `GET_FILE_SIZE <file>` every 10 ms on a kept-open
// version-3 connection. Counters over the commands sent while Box A waited: noop_p50_ms,
// noop_p99_ms, noop_max_ms, size_p50_ms, size_p99_ms, size_max_ms, start_reply_s (goal: from
// 10 s to under 11 s), failures (a NOOP not answered OK within 2 s, a size that is no number or
// shrank). Goal: NOOP and GET_FILE_SIZE p99 under 10 ms. Box B's upload and Box A's file are
// checked packet by packet afterwards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"
#include "tests/support/capture_check.h"
#include "tests/support/upload_server_standin.h"

namespace {

using server_bench::CommandConnection;
using server_bench::DaemonProcess;
using server_bench::now;

constexpr double kGoalRatio = 1.5;
constexpr double kGoalP99Ms = 10;
constexpr int kTuneDelayMs = 10000;
constexpr double kPollSeconds = 0.010;
// A NOOP not answered within this counts as failed (its latency as this long), and the next goes.
constexpr double kNoopPatienceSeconds = 2;
constexpr int kChannel = 5;

double gSeconds = 20;  // --seconds=N

// A private directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/orvane-multi-box-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Why `bytes` is not a whole recording of `channel` from the start of its stream; "" when it is.
std::string wholeRecordingFault(const std::string& bytes, uint32_t channel) {
  const vbox::CaptureCheck check = vbox::checkSyntheticCapture(bytes);
  if (!check.fault.empty()) return check.fault;
  if (check.packets == 0) return "no packets";
  if (check.firstIndex != 0)
    return "begins at stream number " + std::to_string(check.firstIndex) + ", not 0";
  if (check.channels != std::vector<uint32_t>{channel})
    return "holds other channels than " + std::to_string(channel);
  return "";
}

// The packets the daemon's log says were lost: episodes begun ("packets are being lost") and the
// packets counted when each one ended ("<n> packets were lost").
struct LossReport {
  long episodes = 0;
  long packets = 0;
};
LossReport lossesIn(const std::string& log) {
  LossReport report;
  std::istringstream lines(log);
  std::string line;
  const std::string ended = " packets were lost";
  while (std::getline(lines, line)) {
    if (line.find("packets are being lost") != std::string::npos) ++report.episodes;
    const size_t at = line.find(ended);
    if (at == std::string::npos) continue;
    const size_t begin = line.find_last_not_of("0123456789", at - 1);
    report.packets += std::atol(line.c_str() + (begin == std::string::npos ? 0 : begin + 1));
  }
  return report;
}

int countEvents(const testing_support::UploadServerStandIn& media, const std::string& event) {
  int count = 0;
  for (const std::string& seen : media.events()) count += seen == event;
  return count;
}

// Two distinct free ports (a released port may be handed out again at once).
std::pair<int, int> twoFreePorts() {
  const int first = server_bench::freePort();
  int second = server_bench::freePort();
  while (second == first) second = server_bench::freePort();
  return {first, second};
}

std::vector<std::string> twoBoxOptions(int port, int mediaServerPort, int delayMs,
                                       const std::string& dir) {
  return {"--discovery",          "off",
          "--simulateddevice",    "name=Box A",
          "--simulateddevice",    "name=Box B",
          "--commandversion",     "3.0",
          "--channelchangedelay", std::to_string(delayMs),
          "--mediaserverport",    std::to_string(mediaServerPort),
          "--directoryprefixmap", "/srv/tv/|" + dir + "/",
          "--recordingdirectory", dir,
          "--portnumber",         std::to_string(port)};
}

void BM_TwoBoxesUploading(benchmark::State& state) {
  for (auto _ : state) {
    testing_support::UploadServerStandIn media;
    ScratchDir dir;
    const auto [uploadPort, localPort] = twoFreePorts();
    DaemonProcess uploading(twoBoxOptions(uploadPort, media.port(), 0, dir.path()),
                            dir.path() + "/uploading.log");
    DaemonProcess local(
        {"--discovery", "off", "--simulateddevice", "name=Solo", "--channelchangedelay", "0",
         "--directoryprefixmap", "/srv/tv/|" + dir.path() + "/", "--recordingdirectory", dir.path(),
         "--portnumber", std::to_string(localPort)},
        dir.path() + "/local.log");
    if (!server_bench::waitForPort(uploadPort) || !server_bench::waitForPort(localPort)) {
      state.SkipWithError("a daemon does not listen");
      break;
    }

    const std::vector<std::string> boxes = {"Box A", "Box B"};
    const std::vector<std::string> files = {"/srv/tv/Box A upload.ts", "/srv/tv/Box B upload.ts"};
    CommandConnection server(uploadPort);
    std::string failure;
    if (server.command("VERSION") != "3.0") failure = "VERSION did not answer 3.0";
    const double started = now();
    for (size_t b = 0; b < boxes.size() && failure.empty(); ++b) {
      const uint32_t id = static_cast<uint32_t>(101 + b);
      media.grant(files[b], id);
      const std::string reply =
          server.command("START " + boxes[b] + " Digital TV Tuner|" + std::to_string(id) + "|" +
                         std::to_string(kChannel) + "|0|" + files[b] + "|Great");
      if (reply != "OK") failure = "START " + boxes[b] + " answered '" + reply + "'";
    }
    if (failure.empty() && server_bench::exchangeWithin(localPort, "VERSION", 20) != "2.1")
      failure = "the local daemon's VERSION did not answer 2.1";
    if (failure.empty() &&
        server_bench::exchangeWithin(localPort, "START Solo|5|0|/srv/tv/Solo.ts|Great", 20) != "OK")
      failure = "the local START failed";
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }

    // The recordings' first second (opening the uploads and the file) is left out.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double uploadCpu0 = server_bench::processCpuSeconds(uploading.pid());
    const double localCpu0 = server_bench::processCpuSeconds(local.pid());
    const double wall0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
    const double uploadCpu = server_bench::processCpuSeconds(uploading.pid()) - uploadCpu0;
    const double localCpu = server_bench::processCpuSeconds(local.pid()) - localCpu0;
    const double wall = now() - wall0;
    const long uploadPeakKiB = server_bench::statusKiB(uploading.pid(), "VmHWM");
    const long localPeakKiB = server_bench::statusKiB(local.pid(), "VmHWM");

    std::vector<long long> reportedSizes;
    for (const std::string& file : files)
      reportedSizes.push_back(std::atoll(server.command("GET_FILE_SIZE " + file).c_str()));
    double slowestStopMs = 0;
    for (const std::string& box : boxes) {
      const double sent = now();
      const std::string reply = server.command("STOP " + box + " Digital TV Tuner");
      slowestStopMs = std::max(slowestStopMs, (now() - sent) * 1e3);
      if (reply != "OK") failure = "STOP " + box + " answered '" + reply + "'";
    }
    const double stopped = now();
    server_bench::exchangeWithin(localPort, "STOP", 20);
    if (!media.waitFor([&] { return countEvents(media, "CLOSE") >= 2; },
                       std::chrono::milliseconds(10000)))
      failure = "the uploads were not closed within 10 s of their STOP";
    server.quit();
    const int uploadStatus = uploading.stop();
    const int localStatus = local.stop();
    if (uploadStatus != 0 || localStatus != 0) failure = "a daemon did not exit with status 0";

    const LossReport losses = lossesIn(uploading.log());
    double receivedBytes = 0;
    for (size_t b = 0; b < files.size(); ++b) {
      const std::string bytes = media.file(files[b]);
      receivedBytes += static_cast<double>(bytes.size());
      const std::string fault = wholeRecordingFault(bytes, kChannel);
      if (!fault.empty()) failure = files[b] + ": " + fault;
      if (static_cast<long long>(bytes.size()) < reportedSizes[b])
        failure = files[b] + ": received less than GET_FILE_SIZE answered";
    }
    const std::string localFault =
        wholeRecordingFault(readWhole(dir.path() + "/Solo.ts"), kChannel);
    if (!localFault.empty()) failure = "the local file: " + localFault;

    state.SetIterationTime(wall);
    const double uploadPerBox = uploadCpu * 1e3 / wall / 2;
    const double localPerSecond = localCpu * 1e3 / wall;
    const double ratio = uploadPerBox / localPerSecond;
    state.counters["upload_cpu_ms_per_s_per_box"] = uploadPerBox;
    state.counters["local_cpu_ms_per_s"] = localPerSecond;
    state.counters["ratio"] = ratio;
    state.counters["upload_peak_rss_MiB"] = static_cast<double>(uploadPeakKiB) / 1024;
    state.counters["local_peak_rss_MiB"] = static_cast<double>(localPeakKiB) / 1024;
    state.counters["received_MB_per_file"] = receivedBytes / 2 / 1e6;
    state.counters["upload_Mbit_per_s_per_box"] = receivedBytes / 2 * 8 / 1e6 / (stopped - started);
    state.counters["lost_packets"] = static_cast<double>(losses.packets);
    state.counters["lost_episodes"] = static_cast<double>(losses.episodes);
    state.counters["stop_reply_ms"] = slowestStopMs;
    std::printf(
        "\nTwo boxes uploading: %.2f ms CPU per second of stream per box; one box into a local "
        "file: %.2f ms; ratio %.2f (goal at most %.1f: %s). Peak resident memory %.1f MiB "
        "(local %.1f MiB). %.1f MB received per file, %ld packets lost in %ld episodes.\n",
        uploadPerBox, localPerSecond, ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met",
        static_cast<double>(uploadPeakKiB) / 1024, static_cast<double>(localPeakKiB) / 1024,
        receivedBytes / 2 / 1e6, losses.packets, losses.episodes);
    if (losses.episodes > 0 && failure.empty())
      failure = "the daemon says packets were lost from an upload";
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(BM_TwoBoxesUploading)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

struct Sample {
  double sent;
  double ms;
  bool ok;
};

// Calls `ask` every kPollSeconds on a thread of its own until stop(); `ask` says whether the
// reply was right.
class Poller {
 public:
  template <class Ask>
  explicit Poller(Ask ask)
      : thread_([this, ask] {
          double next = now();
          while (!stop_.load()) {
            const double sent = now();
            const bool ok = ask();
            samples_.push_back({sent, (now() - sent) * 1e3, ok});
            next += kPollSeconds;
            const double wait = next - now();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
          }
        }) {}
  ~Poller() { stop(); }
  const std::vector<Sample>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

struct Latencies {
  std::vector<double> ms;
  int failures = 0;
};
Latencies sentBetween(const std::vector<Sample>& samples, double from, double to) {
  Latencies result;
  for (const Sample& sample : samples) {
    if (sample.sent < from || sample.sent > to) continue;
    result.ms.push_back(sample.ms);
    result.failures += !sample.ok;
  }
  return result;
}

void reportLatencies(benchmark::State& state, const std::string& name, Latencies latencies,
                     double* p99) {
  state.counters[name + "s"] = static_cast<double>(latencies.ms.size());
  state.counters[name + "_p50_ms"] = server_bench::percentile(latencies.ms, 0.50);
  *p99 = server_bench::percentile(latencies.ms, 0.99);
  state.counters[name + "_p99_ms"] = *p99;
  state.counters[name + "_max_ms"] =
      latencies.ms.empty() ? 0 : *std::max_element(latencies.ms.begin(), latencies.ms.end());
}

void BM_NoopWhileOtherBoxTunes(benchmark::State& state) {
  for (auto _ : state) {
    testing_support::UploadServerStandIn media;
    ScratchDir dir;
    const int port = server_bench::freePort();
    DaemonProcess daemon(twoBoxOptions(port, media.port(), kTuneDelayMs, dir.path()),
                         dir.path() + "/daemon.log");
    if (!server_bench::waitForPort(port)) {
      state.SkipWithError("the daemon does not listen");
      break;
    }
    const std::string uploaded = "/srv/tv/Box B upload.ts";
    media.grant(uploaded, 202);
    CommandConnection boxB(port);
    std::string failure;
    if (boxB.command("VERSION") != "3.0") failure = "VERSION did not answer 3.0";
    if (failure.empty() &&
        boxB.command("START Box B Digital TV Tuner|202|5|0|" + uploaded + "|Great") != "OK")
      failure = "Box B's START failed";
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }

    CommandConnection boxA(port);
    long long lastSize = -1;
    int sizeShrank = 0;
    // Version 3 keeps a connection open after its reply, so a fresh one is read up to its
    // reply's line end and then given up with QUIT, as a peer that asks once does.
    Poller noops([port] {
      CommandConnection fresh(port);
      const bool ok = fresh.command("NOOP", kNoopPatienceSeconds) == "OK";
      fresh.quit();
      return ok;
    });
    Poller sizes([&] {
      const std::string reply = boxB.command("GET_FILE_SIZE " + uploaded);
      if (reply.empty() || reply.find_first_not_of("0123456789") != std::string::npos) return false;
      const long long size = std::atoll(reply.c_str());
      sizeShrank += size < lastSize;
      const bool grew = size >= lastSize;
      lastSize = size;
      return grew;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double startSent = now();
    const std::string startReply =
        boxA.command("START Box A Digital TV Tuner|7|0|/srv/tv/Box A.ts|Great", 30);
    const double startAnswered = now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Latencies noopLatencies = sentBetween(noops.stop(), startSent, startAnswered);
    const std::vector<Sample>& sizeSamples = sizes.stop();
    const Latencies sizeLatencies = sentBetween(sizeSamples, startSent, startAnswered);
    const long long sizeWhenAnswered = lastSize;

    if (startReply != "OK") failure = "Box A's START answered '" + startReply + "'";
    if (boxA.command("STOP Box A Digital TV Tuner") != "OK") failure = "Box A's STOP failed";
    if (boxB.command("STOP Box B Digital TV Tuner") != "OK") failure = "Box B's STOP failed";
    if (!media.waitFor([&] { return countEvents(media, "CLOSE") >= 1; },
                       std::chrono::milliseconds(10000)))
      failure = "Box B's upload was not closed within 10 s of its STOP";
    boxA.quit();
    boxB.quit();
    if (daemon.stop() != 0) failure = "the daemon did not exit with status 0";
    const std::string fault = wholeRecordingFault(media.file(uploaded), kChannel);
    if (!fault.empty()) failure = "Box B's upload: " + fault;
    const std::string faultA = wholeRecordingFault(readWhole(dir.path() + "/Box A.ts"), 7);
    if (!faultA.empty()) failure = "Box A's file: " + faultA;
    const LossReport losses = lossesIn(daemon.log());
    if (losses.episodes > 0) failure = "the daemon says packets were lost from Box B's upload";

    const double startSeconds = startAnswered - startSent;
    double noopP99 = 0, sizeP99 = 0;
    reportLatencies(state, "noop", noopLatencies, &noopP99);
    reportLatencies(state, "size", sizeLatencies, &sizeP99);
    const int failures = noopLatencies.failures + sizeLatencies.failures;
    state.counters["start_reply_s"] = startSeconds;
    state.counters["failures"] = failures;
    state.counters["box_b_MB_when_answered"] = static_cast<double>(sizeWhenAnswered) / 1e6;
    const bool delayed =
        startSeconds >= kTuneDelayMs / 1e3 && startSeconds < kTuneDelayMs / 1e3 + 1;
    const bool met = noopP99 < kGoalP99Ms && sizeP99 < kGoalP99Ms && failures == 0 &&
                     !noopLatencies.ms.empty() && !sizeLatencies.ms.empty() && delayed;
    std::printf(
        "\nWhile Box A waited out its %d ms channel change (START answered after %.3f s): "
        "%zu NOOPs, p99 %.3f ms; %zu of Box B's GET_FILE_SIZE, p99 %.3f ms; failures %d. "
        "Goal p99 < %.0f ms and the START answered after about 10 s: %s\n",
        kTuneDelayMs, startSeconds, noopLatencies.ms.size(), noopP99, sizeLatencies.ms.size(),
        sizeP99, failures, kGoalP99Ms, met ? "met" : "NOT met");
    if (sizeShrank > 0 && failure.empty()) failure = "Box B's GET_FILE_SIZE went backwards";
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(BM_NoopWhileOtherBoxTunes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  gSeconds = bench::takeNumber(argc, argv, "--seconds=", gSeconds);
  return bench::runBenchmarks(argc, argv);
}
