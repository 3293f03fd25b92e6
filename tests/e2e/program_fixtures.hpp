// The programs under test, started as child processes: the `vantrel` program
// and the loopback tunnel server program, plus the small blocking socket
// helpers the tests and benchmarks drive them with (a SOCKS5 dialler among
// them). Every wait is bounded; every address is on 127.0.0.1.
#pragma once

#include "child_process.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::e2e {

// Paths of the programs built with the project.
std::string VantrelProgram();
std::string LoopbackProgram();

// The client's log text once its SOCKS5 listener is bound.
inline constexpr std::string_view kListeningText =
    "listening on local address for incoming proxy requests.";

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The loopback tunnel server program on 127.0.0.1 with an ephemeral port.
class LoopbackProcess {
 public:
  // Starts it with `args` (after --listen); with `log_events`, it records every
  // handshake, message and tunnel end (--log-messages). Throws when it does not
  // come up within 10 s.
  explicit LoopbackProcess(std::vector<std::string> args = {}, bool log_events = true);
  ~LoopbackProcess();

  std::uint16_t Port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>"
  std::string Url(std::string_view scheme = "ws", std::string_view path = "") const;
  ChildProcess& Process() { return *proc_; }

  // The recorded events so far, one JSON object per line of the log.
  std::vector<boost::json::object> Events() const;
  // The "est" messages among the recorded events from the `from`th event on, in order.
  struct Establish {
    std::int64_t proxy_type = 0;
    std::string addr;
  };
  std::vector<Establish> Established(std::size_t from = 0) const;
  // Waits until an event with "event" == `kind` is recorded; the first such one.
  std::optional<boost::json::object> WaitForEvent(std::string_view kind, Millis limit) const;

 private:
  TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

// Starts `vantrel client` with `flags` (argv[0] is the program's path).
std::unique_ptr<ChildProcess> StartClient(std::vector<std::string> flags,
                                          std::vector<std::string> extra_env = {});
std::unique_ptr<ChildProcess> StartClientOnTerminal(std::vector<std::string> flags,
                                                    ChildProcess::TerminalSize size);

// Waits for the client's listening log line on `stream`, then reads the ports
// it listens on; empty when it did not come up within `limit`.
std::vector<std::uint16_t> WaitListening(ChildProcess& client, Millis limit,
                                         ChildProcess::Stream stream = ChildProcess::Stream::kErr);

// Which of the client's listening ports speaks SOCKS5 (it answers a greeting with 05 00); 0 when
// none does.
std::uint16_t Socks5PortOf(const std::vector<std::uint16_t>& ports);

// A connected TCP socket (or none); closes on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Close();
  // Sends FIN (half close).
  void ShutdownWrite();

  bool WriteAll(std::span<const std::uint8_t> bytes);
  bool WriteAll(std::string_view text);
  // Reads exactly `n` bytes (false on end of file, error or timeout).
  bool ReadExactly(std::span<std::uint8_t> out);
  // Reads until end of file; false on error or timeout.
  bool ReadToEnd(std::string& out);

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:`port`; reads and writes then give up after `io_limit`.
Socket ConnectLoopback(std::uint16_t port, Millis io_limit);

// Goes through the SOCKS5 proxy on 127.0.0.1:`proxy_port` to 127.0.0.1:`target_port`
// (no authentication, CONNECT with an IPv4 address) and reads the 10-byte reply.
// On failure the socket is invalid and `error` says why.
struct Socks5Result {
  Socket socket;
  std::string error;
  std::vector<std::uint8_t> reply;
};
Socks5Result Socks5Connect(std::uint16_t proxy_port, std::uint16_t target_port, Millis io_limit);

// The request and the reply bytes of that exchange, for tests that split it.
std::vector<std::uint8_t> Socks5Greeting();
std::vector<std::uint8_t> Socks5ConnectRequest(std::uint16_t target_port);

}  // namespace vantrel::e2e
