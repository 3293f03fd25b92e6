// Tests of the extra layer's plug-in loading and of what a start hands to the registered
// plug-ins.
//
// The plug-in registry and the VPN record are process-wide and are never emptied, so this
// program must run in a process of its own, and the first test below must be the first to
// touch the registry (tests run in the order they are written; the first skips itself when an
// earlier one already filled the slots).
#include "capi/background.hpp"

#include "client/client_plugin.hpp"
#include "common/event_loop.hpp"
#include "plugins/ver/version_plugin.hpp"
#include "plugins/vpn/vpn.hpp"
#include "support/tls_cert.hpp"
#include "tools/loopback/loopback_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vantrel::capi {
namespace {

namespace asio = boost::asio;
using plugins::vpn::GatewayPlugin;

constexpr std::string_view kOccupied = "the plugin is occupied by another plugin";

GatewayPlugin Record(std::string username, std::string password, bool enable) {
  GatewayPlugin vpn;
  vpn.enable = enable;
  vpn.username = std::move(username);
  vpn.password = std::move(password);
  vpn.target_vpn = "gateway.invalid";
  return vpn;
}

struct Slots {
  client::OptionPlugin* option;
  client::RequestPlugin* request;
  client::VersionPlugin* version;
};

Slots CurrentSlots() {
  return {client::GetOptionPlugin().get(), client::GetRequestPlugin().get(),
          client::GetVersionPlugin().get()};
}

TEST(FreshProcess, FailedStartStillFillsEverySlotWithTheOneRecord) {
  if (RegisteredGatewayPlugin() != nullptr)
    GTEST_SKIP() << "an earlier test of this process loaded the plug-ins";
  ASSERT_FALSE(client::HasOptionPlugin());
  ASSERT_FALSE(client::HasRequestPlugin());
  ASSERT_FALSE(client::HasVersionPlugin());

  // The plug-ins are loaded before the server address is looked at, VPN off or not.
  client::Options options;
  TaskHandles task;
  EXPECT_EQ(task.Start(options, Record("alice", "first-secret", /*enable=*/false)).error().text,
            "empty remote address");

  EXPECT_TRUE(client::HasOptionPlugin());
  EXPECT_TRUE(client::HasRequestPlugin());
  EXPECT_TRUE(client::HasVersionPlugin());
  const std::shared_ptr<GatewayPlugin> vpn = RegisteredGatewayPlugin();
  ASSERT_NE(vpn, nullptr);
  const Slots slots = CurrentSlots();
  EXPECT_EQ(slots.option, static_cast<client::OptionPlugin*>(vpn.get()));
  EXPECT_EQ(slots.request, static_cast<client::RequestPlugin*>(vpn.get()));
  EXPECT_NE(dynamic_cast<plugins::ver::VersionCheckPlugin*>(slots.version), nullptr);
  EXPECT_EQ(vpn->username, "alice");
  EXPECT_FALSE(vpn->enable);

  // A stop of the failed start has nothing to do.
  task.Stop();
}

TEST(LoadPlugins, SecondLoadOnlyRefreshesTheRegisteredRecord) {
  GatewayPlugin first = Record("alice", "first-secret", /*enable=*/true);
  ASSERT_FALSE(LoadPlugins(first));
  const Slots before = CurrentSlots();
  const std::shared_ptr<GatewayPlugin> registered = RegisteredGatewayPlugin();
  ASSERT_NE(registered, nullptr);
  EXPECT_NE(registered.get(), &first) << "the registry keeps its own copy";

  GatewayPlugin second = Record("bob", "second-secret", /*enable=*/false);
  second.target_vpn = "other-gateway.invalid:8443";
  second.host_encrypt = true;
  second.force_logout = true;
  EXPECT_FALSE(LoadPlugins(second));

  const Slots after = CurrentSlots();
  EXPECT_EQ(after.option, before.option);
  EXPECT_EQ(after.request, before.request);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(RegisteredGatewayPlugin(), registered);
  EXPECT_EQ(registered->username, "bob");
  EXPECT_EQ(registered->password, "second-secret");
  EXPECT_EQ(registered->target_vpn, "other-gateway.invalid:8443");
  EXPECT_FALSE(registered->enable);
  EXPECT_TRUE(registered->host_encrypt);
  EXPECT_TRUE(registered->force_logout);

  // Later changes of the caller's record do not reach the registered one.
  second.username = "mallory";
  EXPECT_EQ(registered->username, "bob");

  // A start without credentials clears those of the previous start.
  EXPECT_FALSE(LoadPlugins(Record("", "", /*enable=*/true)));
  EXPECT_EQ(registered->username, "");
  EXPECT_EQ(registered->password, "");
}

TEST(LoadPlugins, FilledSlotsRefuseAnotherPlugin) {
  ASSERT_FALSE(LoadPlugins(GatewayPlugin()));
  const Slots before = CurrentSlots();
  auto other_vpn = std::make_shared<GatewayPlugin>();
  const boost::system::error_code refused[] = {
      client::AddPluginOption(other_vpn),
      client::AddPluginRequest(other_vpn),
      client::AddPluginVersion(std::make_shared<plugins::ver::VersionCheckPlugin>()),
  };
  for (const auto& ec : refused) {
    EXPECT_EQ(ec, client::Errc::plugin_occupied);
    EXPECT_EQ(ec.message(), kOccupied);
  }
  const Slots after = CurrentSlots();
  EXPECT_EQ(after.option, before.option);
  EXPECT_EQ(after.request, before.request);
  EXPECT_EQ(after.version, before.version);
}

std::string FreeLocalAddress() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
}

