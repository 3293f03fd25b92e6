// Tests of the gateway plug-in's hooks: login, URL rewrite, TLS relaxation and login cookies, up
// to the WebSocket handshake reaching a fake gateway; the prompts for missing credentials; and
// replacing the record's settings.
#include "plugins/vpn/vpn.hpp"

#include "net/http_client.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/vpn/host_encrypt.hpp"
#include "plugins/vpn/option_plugin.hpp"
#include "plugins/vpn/prompt.hpp"
#include "support/support.hpp"
#include "support/tls_cert.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cerrno>
#include <memory>
#include <string>

namespace vantrel::plugins::vpn {
namespace {

namespace asio = boost::asio;
using testing::FakeGateway;
using testing::GatewayModel;
using testing::RequestsTo;
using testing::RunOn;

// This is no real certificate. The tests only compare it afterwards to see whether the transport's
// TLS settings were kept or replaced.
constexpr std::string_view kMarkerCa = "marker CA";

// Copies the parsed view into a URL that owns its text. The text must be a valid URI with a
// scheme, since the parse result is dereferenced without a check.
boost::urls::url Url(std::string_view text) {
  return boost::urls::url(*boost::urls::parse_uri(text));
}

// Writes two lower-case digits per byte, high half first, so 0x2f becomes "2f".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Both outcomes default to success, so a dial that was never tried also reads as success. Check
// before first.
struct Attempt {
  Outcome<void> before;  // of BeforeRequest
  Outcome<void> dial;    // of the WebSocket dial (only tried after BeforeRequest succeeded)
};

class VpnPluginTest : public ::testing::Test {
 protected:
  void StartGateway(bool with_tls) {
    std::optional<testing::TlsCert> cert;
    if (with_tls) cert = testing::MakeSelfSignedCert();
    gw = std::make_unique<FakeGateway>(loop.executor(), GatewayModel::HandlerFor(model), cert);
    vpn.target_vpn = gw->Host();
  }

  // OnOptionSet, BeforeRequest and, when that succeeds and `dial` is set, the WebSocket dial
  // through the HTTP client as BeforeRequest left it, then a close handshake.
  Attempt Connect(bool dial) {
    EXPECT_TRUE(vpn.OnOptionSet(options));
    return RunOn<Attempt>(loop, [&]() -> asio::awaitable<Attempt> {
      auto before = co_await vpn.BeforeRequest(client, *client.transport, url,
                                               headers);
      if (!before || !dial) co_return Attempt{before, {}};
      auto ws = co_await tunnel::TunnelSocket::Dial(url.buffer(), client,
                                                    headers, std::chrono::seconds(10));
      if (!ws) co_return Attempt{{}, ws.error()};
      auto closed = co_await (*ws)->Close();
      (void)closed;
      co_return Attempt{};
    });
  }

  EventLoop loop;
  std::shared_ptr<GatewayModel> model = std::make_shared<GatewayModel>();
  std::unique_ptr<FakeGateway> gw;
  GatewayPlugin vpn;
  client::Options options;
  boost::urls::url url;    // what BeforeRequest rewrites, as a login's copy
  net::HeaderMap headers;
  net::HttpClient client;

  void SetUp() override {
    vpn.enable = true;
    vpn.username = "alice";
    vpn.password = "s3cret-pw";
    url = Url("ws://vantrel.example:1088/tun?x=1");
    headers = {{"X-Test", {"1"}}};
    client.transport->tls.root_cas_pem = kMarkerCa;
  }
};

TEST_F(VpnPluginTest, HandshakeReachesThePlainGatewayWithTheMatchingCookies) {
  model->login_headers = {{"Set-Cookie", "sid=abc; Path=/"},
                          {"Set-Cookie", "elsewhere=1; Path=/other"},
                          {"Set-Cookie", "sec=1; Secure; Path=/"}};
  model->ws_cookie = "sid=abc";
  options.skip_tls_verify = true;  // a plain gateway leaves TLS settings alone all the same
  StartGateway(false);
  testing::LogCapture logs;
  testing::PromptTerminal terminal("");

  const Attempt a = Connect(true);
  EXPECT_EQ(terminal.Output(), "");  // nothing asked for
  ASSERT_TRUE(a.before) << a.before.error().text;
  ASSERT_TRUE(a.dial) << a.dial.error().text;

  const std::string want_url = "ws://" + gw->Host() + "/ws-1088/vantrel.example/tun/?x=1";
  EXPECT_EQ(url.buffer(), want_url);
  const auto upgrades = RequestsTo(*gw, "GET", "/ws-1088/vantrel.example/tun/?x=1");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].IsWebSocketUpgrade());
  EXPECT_EQ(upgrades[0].Header("Cookie"), "sid=abc");
  EXPECT_EQ(upgrades[0].Header("X-Test"), "1");
  EXPECT_EQ(client.transport->tls.root_cas_pem, kMarkerCa);
  EXPECT_FALSE(client.transport->tls.insecure_skip_verify);
  EXPECT_EQ(headers, (net::HeaderMap{{"X-Test", {"1"}}}));

