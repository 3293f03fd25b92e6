// Program benchmark: connection churn through the running `vantrel client`,
// its start-up time and its idle resident memory.
//
//   e2e_churn_bench [--vantrel PATH] [--loopback PATH] [connections=20000] [workers=64]
//                   [startups=10]
//
// A local origin answers a 64-byte request with 64 bytes. Each of the workers
// repeatedly opens a connection (directly to the origin, or through the
// client's SOCKS5 port and the loopback tunnel server), sends the request,
// reads the answer and closes. Both runs happen in the same process run, on
// the same machine state. Every connection must succeed: a failure makes the
// benchmark exit with status 1.
#include "bench_programs.hpp"
#include "bench_util.hpp"
#include "program_fixtures.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace vantrel::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using e2e::Millis;

constexpr std::size_t kMessageSize = 64;
constexpr Millis kIoLimit{10000};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One event loop on a thread of its own, for the origins.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Reads a 64-byte request, writes a 64-byte answer, waits for the peer's end.
class Origin {
 public:
  explicit Origin(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    asio::co_spawn(ex, Accept(), asio::detached);
  }
  ~Origin() {
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Answer(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> Answer(tcp::socket socket) {
    std::array<char, kMessageSize> buf;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf), kTuple);
    if (ec) co_return;
    std::memset(buf.data(), 'a', buf.size());
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf), kTuple);
    if (wec) co_return;
    while (true) {
      auto [rec, k] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (rec) co_return;
    }
  }
  tcp::acceptor acceptor_;
};

// CPU seconds of this process (the workers and the origins).
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One request and answer on a connected socket; false on any failure.
bool Exchange(e2e::Socket& s) {
  std::array<std::uint8_t, kMessageSize> request;
  request.fill('q');
  std::array<std::uint8_t, kMessageSize> answer{};
  if (!s.WriteAll(request) || !s.ReadExactly(answer)) return false;
  return std::all_of(answer.begin(), answer.end(), [](std::uint8_t b) { return b == 'a'; });
}

struct ChurnResult {
  double seconds = 0;
  std::size_t done = 0;
  std::size_t failed = 0;
  std::vector<double> latencies_us;
  std::string first_error;
};