// The option hook of a start is the registered record: it ends up holding the options of the
// client being started, the server address as entered.
TEST(Start, RegisteredRecordSeesTheStartedClientsOptions) {
  EventLoop server_loop;
  tools::loopback::LoopbackOptions server_options;
  server_options.listen = "127.0.0.1:0";
  server_options.record = false;
  tools::loopback::LoopbackServer server(server_loop.executor(), server_options);
  ASSERT_TRUE(RunSync<Outcome<void>>(server_loop, [&]() -> asio::awaitable<Outcome<void>> {
    co_return server.Listen();
  }));
  Spawn(server_loop.executor(), server.Serve(), "loopback server");

  const std::string remote = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string socks5 = FreeLocalAddress();
  client::Options options;
  options.local_socks5_addr = socks5;
  options.remote = remote;

  TaskHandles task;
  EXPECT_TRUE(task.Start(options, Record("carol", "third-secret", /*enable=*/false)));
  const std::shared_ptr<GatewayPlugin> vpn = RegisteredGatewayPlugin();
  ASSERT_NE(vpn, nullptr);
  EXPECT_EQ(vpn->username, "carol");
  EXPECT_EQ(vpn->conn_options.local_socks5_addr, socks5);
  EXPECT_EQ(vpn->conn_options.remote, remote);
  EXPECT_TRUE(vpn->conn_options.connection_key.empty());
  task.Stop();

  RunSync<void>(server_loop, [&]() -> asio::awaitable<void> {
    server.Stop();
    co_return;
  });
}

// A start that fails after its ports were bound (here the server is not there) lets them go at
// once: the handle keeps no port that nothing serves.
TEST(Start, FailedDialLetsTheBoundPortsGo) {
  const std::string socks5 = FreeLocalAddress();
  std::string closed = FreeLocalAddress();  // nothing listens there once the probe is gone
  client::Options options;
  options.local_socks5_addr = socks5;
  options.remote = "ws://" + closed + "/";
  TaskHandles task;
  const auto started = task.Start(options, GatewayPlugin());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("connection refused"), std::string::npos)
      << started.error().text;
  asio::io_context io;
  asio::ip::tcp::acceptor again(io);
  boost::system::error_code ec;
  const auto colon = socks5.rfind(':');
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                   static_cast<std::uint16_t>(std::stoi(socks5.substr(colon + 1))));
  again.open(at.protocol(), ec);
  if (!ec) again.bind(at, ec);
  EXPECT_FALSE(ec) << "the port is still held: " << ec.message();
  task.Stop();
}

// "ca_file" of a start from a config: its certificates are trusted besides the system's, so a
// client started through the C API reaches a server with a private certificate; a file that
// holds no certificate fails the start, naming it.
TEST(Start, ConfigCaFileTrustsAPrivateServer) {
  const auto cert = testing::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vantrel-background-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca_file = (dir / "ca.pem").string();
  const std::string not_pem = (dir / "not.pem").string();
  std::ofstream(ca_file) << cert.cert_pem;
  std::ofstream(not_pem) << "no certificate here\n";

  EventLoop server_loop;
  tools::loopback::LoopbackOptions server_options;
  server_options.listen = "127.0.0.1:0";
  server_options.record = false;
  server_options.tls_cert_pem = cert.cert_pem;
  server_options.tls_key_pem = cert.key_pem;
  tools::loopback::LoopbackServer server(server_loop.executor(), server_options);
  ASSERT_TRUE(RunSync<Outcome<void>>(server_loop, [&]() -> asio::awaitable<Outcome<void>> {
    co_return server.Listen();
  }));
  Spawn(server_loop.executor(), server.Serve(), "loopback server");
  const auto config = [&](const std::string& file) {
    return "{\"addr\": \"" + FreeLocalAddress() + "\", \"remote\": \"wss://127.0.0.1:" +
           std::to_string(server.Port()) + "/\", \"ca_file\": \"" + file + "\"}";
  };

  auto options = OptionsFromConfig(config(ca_file));
  ASSERT_TRUE(options) << options.error().text;
  EXPECT_EQ(options->trusted_pem, cert.cert_pem);
  TaskHandles task;
  const auto started = task.Start(*options, GatewayPlugin());
  EXPECT_TRUE(started) << started.error().text;
  task.Stop();

  const auto refused = OptionsFromConfig(config(not_pem));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "ca file \"" + not_pem +
                                      "\": expected PEM certificates (-----BEGIN "
                                      "CERTIFICATE-----), found none that parse");

  RunSync<void>(server_loop, [&]() -> asio::awaitable<void> {
    server.Stop();
    co_return;
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::capi
