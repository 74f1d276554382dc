// The event loop and TCP under load, beside a minimal reference server (one thread, poll:
// accept, read a line, write OK CR LF, close) in the same run.
//
// Both servers do the same: accept, read one line, reply OK, close. The loop's server is built
// from loop::TcpListener and loop::TcpConnection on a loop::EventLoop in a thread of its own.
//
// Load: C concurrent clients (1 and 64), each connecting, sending one line, reading the reply
// and closing, for T seconds. Goal: the loop's commands per second at least those of the
// reference.
//
// Idle connections: the CPU the serving thread spends per command (8 clients) with 5,000 idle
// connections held open, against the cost with none. Goal for the loop: at most 1.5 times (epoll
// wakes only for ready descriptors; poll(2) walks every idle one on each wake-up, and the
// reference's figure shows that cost for comparison).
//
//   bench/loop_bench [--seconds=T]  (default 3: per server and case, in 3 rounds)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "bench/bench_main.h"
#include "bench/server_bench_support.h"
#include "platform/loop/tcp.h"

namespace {

using server_bench::LoadResult;

double loadSeconds = 3;  // per server and case, split over kRounds
constexpr int kRounds = 3;
constexpr int kIdleConnections = 5000;

// Accepts, reads one line, writes OK CR LF and closes, on a loop in its own thread.
class LoopServer {
 public:
  LoopServer() {
    auto opened = loop::TcpListener::open(
        loop_, "127.0.0.1", 0, [this](auto connection) { accept(std::move(connection)); });
    if (!opened.ok()) {
      std::fprintf(stderr, "loop server: %s\n", opened.message().c_str());
      std::exit(1);
    }
    listener_ = std::move(opened.value());
    port_ = listener_->port();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "loop-server");  // for profiles
      loop_.run();
    });
  }
  ~LoopServer() {
    loop_.post([this] {
      peers_.clear();
      listener_.reset();
      loop_.stop();
    });
    thread_.join();
  }
  int port() const { return port_; }
  double cpuNs() const {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
      return -1;
    return static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
  }

 private:
  struct Peer {
    std::unique_ptr<loop::TcpConnection> connection;
    std::string line;
  };

  void accept(std::unique_ptr<loop::TcpConnection> connection) {
    loop::TcpConnection* raw = connection.get();
    Peer& peer = peers_[raw];
    peer.connection = std::move(connection);
    raw->start([this, raw](std::span<const char> block) {
      Peer& peer = peers_[raw];
      peer.line.append(block.data(), block.size());
      if (!block.empty() && peer.line.find_first_of("\r\n") == std::string::npos) return;
      if (!block.empty()) static_cast<void>(raw->send("OK\r\n"));
      peers_.erase(raw);  // closes the connection inside its own callback
    });
  }

  loop::EventLoop loop_;
  std::unique_ptr<loop::TcpListener> listener_;
  std::map<loop::TcpConnection*, Peer> peers_;
  int port_ = 0;
  std::thread thread_;
};

const auto kOk = [](const std::string& reply) { return reply == "OK"; };

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Server>
LoadResult load(Server& server, int clients, double seconds) {
  return server_bench::runLoad(server.port(), clients, seconds, "NOOP", kOk);
}

// The servers take turns in short rounds, so that whatever else the machine does weighs on both
// alike; each figure is the median over the rounds.
void BM_Load(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  server_bench::ReferenceServer reference;
  LoopServer ours;
  std::vector<double> rates[2], p99s[2];
  long failures = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const LoadResult a = load(reference, clients, loadSeconds / kRounds);
      const LoadResult b = load(ours, clients, loadSeconds / kRounds);
      rates[0].push_back(a.commandsPerSecond);
      rates[1].push_back(b.commandsPerSecond);
      p99s[0].push_back(a.p99Ms);
      p99s[1].push_back(b.p99Ms);
      failures += a.failures + b.failures;
    }
  }
  state.counters["reference_per_s"] = median(rates[0]);
  state.counters["loop_per_s"] = median(rates[1]);
  state.counters["ratio"] = median(rates[1]) / median(rates[0]);
  state.counters["reference_p99_ms"] = median(p99s[0]);
  state.counters["loop_p99_ms"] = median(p99s[1]);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_Load)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// CPU of the serving thread per command, 8 clients, with `idle` connections held open.
template <class Server>
double cpuPerCommandUs(Server& server, int idle) {
  std::optional<server_bench::IdleConnections> crowd;
  if (idle > 0) crowd.emplace(server.port(), idle);
  // Let the server take the crowd in before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = server.cpuNs();
  const LoadResult r = load(server, 8, loadSeconds / kRounds);
  const double used = server.cpuNs() - before;
  return r.commands > 0 ? used / 1e3 / static_cast<double>(r.commands) : -1;
}

void BM_IdleConnections(benchmark::State& state) {
  server_bench::raiseDescriptorLimit(4 * kIdleConnections + 1000);
  server_bench::ReferenceServer reference;
  LoopServer ours;
  std::vector<double> costs[2][2];  // [server][with idle]
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int withIdle = 0; withIdle < 2; ++withIdle) {
        const int idle = withIdle ? kIdleConnections : 0;
        costs[0][withIdle].push_back(cpuPerCommandUs(reference, idle));
        costs[1][withIdle].push_back(cpuPerCommandUs(ours, idle));
      }
    }
  }
  state.counters["reference_us"] = median(costs[0][0]);
  state.counters["reference_idle_us"] = median(costs[0][1]);
  state.counters["loop_us"] = median(costs[1][0]);
  state.counters["loop_idle_us"] = median(costs[1][1]);
  state.counters["loop_idle_ratio"] = median(costs[1][1]) / median(costs[1][0]);
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  loadSeconds = bench::takeNumber(argc, argv, "--seconds=", loadSeconds);
  return bench::runBenchmarks(argc, argv);
}
