// Child processes for end-to-end tests and benchmarks.
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

// Runs a program with fork and exec and watches it from one background thread. An ExecPlan is
// built first, then the child reports a failed exec over a close-on-exec pipe, so a start either
// yields a running program or throws. The reader thread appends output to two strings under `mu_`
// and signals `changed_`, which is what the output waits sleep on. Exit is tracked separately:
// WaitExit reaps the child, records `status_` and joins the reader, and the destructor does the
// same for a child nobody waited for. The functions at the end read /proc for facts about any PID.
extern char** environ;

namespace vantrel::e2e {

namespace {

// Each prefix ends in '=', so only the exact name matches. Names are compared case-sensitively,
// hence both spellings.
constexpr std::string_view kProxyVariables[] = {"http_proxy=",  "HTTP_PROXY=", "https_proxy=",
                                                "HTTPS_PROXY=", "all_proxy=",  "ALL_PROXY=",
                                                "no_proxy=",    "NO_PROXY="};

bool IsProxyVariable(std::string_view entry) {
  for (auto prefix : kProxyVariables) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

// Everything the child needs is prepared before fork: after it, only
// async-signal-safe calls.
struct ExecPlan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // Filters the inherited environment first and appends `extra_env` unfiltered, so a proxy
  // variable passed there on purpose still reaches the child.
  ExecPlan(std::vector<std::string> args, const std::vector<std::string>& extra_env)
      : argv_text(std::move(args)) {
    if (argv_text.empty()) throw std::runtime_error("no program to start");
    // An entry of `extra_env` replaces the inherited variable of its name.
    const auto replaced = [&](std::string_view entry) {
      // The name keeps its '=', so an inherited "TZ=UTC" gives "TZ=" and is replaced by
      // "TZ=IST-5:30", while a variable whose name merely begins with TZ stays.
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      for (const auto& extra : extra_env) {
        if (extra.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!IsProxyVariable(*e) && !replaced(*e)) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only once both text vectors are full: growing them would move the
    // strings, and short ones hold their characters inside the object. The null at the end of each
    // array is what execve stops at.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the child after fork: plain signal state, no inherited descriptors, then exec.
// On failure the errno goes to `report` (close-on-exec, so success closes it).
[[noreturn]] void ExecChild(const ExecPlan& plan, int report) {
  // A blocked mask and ignored signals both survive exec, so without this reset the program could
  // start deaf to the SIGINT a test sends it.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
  }
  // Keep 0-2 and the report pipe; close everything else the parent had open.
  const unsigned keep = static_cast<unsigned>(report);
  // With `report` at 8 this closes 3 to 7 and then 9 upwards. At 3 the first range would be empty
  // and refused by the kernel, so it is skipped. Should a call fail, the loop below closes the
  // descriptors one by one.
  if ((keep > 3 && syscall(SYS_close_range, 3u, keep - 1, 0u) != 0) ||
      syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0) {
    const long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < limit; ++fd) {
      if (fd != report) close(fd);
    }
  }
  // execve does no PATH search, so argv[0] has to be a path. It returns only on failure.
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const int err = errno;
  [[maybe_unused]] auto n = write(report, &err, sizeof err);
  // _exit skips the exit handlers and stream buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  _exit(127);
}

// Waits for the exec report: throws when the child could not exec.
void CheckExec(int report, const std::string& program) {
  int err = 0;
  ssize_t n;
  do {
    n = read(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report);
  if (n == static_cast<ssize_t>(sizeof err)) {
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(err));
  }
}

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
}

// Gives -1 when the kernel refuses; WaitExit then polls by sleeping instead.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(std::vector<std::string> argv,
                                                  std::vector<std::string> extra_env) {
  // Built before the fork because it allocates, which the child must not do.
  const ExecPlan plan(std::move(argv), extra_env);
  int out[2], err[2], report[2];
  MakePipe(out);
  MakePipe(err);
  MakePipe(report);
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so these three stay open across exec while the
    // originals close.
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    ExecChild(plan, report[1]);
  }
  // The parent drops its copies of the write ends; as long as it held one, the reader would never
  // see end of file.
  close(devnull);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = OpenPidFd(pid);
  child->out_fd_ = out[0];
  child->err_fd_ = err[0];
  child->err_done_ = false;
  child->StartReader();
  // Checked only after `child` owns the PID and the descriptors, so when this throws, the
  // destructor reaps the child and joins the reader.
  CheckExec(report[0], plan.argv_text.front());
  return child;
}

std::unique_ptr<ChildProcess> ChildProcess::StartOnTerminal(std::vector<std::string> argv,
                                                            TerminalSize size,
                                                            std::vector<std::string> extra_env) {
  const ExecPlan plan(std::move(argv), extra_env);
  int report[2];
  MakePipe(report);
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1;
  // forkpty gives the child a new session with the terminal as its standard input, output and
  // error, so only the report pipe has to be set up here.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty: " + std::string(std::strerror(errno)));
  if (pid == 0) ExecChild(plan, report[1]);
  close(report[1]);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = OpenPidFd(pid);
  child->out_fd_ = master;
  // There is no separate error stream, and marking it done keeps ReadLoop from polling descriptor
  // -1.
  child->err_done_ = true;
  child->StartReader();
  CheckExec(report[0], plan.argv_text.front());
  return child;
}

// The order matters: killing the child lets its streams end, that ends the reader, and only then
// are the descriptors closed that the reader was polling.
ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (pidfd_ >= 0) close(pidfd_);
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::StartReader() {
  // Must run after the descriptors and `err_done_` are set, as the thread uses them at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

void ChildProcess::ReadLoop() {
  char buf[65536];
  while (true) {
    pollfd fds[2];
    nfds_t n = 0;
    {
      // The lock covers only the choice of streams. Polling and reading happen without it, so
      // callers can fetch output or send signals meanwhile.
      std::lock_guard lock(mu_);
      if (!out_done_) fds[n++] = {out_fd_, POLLIN, 0};
      if (!err_done_) fds[n++] = {err_fd_, POLLIN, 0};
    }
    if (n == 0) return;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, a hang-up included: remaining data comes out first, and a later
      // read reports the end.
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      const bool is_out = fds[i].fd == out_fd_;
      if (got <= 0) {  // end of file, or EIO once a terminal's last writer is gone
        (is_out ? out_done_ : err_done_) = true;
      } else {
        (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      }
      // Wakes waiters for new text and for the end of a stream alike, since either can settle
      // WaitForOutput.
      changed_.notify_all();
    }
  }
}

void ChildProcess::Signal(int signo) {
  std::lock_guard lock(mu_);
  // Once reaped, the PID may be given to another process, so nothing is sent after `status_` is
  // set.
  if (!status_ && pid_ > 0) kill(pid_, signo);
}

bool ChildProcess::WaitForOutput(Stream stream, const std::function<bool(std::string_view)>& pred,
                                 Millis limit) {
  // `pred` runs with `mu_` held and gets the whole text collected so far, not just the new part.
  // It must not call Out, Err or Signal, which take the same lock.
  std::unique_lock lock(mu_);
  const std::string& text = stream == Stream::kOut ? out_ : err_;
  const bool& done = stream == Stream::kOut ? out_done_ : err_done_;
  // The end of the stream also stops the wait, so `pred` is asked once more to tell a match from a
  // mere end.
  return changed_.wait_for(lock, limit, [&] { return pred(text) || done; }) && pred(text);
}

bool ChildProcess::WaitForText(Stream stream, std::string_view needle, Millis limit) {
  // Searching the whole text each time also finds a needle that arrived split over two reads.
  return WaitForOutput(
      stream, [needle](std::string_view text) { return text.find(needle) != std::string_view::npos; },
      limit);
}

std::optional<int> ChildProcess::WaitExit(Millis limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    // Checked before the deadline, so a limit of 0 still makes one check, which Running relies on.
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137, the shell's convention.
      const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      {
        std::lock_guard lock(mu_);
        status_ = status;
      }
      if (reader_.joinable()) reader_.join();  // the output is complete now
      return status;
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd becomes readable when the child ends. Whatever wakes the poll, the loop goes back
    // to waitpid and works out the remaining time again.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, Millis(5)));
    }
  }
}

