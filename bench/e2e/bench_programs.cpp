// The programs a program benchmark drives, and how they are started.
#include "bench_programs.hpp"

#include "program_fixtures.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace vantrel::bench {
namespace {

using e2e::Millis;

// Bounds the wait for the server's port line and for the client's listening port. Running out of
// it ends in a runtime_error from the Server constructor or StartClient.
constexpr Millis kStartLimit{10000};
constexpr Millis kStopLimit{5000};
// perf attaches to the running client asynchronously; the phase starts after this.
constexpr Millis kPerfAttach{300};
// The system calls counted one by one: those of socket work and of the event loop.
constexpr const char* kCountedCalls[] = {
    "accept",   "accept4",  "recvfrom", "sendto",     "recvmsg",    "sendmsg", "read",
    "write",    "readv",    "writev",   "epoll_wait", "epoll_ctl",  "shutdown", "close",
    "setsockopt", "getsockopt", "ioctl", "fcntl",     "futex",      "timerfd_settime", "getpid"};

// An unset variable and one set to nothing both come back as "", so callers need only test for
// empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The path of `name` in $PATH, or empty.
std::string FindInPath(std::string_view name) {
  std::string path = Env("PATH");
  std::size_t start = 0;
  // The <= lets the last entry through. For "/bin:/usr/bin" (13 characters) end is 4, then start
  // is 5 and find returns npos, which min clamps to 13; start becomes 14 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + std::string(name);
    // An empty entry (end == start) is skipped, so the current directory is not searched for it as
    // a shell would.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Status 2 sets a wrong setup apart from the status 1 that RunMain returns for an exception.
[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

// argv for `program args...`, under taskset when `cpus` is not empty.
std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  static const std::string taskset = FindInPath("taskset");
  if (taskset.empty()) UsageError("CPU pinning asked for, but taskset is not in PATH");
  // Goes in front, so {"srv", "--listen"} with cpus "11" becomes {taskset, "-c", "11", "srv",
  // "--listen"}. taskset replaces itself with the program by exec, so the child's pid and the
  // signals sent to it are still the program's own.
  argv.insert(argv.begin(), {taskset, "-c", cpus});
  return argv;
}

}  // namespace

Programs Programs::FromCommandLine(int& argc, char** argv) {
  // The values are positional and must follow the order of the fields in Programs. Settings are
  // applied in rising priority: these defaults, then the environment, then the command line.
  Programs p{e2e::VantrelProgram(), e2e::LoopbackProgram(), Env("VANTREL_BENCH_CLIENT_CPUS"),
             Env("VANTREL_BENCH_SERVER_CPUS"), 1, Env("VANTREL_BENCH_SERVER_THREADS"), {}};
  if (auto v = Env("VANTREL_BENCH_VANTREL"); !v.empty()) p.vantrel = v;
  if (auto v = Env("VANTREL_BENCH_LOOPBACK"); !v.empty()) p.loopback = v;
  if (auto v = Env("VANTREL_BENCH_TUNNELS"); !v.empty()) p.tunnels = std::stoi(v);
  // Slot 0 keeps the program name. kept never passes i, so moving arguments down in place cannot
  // overwrite one not yet read: "prog --tunnels 4 512 3" becomes "prog 512 3" with argc 3.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tunnels") {
      if (i + 1 >= argc) UsageError("--tunnels needs a number");
      p.tunnels = std::stoi(argv[++i]);
    } else if (arg == "--vantrel" || arg == "--loopback") {
      if (i + 1 >= argc) UsageError(std::string(arg) + " needs a path");
      (arg == "--vantrel" ? p.vantrel : p.loopback) = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Checked after every override, so only the paths really chosen matter. access() does not search
  // $PATH: a bare name means a file in the current directory.
  for (const auto* path : {&p.vantrel, &p.loopback}) {
    if (::access(path->c_str(), X_OK) != 0) {
      UsageError("not an executable program: " + *path + ": " + std::strerror(errno));
    }
  }
  return p;
}

std::string Programs::Describe() const {
  const auto on = [](const std::string& cpus) {
    return cpus.empty() ? std::string() : " (CPUs " + cpus + ")";
  };
  return "client " + vantrel + on(client_cpus) + " with " + std::to_string(tunnels) +
         " tunnel(s); server " + loopback + on(server_cpus) +
         (server_threads.empty() ? "" : " on " + server_threads + " thread(s)");
}

Server::Server(const Programs& programs) {
  // Port 0 lets the kernel pick a free port, which is then read back from the server's standard
  // error.
  std::vector<std::string> argv{programs.loopback, "--listen", "127.0.0.1:0"};
  if (!programs.server_threads.empty()) argv.insert(argv.end(), {"--threads", programs.server_threads});
  argv.insert(argv.end(), programs.server_args.begin(), programs.server_args.end());
  proc_ = e2e::ChildProcess::Start(Pinned(programs.server_cpus, std::move(argv)));
  static const std::regex kPort(R"( port=(\d+))");
  const bool up = proc_->WaitForOutput(
      e2e::ChildProcess::Stream::kErr,
      [&](std::string_view text) { return std::regex_search(std::string(text), kPort); },
      kStartLimit);
  // A named copy, because match holds iterators into it and is still read for the port below.
  const std::string err = proc_->Err();
  std::smatch match;
  if (!up || !std::regex_search(err, match, kPort)) {
    // Throwing here means ~Server does not run; proc_, already constructed, is what cleans up the
    // process.
    throw std::runtime_error("the loopback server did not start: " + err);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

Server::~Server() {
  proc_->Signal(SIGTERM);
  proc_->WaitExit(kStopLimit);
}

std::string Server::Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

namespace {

// Shared by LaunchClient, which returns at once so that a caller can time the start-up itself, and
// StartClient, which waits for the port.
std::unique_ptr<e2e::ChildProcess> LaunchClientOf(const Programs& programs, const std::string& url) {
  std::vector<std::string> argv{programs.vantrel, "client", "--addr", "127.0.0.1:0", "--remote",
                                url};
  if (programs.tunnels != 1) argv.insert(argv.end(), {"-tunnels", std::to_string(programs.tunnels)});
  return e2e::ChildProcess::Start(Pinned(programs.client_cpus, std::move(argv)));
}

}  // namespace

std::unique_ptr<e2e::ChildProcess> LaunchClient(const Programs& programs, const Server& server) {
  return LaunchClientOf(programs, server.Url());
}

Client StartClient(const Programs& programs, const Server& server) {
  return StartClient(programs, server.Url());
}

Client StartClient(const Programs& programs, const std::string& url) {
  Client client{LaunchClientOf(programs, url), 0};
  const auto ports = e2e::WaitListening(*client.proc, kStartLimit);
  // Exactly one listening port is expected; with none, or several, there is no single port to hand
  // to the benchmark.
  if (ports.size() != 1) {
    throw std::runtime_error("the client did not come up: " + client.proc->Err());
  }
  client.port = ports[0];
  return client;
}

void Client::Stop() {
  if (!proc) return;
  proc->Signal(SIGINT);
  proc->WaitExit(kStopLimit);
  // Read after the wait, so that lines logged during shutdown are included. Append mode keeps the
  // logs of earlier clients in the same file.
  if (const std::string path = Env("VANTREL_BENCH_CLIENT_LOG"); !path.empty()) {
    std::ofstream(path, std::ios::app) << proc->Err();
  }
}

PerfRecording::PerfRecording(pid_t pid, std::string_view phase) {
  const std::string prefix = Env("VANTREL_BENCH_PERF");
  // record_ stays null here, which is how Stop() knows that nothing was recorded.
  if (prefix.empty()) return;
  const std::string perf = FindInPath("perf");
  if (perf.empty()) UsageError("VANTREL_BENCH_PERF is set, but perf is not in PATH");
  // Prefix "/tmp/run" and phase "download" give "/tmp/run-download.data"; rounds that use the same
  // phase name share that file name.
  const std::string file = prefix + "-" + std::string(phase) + ".data";
  const std::string target = std::to_string(pid);
  record_ = e2e::ChildProcess::Start({perf, "record", "-g", "-o", file, "-p", target});
  stat_ = e2e::ChildProcess::Start({perf, "stat", "-x", ",", "-e", "raw_syscalls:sys_enter",
                                    "-p", target});
  // Apart from the total: a kernel without one of these tracepoints fails this count alone.
  std::string events;
  for (const char* call : kCountedCalls) {
    // Builds one comma-separated list for -e:
    // "syscalls:sys_enter_accept,syscalls:sys_enter_accept4,...".
    events += std::string(events.empty() ? "" : ",") + "syscalls:sys_enter_" + call;
  }
  kinds_ = e2e::ChildProcess::Start({perf, "stat", "-x", ",", "-e", events, "-p", target});
  std::this_thread::sleep_for(kPerfAttach);
}

std::optional<double> PerfRecording::Stop() {
  // Makes a second call harmless: the destructor calls Stop() again after an explicit one, and
  // by_kind_ is left as it was.
  if (!record_) return std::nullopt;
  std::optional<double> calls;
  // Ended one after another, so the two counters run on while the recording is written out. Call
  // Stop() once the phase's load is over, or later calls are counted too.
  for (auto* perf : {&record_, &stat_, &kinds_}) {
    (*perf)->Signal(SIGINT);
    // perf ends itself with the signal once it has written everything out.
    if (const auto status = (*perf)->WaitExit(Millis(60000)); status != 128 + SIGINT) {
      // Only reported: parsing goes on, and the benchmark's own figures do not depend on perf.
      std::fprintf(stderr, "perf failed:\n%s\n", (*perf)->Err().c_str());
    }
  }
  // perf stat -x , prints "<count>,,raw_syscalls:sys_enter,..." on standard error.
  static const std::regex kCount(R"((\d+),[^,\n]*,raw_syscalls:sys_enter)");
  const std::string err = stat_->Err();
  // perf prints "<not counted>" in place of digits when it has no figure; that does not match, so
  // calls stays empty, which differs from a count of 0.
  if (std::smatch m; std::regex_search(err, m, kCount)) calls = std::stod(m[1].str());
  static const std::regex kKind(R"((\d+),[^,\n]*,syscalls:sys_enter_(\w+))");
  const std::string kinds = kinds_->Err();
  for (std::sregex_iterator it(kinds.begin(), kinds.end(), kKind), end; it != end; ++it) {
    const double count = std::stod((*it)[1].str());
    // "812,,syscalls:sys_enter_futex" becomes {"futex", 812}; calls that never happened are left
    // out.
    if (count > 0) by_kind_.emplace_back((*it)[2].str(), count);
  }
  std::sort(by_kind_.begin(), by_kind_.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  // Released only now, since the output of stat_ and kinds_ had to be read first.
  record_.reset();
  stat_.reset();
  kinds_.reset();
  return calls;
}

}  // namespace vantrel::bench
