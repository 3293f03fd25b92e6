// A client with several tunnels behind the WebVPN gateway logs in once: every
// tunnel dials with the one login's URL and cookies. A program of its own,
// because the plug-in slots of a process are filled once.
#include "client/client.hpp"

#include <gtest/gtest.h>

#include "plugin_fixtures.hpp"
#include "plugins/vpn/vpn.hpp"
#include "support/support.hpp"

#include <boost/url/parse.hpp>

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::GatewayModel;

TEST(PoolLogin, OneGatewayLoginForFourTunnels) {
  EventLoop loop;
  auto model = std::make_shared<GatewayModel>();
  model->login_headers = {{"Set-Cookie", "sid=abc; Path=/"}};
  model->ws_cookie = "sid=abc";
  FakeGateway gw(loop.executor(), GatewayModel::HandlerFor(model));
  testing::LogCapture logs;

  auto vpn = std::make_shared<plugins::vpn::GatewayPlugin>();
  vpn->enable = true;
  vpn->username = "alice";
  vpn->password = "s3cret-pw";
  vpn->target_vpn = gw.Host();
  vpn->prompt_on_terminal = false;
  ASSERT_FALSE(AddPluginOption(vpn));
  ASSERT_FALSE(AddPluginRequest(vpn));

  Options o;
  o.remote = "ws://vantrel.example:1088/tun";
  o.tunnels = 4;
  ClientInstance instance;
  const auto connected = instance.Connect(o, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(connected) << connected.error().text << "\n" << logs.Text();

  EXPECT_EQ(testing::RequestsTo(gw, "POST", "/do-login").size(), 1u) << "one login, not four";
  const auto upgrades = testing::RequestsTo(gw, "GET", "/ws-1088/vantrel.example/tun/");
  ASSERT_EQ(upgrades.size(), 4u);
  for (const auto& u : upgrades) EXPECT_EQ(u.Header("Cookie"), "sid=abc");
  // The login keeps the URL it made: the caller's options stay as given.
  EXPECT_EQ(o.remote, "ws://vantrel.example:1088/tun");
  instance.CloseTunnel();
}

}  // namespace
}  // namespace vantrel::client