  EXPECT_NE(logs.Text().find("msg=\"real url: " + want_url + ", ssl enabled:false\""),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("s3cret-pw"), std::string::npos);
}

TEST_F(VpnPluginTest, HttpsGatewayWithSkipVerifyGetsRelaxedTlsAndSecureCookies) {
  model->plain_root_location = "https://{host}/";
  model->login_headers = {{"Set-Cookie", "sid=abc; Path=/"},
                          {"Set-Cookie", "sec=1; Secure; Path=/"}};
  model->ws_cookie = "sid=abc; sec=1";
  url = Url("wss://vantrel.example/tun");
  options.skip_tls_verify = true;
  vpn.host_encrypt = true;
  StartGateway(true);
  testing::LogCapture logs;

  const Attempt a = Connect(true);
  ASSERT_TRUE(a.before) << a.before.error().text;
  ASSERT_TRUE(a.dial) << a.dial.error().text;

  const std::string key = HostEncryptKey();
  auto cipher = AesEncrypt{{key.begin(), key.end()}}.Encrypt("vantrel.example");
  ASSERT_TRUE(cipher);
  const std::string iv = Hex({key.begin(), key.begin() + 16});
  const std::string path = "/wss/" + iv + Hex(*cipher) + "/tun/";
  EXPECT_EQ(url.buffer(), "wss://" + gw->Host() + path);
  const auto upgrades = RequestsTo(*gw, "GET", path);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].tls);
  EXPECT_EQ(upgrades[0].Header("Cookie"), "sid=abc; sec=1");
  EXPECT_TRUE(client.transport->tls.insecure_skip_verify);
  EXPECT_EQ(client.transport->tls.root_cas_pem, "");  // the old TLS settings are replaced
  EXPECT_NE(logs.Text().find(", ssl enabled:true\""), std::string::npos) << logs.Text();
}

TEST_F(VpnPluginTest, DisabledPluginChangesNothing) {
  vpn.enable = false;
  StartGateway(false);
  const Attempt a = Connect(false);
  EXPECT_TRUE(a.before);
  EXPECT_EQ(url.buffer(), "ws://vantrel.example:1088/tun?x=1");
  EXPECT_EQ(client.jar, nullptr);
  EXPECT_EQ(client.transport->tls.root_cas_pem, kMarkerCa);
  EXPECT_TRUE(gw->Requests().empty());
}

TEST_F(VpnPluginTest, FailuresLeaveUrlClientAndTransportAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> login_headers;
    std::string start_page;
    std::string url;
    std::string want_error;  // "{host}" stands for the gateway host
    bool force;
    bool reaches_gateway;
  };
  const Case cases[] = {
      {"login answer without cookies", {}, "", "ws://vantrel.example/tun",
       "error vpn login: no cookie while auto login to http://{host}/do-login ", false, true},
      {"signed in elsewhere without forced logout",
       {{"Set-Cookie", "sid=abc"}},
       "logoutOtherToken = 'tok'",
       "ws://vantrel.example/tun",
       "error vpn login: you account have been signed in on other device",
       false,
       true},
      // Server hosts the gateway URL cannot carry are refused before any prompt or login.
      {"bracketed IPv6 without a port",
       {{"Set-Cookie", "sid=abc"}},
       "logoutOtherToken = 'tok'",
       "ws://[::1]/tun",
       "cannot split host and port of \"[::1]\": missing port in address",
       true,
       false},
      {"IPv6 without brackets",
       {{"Set-Cookie", "sid=abc"}},
       "logoutOtherToken = 'tok'",
       "ws://2001:db8::1:8080/tun",
       "cannot split host and port of \"2001:db8::1:8080\": too many colons in address",
       true,
       false},
  };
  options.skip_tls_verify = true;
  StartGateway(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->login_headers = c.login_headers;
    model->start_page = c.start_page;
    vpn.force_logout = c.force;
    vpn.username.clear();  // asked for after the rewrite check, before the login
    url = Url(c.url);
    std::string want = c.want_error;
    if (const auto at = want.find("{host}"); at != std::string::npos) {
      want.replace(at, 6, gw->Host());
    }
    const std::size_t before = gw->Requests().size();
    testing::PromptTerminal terminal("alice\n");
    const Attempt a = Connect(false);
    EXPECT_EQ(terminal.Output(), c.reaches_gateway ? "Enter username: " : "");
    EXPECT_EQ(a.before.error().text, want);
    EXPECT_EQ(gw->Requests().size() > before, c.reaches_gateway);
    EXPECT_TRUE(RequestsTo(*gw, "POST", "/do-confirm-login").empty());
    EXPECT_EQ(url.buffer(), c.url);
    EXPECT_EQ(client.jar, nullptr);
    EXPECT_EQ(client.transport->tls.root_cas_pem, kMarkerCa);
  }
}

