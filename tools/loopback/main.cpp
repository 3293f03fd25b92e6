// vantrel-loopback-server: a local tunnel server for the demo and benchmarks.
//
//   vantrel-loopback-server [--listen 127.0.0.1:1088] [--key K] [--tls-cert F --tls-key F]
//                           [--version-answer JSON] [--no-version] [--http-abort]
//                           [--log-messages FILE] [--ready-fd N] [--threads N]
//                           [--message-bytes N]
//
// --threads N serves the WebSockets on N threads, taken in turn (default: one
// per core), so a client with several tunnels is not measured against one core.
// --log-messages appends every handshake, received message and tunnel end to
// FILE as JSON lines (see LoopbackOptions::log_path). SIGUSR1 closes every
// open tunnel with a normal close frame and keeps serving; SIGINT or SIGTERM
// stop the server. An interrupt ignored at the start stays ignored: a script's
// background server must outlive the Ctrl-C that makes its client drain.
//
// --message-bytes N gathers up to N payload bytes of a target into each "data"
// message (default 32768): the long messages of benchmarks.
// --ready-fd writes the listening port and a line feed to descriptor N once
// connections are accepted, then closes it: what a script starting the server
// waits for.
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int Usage() {
  std::fputs(
      "usage: vantrel-loopback-server [--listen host:port] [--key K] [--tls-cert FILE --tls-key FILE]\n"
      "                               [--version-answer JSON] [--no-version] [--http-abort]\n"
      "                               [--log-messages FILE] [--ready-fd N] [--threads N]\n"
      "                               [--message-bytes N]\n",
      stderr);
  return 2;
}

// Closes the open tunnels on every signal of `signals` until it is cancelled.
boost::asio::awaitable<void> CloseTunnelsOnSignal(
    std::shared_ptr<boost::asio::signal_set> signals,
    vantrel::tools::loopback::LoopbackServer& server) {
  while (true) {
    auto [ec, signo] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    server.CloseTunnels();
  }
}

// Whether this process started with SIGINT ignored (a background job of a shell script).
bool InterruptIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  tools::loopback::LoopbackOptions opt;
  opt.record = false;
  int ready_fd = -1;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string file;
    if (arg == "--listen") {
      if (!value(opt.listen)) return Usage();
    } else if (arg == "--threads") {
      std::string n;
      if (!value(n)) return Usage();
      const auto [at, ec] = std::from_chars(n.data(), n.data() + n.size(), threads);
      if (ec != std::errc() || at != n.data() + n.size() || threads < 1 || threads > 256) {
        return Usage();
      }
    } else if (arg == "--message-bytes") {
      std::string n;
      if (!value(n)) return Usage();
      const auto [at, ec] = std::from_chars(n.data(), n.data() + n.size(), opt.message_bytes);
      if (ec != std::errc() || at != n.data() + n.size() || opt.message_bytes < 1) return Usage();
    } else if (arg == "--key") {
      if (!value(opt.key)) return Usage();
    } else if (arg == "--tls-cert") {
      if (!value(file) || !ReadFile(file, opt.tls_cert_pem)) return Usage();
    } else if (arg == "--tls-key") {
      if (!value(file) || !ReadFile(file, opt.tls_key_pem)) return Usage();
    } else if (arg == "--version-answer") {
      std::string v;
      if (!value(v)) return Usage();
      opt.version_answer = v + "\n";
    } else if (arg == "--no-version") {
      opt.version_answer.reset();
    } else if (arg == "--http-abort") {
      opt.http_abort = true;
    } else if (arg == "--log-messages") {
      if (!value(opt.log_path)) return Usage();
    } else if (arg == "--ready-fd") {
      std::string v;
      if (!value(v)) return Usage();
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ready_fd);
      if (ec != std::errc() || end != v.data() + v.size() || ready_fd < 0) return Usage();
    } else {
      return Usage();
    }
  }
  // The accepting loop serves sessions too; the others only sessions. It is
  // declared last, so it ends first: it accepts onto the others.
  std::vector<std::unique_ptr<EventLoop>> pool;
  EventLoop loop;
  opt.session_loops.push_back(loop.executor());
  for (unsigned i = 1; i < threads; ++i) {
    pool.push_back(std::make_unique<EventLoop>());
    opt.session_loops.push_back(pool.back()->executor());
  }
  tools::loopback::LoopbackServer server(loop.executor(), opt);
  const auto listening = RunSync<Outcome<void>>(
      loop, [&]() -> boost::asio::awaitable<Outcome<void>> { co_return server.Listen(); });
  if (!listening) {
    log::Error("loopback server cannot listen", {log::F("error", listening.error().text)});
    return 1;
  }
  log::Info("loopback tunnel server listening", {log::F("address", opt.listen),
                                                 log::F("port", server.Port())});
  if (ready_fd >= 0) {
    const std::string line = std::to_string(server.Port()) + "\n";
    [[maybe_unused]] const auto written = ::write(ready_fd, line.data(), line.size());
    ::close(ready_fd);
  }
  RunSync<void>(loop, [&]() -> boost::asio::awaitable<void> {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM);
    if (!InterruptIgnored()) signals.add(SIGINT);
    auto ex = co_await boost::asio::this_coro::executor;
    Spawn(ex, server.Serve(), "loopback accept loop");
    auto close_signal = std::make_shared<boost::asio::signal_set>(ex, SIGUSR1);
    Spawn(ex, CloseTunnelsOnSignal(close_signal, server), "loopback close signal");
    co_await signals.async_wait(boost::asio::use_awaitable);
    boost::system::error_code ignored;
    close_signal->cancel(ignored);
    server.Stop();
  });
  return 0;
}
