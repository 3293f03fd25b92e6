// scripts/start.sh, the start sequence of scripts/run.sh: the loopback server,
// then the client once the server accepts connections. Run after run many
// times in a row, every start must relay a request (curl through SOCKS5 to an
// origin on 127.0.0.1), and the server must go when the client ends.
#include "program_fixtures.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#ifndef VANTREL_E2E_START_SCRIPT
#error "VANTREL_E2E_START_SCRIPT must name scripts/start.sh"
#endif

namespace vantrel::e2e {
namespace {

using Stream = ChildProcess::Stream;

constexpr Millis kLimit{10000};
constexpr int kRuns = 20;

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child;
  while (in >> child) children.push_back(child);
  return children;
}

std::string ProgramName(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec)
      .filename()
      .string();
}

// Waits until `pid` (not our child) has ended; true when it did within `limit`.
bool WaitGone(pid_t pid, Millis limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool gone = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return gone;
}

// A static file server on 127.0.0.1 with an ephemeral port, serving `dir`.
class FileOrigin {
 public:
  explicit FileOrigin(const std::filesystem::path& dir) {
    proc_ = ChildProcess::Start({VANTREL_E2E_PYTHON, "-u", "-m", "http.server", "0", "--bind",
                                 "127.0.0.1", "--directory", dir.string()});
    static const std::regex kPort(R"(port (\d+))");
    std::smatch match;
    std::string out;
    const bool up = proc_->WaitForOutput(
        Stream::kOut,
        [&](std::string_view text) {
          out = std::string(text);
          return std::regex_search(out, match, kPort);
        },
        kLimit);
    if (!up) throw std::runtime_error("the origin did not start: " + proc_->Err());
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

TEST(StartScriptTest, EveryStartRelaysAndTheServerEndsWithTheClient) {
  TempDir dir;
  const std::string body = "start sequence " + std::to_string(::getpid()) + "\n";
  std::ofstream(dir.Path() / "page.txt") << body;
  FileOrigin origin(dir.Path());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/page.txt";

  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto script = ChildProcess::Start({"/bin/bash", VANTREL_E2E_START_SCRIPT, "--build",
                                       VANTREL_E2E_BUILD_DIR, "--server", "127.0.0.1:0",
                                       "--socks", "127.0.0.1:0", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(script->WaitForText(Stream::kErr, kListeningText, kLimit)) << script->Err();
    pid_t client = 0;
    pid_t server = 0;
    for (pid_t child : ChildrenOf(script->Pid())) {
      const std::string name = ProgramName(child);
      if (name == "vantrel") client = child;
      if (name == "vantrel-loopback-server") server = child;
    }
    ASSERT_NE(client, 0) << "no client under the script";
    ASSERT_NE(server, 0) << "no server under the script";
    const std::uint16_t socks = Socks5PortOf(ListeningPorts(client));
    ASSERT_NE(socks, 0) << script->Err();

    auto curl = ChildProcess::Start({VANTREL_E2E_CURL, "-sS", "--max-time", "10",
                                     "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(socks), url});
    ASSERT_EQ(curl->WaitExit(kLimit), 0) << curl->Err() << script->Err();
    EXPECT_EQ(curl->Out(), body);

    ASSERT_EQ(::kill(client, SIGTERM), 0);
    ASSERT_TRUE(script->WaitExit(kLimit).has_value()) << script->Err();
    EXPECT_TRUE(WaitGone(server, kLimit)) << "the server outlived the script";
  }
}

TEST(StartScriptTest, AServerThatCannotListenIsReported) {
  // The server's own address, taken: it exits at once and the script says so
  // without starting the client.
  auto first = ChildProcess::Start({LoopbackProgram(), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first->WaitForText(Stream::kErr, "port=", kLimit));
  static const std::regex kPort(R"( port=(\d+))");
  std::smatch match;
  const std::string err = first->Err();
  ASSERT_TRUE(std::regex_search(err, match, kPort));

  auto script = ChildProcess::Start({"/bin/bash", VANTREL_E2E_START_SCRIPT, "--build",
                                     VANTREL_E2E_BUILD_DIR, "--server",
                                     "127.0.0.1:" + match[1].str(), "--socks", "127.0.0.1:0",
                                     "--http", "127.0.0.1:0"});
  EXPECT_EQ(script->WaitExit(kLimit), 1);
  EXPECT_NE(script->Err().find("start: the loopback server could not start on 127.0.0.1:" +
                               match[1].str() + " (exit status 1)"),
            std::string::npos)
      << script->Err();
  EXPECT_EQ(script->Err().find(kListeningText), std::string::npos);
}

}  // namespace
}  // namespace vantrel::e2e