// `count` connections from `workers` threads; `proxy_port` 0 means direct.
ChurnResult Churn(std::uint16_t origin_port, std::uint16_t proxy_port, std::size_t count,
                  std::size_t workers) {
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<double>> lat(workers);
  std::vector<std::size_t> failures(workers, 0);
  std::vector<std::string> errors(workers);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      while (next.fetch_add(1) < count) {
        const auto t0 = Clock::now();
        bool ok;
        if (proxy_port != 0) {
          auto r = e2e::Socks5Connect(proxy_port, origin_port, kIoLimit);
          ok = r.socket.Valid() && Exchange(r.socket);
          if (!ok && errors[w].empty()) errors[w] = r.error.empty() ? "exchange failed" : r.error;
        } else {
          e2e::Socket s = e2e::ConnectLoopback(origin_port, kIoLimit);
          ok = s.Valid() && Exchange(s);
          if (!ok && errors[w].empty()) errors[w] = std::string("direct: ") + std::strerror(errno);
        }
        const auto t1 = Clock::now();
        if (ok) {
          lat[w].push_back(Micros(t1 - t0));
        } else {
          ++failures[w];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ChurnResult result;
  result.seconds = Seconds(Clock::now() - start);
  for (std::size_t w = 0; w < workers; ++w) {
    result.latencies_us.insert(result.latencies_us.end(), lat[w].begin(), lat[w].end());
    result.failed += failures[w];
    if (result.first_error.empty()) result.first_error = errors[w];
  }
  result.done = result.latencies_us.size();
  return result;
}

void Report(const char* name, ChurnResult& r) {
  const double p50 = Quantile(r.latencies_us, 0.50);
  const double p99 = Quantile(r.latencies_us, 0.99);
  std::printf("  %-8s %7zu ok %5zu failed  %9.0f conn/s   p50 %8.1f us   p99 %8.1f us\n", name,
              r.done, r.failed, static_cast<double>(r.done) / r.seconds, p50, p99);
  if (r.failed != 0) std::printf("           first failure: %s\n", r.first_error.c_str());
}

int Main(int argc, char** argv) {
  const Programs programs = Programs::FromCommandLine(argc, argv);
  const std::size_t connections = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::size_t workers = argc > 2 ? std::stoul(argv[2]) : 64;
  const int startups = argc > 3 ? std::stoi(argv[3]) : 10;
  RaiseFileLimit();

  Loop loop;
  Origin direct_origin(loop.Executor());
  // Each run has its own origin port: TIME_WAIT entries of one never meet the other's.
  Origin tunnel_origin(loop.Executor());
  Server server(programs);

  // Start-up: launch to the listening line, and the resident memory then.
  std::vector<double> startup_ms;
  std::vector<double> startup_rss;
  for (int i = 0; i < startups; ++i) {
    const auto t0 = Clock::now();
    auto client = LaunchClient(programs, server);
    // Timed at the line itself: finding the port afterwards reads the system's
    // whole TCP table, which the TIME_WAIT entries of earlier runs make slow.
    if (!client->WaitForText(e2e::ChildProcess::Stream::kErr, e2e::kListeningText, kIoLimit)) {
      std::fprintf(stderr, "the client did not come up:\n%s", client->Err().c_str());
      return 1;
    }
    startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    startup_rss.push_back(static_cast<double>(e2e::ResidentBytes(client->Pid()).value_or(0)));
    client->Signal(SIGINT);
    client->WaitExit(kIoLimit);
  }

  Client client = StartClient(programs, server);
  const pid_t pid = client.proc->Pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // idle: past start-up allocations
  const auto idle_rss = e2e::ResidentBytes(pid).value_or(0);

  // Warm-up of both paths (not counted), then the measured runs.
  Churn(direct_origin.Port(), 0, 500, workers);
  Churn(tunnel_origin.Port(), client.port, 500, workers);
  const double cpu_before = CpuSeconds(pid);
  const double server_cpu_before = CpuSeconds(server.Pid());
  const double driver_cpu_before = OwnCpuSeconds();
  PerfRecording perf(pid, "churn" + std::to_string(workers));
  ChurnResult tunnelled = Churn(tunnel_origin.Port(), client.port, connections, workers);
  const std::optional<double> syscalls = perf.Stop();
  const double client_cpu = CpuSeconds(pid) - cpu_before;
  const double server_cpu = CpuSeconds(server.Pid()) - server_cpu_before;
  const double driver_cpu = OwnCpuSeconds() - driver_cpu_before;
  ChurnResult direct = Churn(direct_origin.Port(), 0, connections, workers);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after_rss = e2e::ResidentBytes(pid).value_or(0);

  std::printf(
      "connection churn: %zu connections, %zu workers (connect, 64 B request, 64 B answer, "
      "close); %s\n",
      connections, workers, programs.Describe().c_str());
  Report("direct", direct);
  Report("socks5", tunnelled);
  const double cpu_us = client_cpu * 1e6 / static_cast<double>(connections);
  std::printf(
      "  client CPU during the socks5 run: %.2f s (%.1f us per connection); loopback server "
      "%.2f s\n",
      client_cpu, cpu_us, server_cpu);
  // Which of the three is the limit: a program near 100% of its cores is.
  std::printf(
      "  busy during the socks5 run (CPU s per s): client %.2f, loopback server %.2f, "
      "benchmark (connections and origin) %.2f\n",
      client_cpu / tunnelled.seconds, server_cpu / tunnelled.seconds,
      driver_cpu / tunnelled.seconds);
  if (!perf.ByKind().empty()) {
    std::printf("  client system calls per connection:");
    for (const auto& [call, count] : perf.ByKind()) {
      std::printf(" %s %.2f", call.c_str(), count / static_cast<double>(connections));
    }
    std::printf("\n");
  }
  std::printf(
      "start-up (%d launches): launch to listening line  median %.1f ms  min %.1f ms  max "
      "%.1f ms\n",
      startups, Quantile(startup_ms, 0.5), Quantile(startup_ms, 0.0), Quantile(startup_ms, 1.0));
  std::printf(
      "resident memory: at the listening line median %.2f MiB; idle 1 s later %.2f MiB; "
      "idle after the churn %.2f MiB\n",
      MiB(Quantile(startup_rss, 0.5)), MiB(static_cast<double>(idle_rss)),
      MiB(static_cast<double>(after_rss)));

  const std::string key = "churn" + std::to_string(workers);
  Result(key + ".conn_per_s", static_cast<double>(tunnelled.done) / tunnelled.seconds);
  Result(key + ".cpu_us_per_conn", cpu_us);
  Result(key + ".p50_ms", Quantile(tunnelled.latencies_us, 0.50) / 1000.0);
  Result(key + ".p99_ms", Quantile(tunnelled.latencies_us, 0.99) / 1000.0);
  Result(key + ".failed", static_cast<double>(tunnelled.failed));
  if (syscalls) Result(key + ".syscalls_per_conn", *syscalls / static_cast<double>(connections));
  Result(key + ".direct_conn_per_s", static_cast<double>(direct.done) / direct.seconds);
  Result("idle.rss_mib", MiB(static_cast<double>(idle_rss)));
  Result("idle.rss_after_churn_mib", MiB(static_cast<double>(after_rss)));
  if (startups > 0) Result("startup.ms", Quantile(startup_ms, 0.5));

  const bool running = client.proc->Running();
  const bool all_ok = direct.failed + tunnelled.failed == 0 && running;
  if (!all_ok) {
    const std::string log = client.proc->Err();
    std::fprintf(stderr, "client %s; the end of its log:\n%s\n",
                 running ? "still running" : "ENDED",
                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  client.Stop();
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  return vantrel::bench::RunMain(vantrel::bench::Main, argc, argv);
}