TEST_F(VpnPluginTest, EmptyUserNameAtEndOfInputFailsTheStart) {
  vpn.username.clear();
  StartGateway(false);
  testing::PromptTerminal terminal("");
  const Attempt a = Connect(false);
  EXPECT_EQ(terminal.Output(), "Enter username: ");
  EXPECT_EQ(a.before.error().text, "error while reading username, EOF");
  EXPECT_EQ(a.before.error().text,
            std::string(kErrReadUsername) + std::string(kEndOfInput));
  EXPECT_TRUE(gw->Requests().empty());
}

TEST_F(VpnPluginTest, TypedUserNameKeepsItsCarriageReturnAndAPipeIsNoPasswordTerminal) {
  vpn.username.clear();
  vpn.password.clear();
  StartGateway(false);
  testing::PromptTerminal terminal("alice\r\n");
  const Attempt a = Connect(false);
  EXPECT_EQ(terminal.Output(), "Enter username: Enter Password: ");
  const std::string prefix = "error while parsing password, ";
  EXPECT_EQ(a.before.error().text.substr(0, prefix.size()), prefix);
  EXPECT_GT(a.before.error().text.size(), prefix.size());
  EXPECT_EQ(GatewayPlugin(vpn).username, "alice\r");  // the answer stays in the record
  EXPECT_TRUE(gw->Requests().empty());
}

TEST_F(VpnPluginTest, PasswordFromAnInputThatIsNoTerminalFailsTheStart) {
  vpn.password.clear();
  StartGateway(false);
  testing::PromptTerminal terminal("typed-password\n");
  const Attempt a = Connect(false);
  EXPECT_EQ(terminal.Output(), "Enter Password: ");
  ASSERT_FALSE(a.before);
  EXPECT_EQ(a.before.error().code.value(), ENOTTY);
  EXPECT_EQ(a.before.error().text,
            "error while parsing password, " + a.before.error().code.message());
  EXPECT_TRUE(gw->Requests().empty());
  EXPECT_EQ(GatewayPlugin(vpn).password, "");  // nothing was taken from the pipe
}

// A record that may not prompt (the C API's) fails on a missing credential, says which, and
// neither writes a prompt nor reaches the gateway.
TEST_F(VpnPluginTest, WithoutPromptsAMissingCredentialFailsTheStart) {
  struct Case {
    std::string user, password, error;
  };
  const Case cases[] = {
      {"", "pw", "VPN is enabled but the user name is empty"},
      {"alice", "", "VPN is enabled but the password is empty"},
      {"", "", "VPN is enabled but the user name is empty"},
  };
  StartGateway(false);
  for (const Case& c : cases) {
    vpn.username = c.user;
    vpn.password = c.password;
    vpn.prompt_on_terminal = false;
    testing::PromptTerminal terminal("carol\npw-typed\n");
    const Attempt a = Connect(false);
    EXPECT_EQ(terminal.Output(), "");
    EXPECT_EQ(a.before.error().text, c.error);
    EXPECT_EQ(GatewayPlugin(vpn).username, c.user);
  }
  EXPECT_TRUE(gw->Requests().empty());
}

TEST_F(VpnPluginTest, TypedUserNameIsUsedForTheLogin) {
  vpn.username.clear();
  model->login_headers = {{"Set-Cookie", "sid=abc"}};
  StartGateway(false);
  testing::PromptTerminal terminal("bob\nnot for us\n");
  const Attempt a = Connect(false);
  EXPECT_EQ(terminal.Output(), "Enter username: ");
  ASSERT_TRUE(a.before) << a.before.error().text;
  const auto posts = RequestsTo(*gw, "POST", "/do-login");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "auth_type=local&password=s3cret-pw&sms_code=&username=bob");
}

TEST(GatewayPluginRecord, ReplaceOverwritesEveryField) {
  GatewayPlugin registered;
  registered.enable = true;
  registered.username = "old";
  registered.password = "old-password";
  registered.target_vpn = "old.example";
  registered.conn_options.local_socks5_addr = "127.0.0.1:1";

  GatewayPlugin next;
  next.enable = false;
  next.password = "p";
  next.target_vpn = "vpn.example:8443";
  next.host_encrypt = true;
  next.force_logout = true;
  next.prompt_on_terminal = false;
  next.conn_options.skip_tls_verify = true;
  registered.Replace(next);
  registered.Replace(registered);  // harmless

  const GatewayPlugin now(registered);
  EXPECT_FALSE(now.enable);
  EXPECT_EQ(now.username, "");
  EXPECT_EQ(now.password, "p");
  EXPECT_EQ(now.target_vpn, "vpn.example:8443");
  EXPECT_TRUE(now.host_encrypt);
  EXPECT_TRUE(now.force_logout);
  EXPECT_FALSE(now.prompt_on_terminal);
  EXPECT_TRUE(now.conn_options.skip_tls_verify);
  EXPECT_EQ(now.conn_options.local_socks5_addr, client::Options().local_socks5_addr);
  EXPECT_EQ(next.password, "p");  // the source keeps its settings
}

}  // namespace
}  // namespace vantrel::plugins::vpn
