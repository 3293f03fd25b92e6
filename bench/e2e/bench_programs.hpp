// The two programs a program benchmark drives: the `vantrel` client program and
// the loopback tunnel server program, chosen per invocation.
//
// By default they are the programs built with the benchmark. `--vantrel PATH`
// and `--loopback PATH` on the command line (or the environment variables
// VANTREL_BENCH_VANTREL and VANTREL_BENCH_LOOPBACK) name the programs of
// another build instead, so that one benchmark binary measures two builds
// alternately in the same run (see bench/compare.sh). The benchmarks only start
// the programs and talk to them over loopback sockets; nothing of the product
// is linked in.
//
// Further settings, all from the environment, all optional:
//   VANTREL_BENCH_CLIENT_CPUS, VANTREL_BENCH_SERVER_CPUS
//       CPU lists in taskset(1) syntax ("11", "11,12"): the client and the
//       server then run on those cores only, so figures repeat from run to run.
//   VANTREL_BENCH_TUNNELS=N (or --tunnels N)
//       starts the client with `-tunnels N` (not passed when 1, so builds
//       without the flag can be measured too).
//   VANTREL_BENCH_SERVER_THREADS=N
//       starts the loopback server with `--threads N` (not passed when unset).
//   VANTREL_BENCH_PERF=PREFIX
//       records the client with `perf record -g` during each measured phase,
//       into PREFIX-<phase>.data, and counts its system calls meanwhile
//       (`perf stat`), for figures per connection or per byte.
#pragma once

#include "child_process.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::bench {

struct Programs {
  std::string vantrel;
  std::string loopback;
  std::string client_cpus;  // empty: not pinned
  std::string server_cpus;
  int tunnels = 1;
  std::string server_threads;  // empty: the server's default
  std::vector<std::string> server_args;  // more arguments for the loopback server

  // Takes `--vantrel PATH`, `--loopback PATH` and `--tunnels N` out of argv, leaving the
  // positional arguments in order (argc shrinks). Exits with status 2 and a
  // message when a value is missing or a program is not executable.
  static Programs FromCommandLine(int& argc, char** argv);
  // One line naming the programs, for the benchmark's report.
  std::string Describe() const;
};

// The loopback tunnel server program on 127.0.0.1 with an ephemeral port,
// without its message log. Throws when it does not come up within 10 s.
class Server {
 public:
  explicit Server(const Programs& programs);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // ws://127.0.0.1:<port>
  pid_t Pid() const { return proc_->Pid(); }

 private:
  std::unique_ptr<e2e::ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

// `vantrel client --addr 127.0.0.1:0 --remote <server>`, and its SOCKS5 port
// once it listens.
struct Client {
  std::unique_ptr<e2e::ChildProcess> proc;
  std::uint16_t port = 0;

  // Ends it with SIGINT (bounded; the ChildProcess kills it if it stays), and
  // appends its log to the file VANTREL_BENCH_CLIENT_LOG names, if set.
  void Stop();
};
std::unique_ptr<e2e::ChildProcess> LaunchClient(const Programs& programs, const Server& server);
// Launches it and waits for its listening line; throws when it does not come up within 10 s.
Client StartClient(const Programs& programs, const Server& server);
// The same against another tunnel server at `url` (a benchmark's own scripted one).
Client StartClient(const Programs& programs, const std::string& url);

// `perf record -g -p PID` and `perf stat` of its system calls from
// construction to Stop() when VANTREL_BENCH_PERF is set; nothing otherwise.
class PerfRecording {
 public:
  PerfRecording(pid_t pid, std::string_view phase);
  ~PerfRecording() { Stop(); }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

  // Ends the recording; the number of system calls the process made
  // meanwhile, or nothing when not recording (or perf could not count).
  std::optional<double> Stop();
  // After Stop: the counts of the socket and event-loop calls among them
  // (accept, recvfrom, epoll_ctl, ...), largest first; empty when not counted.
  const std::vector<std::pair<std::string, double>>& ByKind() const { return by_kind_; }

 private:
  std::unique_ptr<e2e::ChildProcess> record_;
  std::unique_ptr<e2e::ChildProcess> stat_;
  std::unique_ptr<e2e::ChildProcess> kinds_;
  std::vector<std::pair<std::string, double>> by_kind_;
};

}  // namespace vantrel::bench