// Not a pure query: if the child has ended, this reaps it and joins the reader. The status is kept
// for a later WaitExit.
bool ChildProcess::Running() { return !WaitExit(Millis(0)).has_value(); }

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunToEnd(std::vector<std::string> argv, Millis limit) {
  auto child = ChildProcess::Start(std::move(argv));
  RunResult result;
  // On timeout the status stays -1 and the output is what had arrived by then; the child is killed
  // when `child` is destroyed on return.
  if (auto status = child->WaitExit(limit)) result.status = *status;
  result.out = child->Out();
  result.err = child->Err();
  return result;
}

std::optional<std::size_t> ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      // The kernel gives the figure in kB: "VmRSS: 1234 kB" becomes 1234 * 1024 = 1263616.
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      if (fields >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

std::vector<std::uint16_t> ListeningPorts(pid_t pid) {
  // Socket inodes of the process, by descriptor number.
  std::map<int, std::string> inode_of_fd;
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty loop rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    // "socket:[12345]" has 14 characters, so 5 are taken from position 8: "12345". The integer key
    // sorts descriptor 9 before 10, which text would not.
    inode_of_fd[std::stoi(entry.path().filename().string())] =
        target.substr(8, target.size() - 9);
  }
  // Listening sockets (state 0A) of the process's network namespace, by inode.
  std::map<std::string, std::uint16_t> port_of_inode;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    // Read through the PID, so the table is that of the process's own network namespace, which
    // still lists sockets of other processes.
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080. The
      // same cut works for the longer IPv6 addresses.
      port_of_inode[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  std::vector<std::uint16_t> ports;
  // Joins both maps in descriptor order. Sockets that do not listen over TCP have no entry and
  // drop out; a socket held under two descriptors gives its port twice.
  for (const auto& [fd, inode] : inode_of_fd) {
    if (auto it = port_of_inode.find(inode); it != port_of_inode.end()) ports.push_back(it->second);
  }
  return ports;
}

}  // namespace vantrel::e2e
