// A program started by a test or benchmark, watched by its PID: its output is
// collected in the background, and every wait on it is bounded.
//
// The child starts with standard input on /dev/null and standard output and
// standard error on pipes, or with all three on a new pseudo-terminal (then
// everything it writes is collected as its standard output). It gets no
// descriptor of the parent's beyond those three, default signal handling, and
// the parent's environment without proxy variables, so a developer's proxy
// settings never redirect loopback traffic. The destructor kills a child that
// is still running (SIGKILL, by its PID) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::e2e {

using Millis = std::chrono::milliseconds;

class ChildProcess {
 public:
  enum class Stream { kOut, kErr };

  struct TerminalSize {
    unsigned short rows = 24;
    unsigned short cols = 80;
  };

  // Starts argv[0] (a path) with `argv`; throws std::runtime_error when it cannot be run.
  // `extra_env` entries ("NAME=value") are added to the environment, replacing what the
  // parent's environment holds under the same names.
  static std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv,
                                             std::vector<std::string> extra_env = {});
  // The same, on a new pseudo-terminal of the given size.
  static std::unique_ptr<ChildProcess> StartOnTerminal(std::vector<std::string> argv,
                                                       TerminalSize size,
                                                       std::vector<std::string> extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends `signo` to the child (only while it has not been reaped).
  void Signal(int signo);

  // Waits until the collected text of `stream` satisfies `pred`; false when `limit`
  // passes or the stream ends first without satisfying it.
  bool WaitForOutput(Stream stream, const std::function<bool(std::string_view)>& pred,
                     Millis limit);
  bool WaitForText(Stream stream, std::string_view needle, Millis limit);

  // Waits for the child to end: its exit status, 128 + the signal number if a
  // signal ended it, or nothing when `limit` passes first. Once it has ended, its
  // output is complete.
  std::optional<int> WaitExit(Millis limit);
  // Whether the child is still running (not yet ended).
  bool Running();

  std::string Out() const;
  std::string Err() const;

 private:
  ChildProcess() = default;
  void StartReader();
  void ReadLoop();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;  // pipe or terminal master
  int err_fd_ = -1;  // -1 on a terminal
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_done_ = false;
  bool err_done_ = false;
};

// Runs a program to its end (killing it after `limit`) and gives its exit status
// (-1 on timeout) and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunToEnd(std::vector<std::string> argv, Millis limit);

// Reads the "VmRSS" line of /proc/PID/status, in bytes; nothing when unreadable.
std::optional<std::size_t> ResidentBytes(pid_t pid);

// The ports of the TCP sockets the process `pid` listens on, ordered by its
// descriptor numbers (so in the order it opened them).
std::vector<std::uint16_t> ListeningPorts(pid_t pid);

}  // namespace vantrel::e2e
