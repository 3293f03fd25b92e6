// scripts/start.sh, the start sequence of scripts/run.sh: the loopback server,
// then the client once the server accepts connections. Run after run many
// times in a row, every start must relay a request (curl through SOCKS5 to an
// origin on 127.0.0.1), and the server must go when the client ends. The
// client runs with the fast settings unless flags after -- say otherwise, and
// a Ctrl-C (an interrupt to the whole process group, as a terminal sends it)
// lets the client drain through a server that is still there.
#include "program_fixtures.hpp"
#include "common/event_loop.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

// How many of the process's TCP sockets are connected to 127.0.0.1:`port`.
int ConnectionsTo(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  char remote_text[16];
  std::snprintf(remote_text, sizeof remote_text, "0100007F:%04X", port);
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "01" && remote == remote_text && inodes.contains(inode)) ++count;
  }
  return count;
}

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives:
// bound, never listening, so no other program can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool Echoes(Socket& s, std::string_view text) {
  std::string back(text.size(), '\0');
  return s.WriteAll(text) &&
         s.ReadExactly({reinterpret_cast<std::uint8_t*>(back.data()), back.size()}) && back == text;
}

// scripts/start.sh on free ports with `client_flags` after --, in a session and
// process group of its own (so the test can interrupt the group as a terminal
// would); its client and server once the client listens.
struct StartedScript {
  std::unique_ptr<ChildProcess> script;
  pid_t client = 0;
  pid_t server = 0;
  std::uint16_t socks = 0;
  std::uint16_t tunnel_port = 0;
};

StartedScript StartScript(std::vector<std::string> client_flags = {}) {
  std::vector<std::string> argv{VANTREL_E2E_SETSID, "/bin/bash", VANTREL_E2E_START_SCRIPT,
                                "--build", VANTREL_E2E_BUILD_DIR, "--server", "127.0.0.1:0",
                                "--socks", "127.0.0.1:0", "--http", "127.0.0.1:0"};
  if (!client_flags.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), client_flags.begin(), client_flags.end());
  }
  StartedScript started;
  started.script = ChildProcess::Start(argv);
  ChildProcess& script = *started.script;
  if (!script.WaitForText(Stream::kErr, kListeningText, kLimit)) {
    ADD_FAILURE() << "the client did not come up: " << script.Err();
    return started;
  }
  for (pid_t child : ChildrenOf(script.Pid())) {
    const std::string name = ProgramName(child);
    if (name == "vantrel") started.client = child;
    if (name == "vantrel-loopback-server") started.server = child;
  }
  if (started.client == 0 || started.server == 0) {
    ADD_FAILURE() << "no client or no server under the script";
    return started;
  }
  started.socks = Socks5PortOf(ListeningPorts(started.client));
  const auto server_ports = ListeningPorts(started.server);
  if (started.socks == 0 || server_ports.size() != 1) {
    ADD_FAILURE() << "no SOCKS5 or tunnel port: " << script.Err();
    return started;
  }
  started.tunnel_port = server_ports[0];
  return started;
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

// The fast settings seen from outside: the number of WebSockets to the server,
// and whether a SOCKS5 request for a closed port is answered before the server
// has tried it (a success reply, then the reset) or after (a refusal).
TEST(StartScriptTest, TheClientRunsWithTheFastSettingsUnlessFlagsSayOtherwise) {
  struct Case {
    std::vector<std::string> flags;
    int tunnels;
    bool early_reply;
  };
  const Case cases[] = {
      {{}, 4, true},
      {{"-tunnels", "1", "-early-reply=false"}, 1, false},
  };
  ClosedPort closed;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    StartedScript started = StartScript(c.flags);
    ASSERT_NE(started.tunnel_port, 0);
    EXPECT_TRUE(::vantrel::testing::WaitFor(
        [&] { return ConnectionsTo(started.client, started.tunnel_port) == c.tunnels; }, kLimit))
        << ConnectionsTo(started.client, started.tunnel_port) << " tunnels";

    Socks5Result refused = Socks5Connect(started.socks, closed.Port(), kLimit);
    ASSERT_EQ(refused.reply.size(), 10u) << refused.error;
    EXPECT_EQ(refused.reply[1] == 0x00, c.early_reply) << "reply code " << int{refused.reply[1]};

    ASSERT_EQ(::kill(started.client, SIGTERM), 0);
    ASSERT_TRUE(started.script->WaitExit(kLimit).has_value()) << started.script->Err();
  }
}

// One Ctrl-C: the client stops listening but its live relay keeps carrying bytes
// both ways through the server; once the relay ends the client ends, then the
// server, and the script reports the client's clean stop.
TEST(StartScriptTest, OneInterruptLetsTheClientDrainBeforeTheServerStops) {
  EventLoop loop;
  auto echo = std::make_unique<::vantrel::testing::EchoServer>(loop.executor());
  StartedScript started = StartScript();
  ASSERT_NE(started.tunnel_port, 0);
  Socks5Result relay = Socks5Connect(started.socks, echo->Port(), kLimit);
  ASSERT_TRUE(relay.socket.Valid()) << relay.error;
  ASSERT_TRUE(Echoes(relay.socket, "before the interrupt"));

  ASSERT_EQ(::kill(-started.script->Pid(), SIGINT), 0);
  ASSERT_TRUE(started.script->WaitForText(Stream::kErr, "press CTRL+C to force exit", kLimit))
      << started.script->Err();
  EXPECT_TRUE(Echoes(relay.socket, "after the interrupt")) << started.script->Err();
  EXPECT_TRUE(Echoes(relay.socket, "and once more"));
  EXPECT_TRUE(started.script->Running());

  relay.socket.Close();
  EXPECT_TRUE(WaitGone(started.client, kLimit)) << "the client did not end after its relay";
  EXPECT_EQ(started.script->WaitExit(kLimit), 0) << started.script->Err();
  EXPECT_TRUE(WaitGone(started.server, kLimit)) << "the server outlived the script";
  echo.reset();
  loop.Halt();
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
