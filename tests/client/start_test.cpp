// The one start path: the one check of the settings, and what a first dial the server refuses
// does with reconnecting on (a front end that redials keeps a running client, the others get the
// error and keep no port).
#include "client/start.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vantrel::client {
namespace {

using testing::FreePort;

// Whether a local port can be bound again (nothing holds it).
bool Free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(CheckOptions, JudgesServerAddressThenTunnelsThenUrl) {
  struct Case {
    const char* remote;
    int tunnels;
    std::string error;  // "" for accepted
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1088/", 1, ""},
      {"wss://example.com/t", kMaxTunnels, ""},
      {"", 1, "empty remote address"},
      // The first problem is named: no address beats a bad count.
      {"", 0, "empty remote address"},
      {"ws://127.0.0.1:1088/", 0, "invalid -tunnels 0: the number of tunnels must be from 1 to 16"},
      {"ws://127.0.0.1:1088/", 17,
       "invalid -tunnels 17: the number of tunnels must be from 1 to 16"},
      {"foo", 17, "invalid -tunnels 17: the number of tunnels must be from 1 to 16"},
      {"foo", 1, "failed to parse url \"foo\": missing scheme, expected ws:// or wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " x" + std::to_string(c.tunnels));
    Options options;
    options.remote = c.remote;
    options.tunnels = c.tunnels;
    const auto checked = CheckOptions(options);
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.error);
  }
}

// A refused first dial: only a front end that redials, with reconnecting on, gets a client.
TEST(Start, RefusedFirstDialFailsTheStartUnlessTheFrontEndRedials) {
  // The refused dials are logged; keep them off the test's output.
  const auto previous = log::SetOutput(std::make_shared<testing::LogCapture>());
  struct Case {
    bool reconnect;
    bool redial_first;
    bool runs;
  };
  const Case cases[] = {
      {false, false, false},
      {false, true, false},
      {true, false, false},
      {true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reconnect " << c.reconnect << ", redial first "
                                      << c.redial_first);
    const std::uint16_t socks = FreePort();
    Options options;
    options.local_socks5_addr = "127.0.0.1:" + std::to_string(socks);
    options.remote = "ws://127.0.0.1:" + std::to_string(FreePort()) + "/";
    options.reconnect = c.reconnect;
    const std::string given = options.remote;
    StartHooks hooks;
    hooks.redial_first = c.redial_first;
    auto started = Start(options, hooks);
    EXPECT_EQ(options.remote, given);
    if (!c.runs) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text.rfind("establishing connection error: ", 0), 0u)
          << started.error().text;
      EXPECT_TRUE(Free(socks)) << "a failed start keeps no port";
      continue;
    }
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_FALSE(Free(socks)) << "the running client serves its port while it redials";
    (*started)->Stop(false);
    EXPECT_TRUE((*started)->Ended());
    EXPECT_FALSE((*started)->Failed());
  }
  log::SetOutput(previous);
}

}  // namespace
}  // namespace vantrel::client
