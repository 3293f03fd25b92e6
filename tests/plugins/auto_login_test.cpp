// Tests of the gateway login against a fake gateway on loopback: the HTTPS test's redirect rule,
// the login post, the login cookies, the start-page token and the forced logout.
#include "plugins/vpn/auto_login.hpp"

#include "net/http_client.hpp"
#include "plugin_fixtures.hpp"
#include "support/support.hpp"
#include "support/tls_cert.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::plugins::vpn {
namespace {

namespace asio = boost::asio;
using testing::FakeGateway;
using testing::GatewayModel;
using testing::GatewayRequest;
using testing::RequestsTo;
using testing::RunOn;

class AutoLoginTest : public ::testing::Test {
 protected:
  // A gateway that also speaks TLS (self-signed) on its port.
  void StartGateway(bool with_tls) {
    // Stays empty for a plain gateway; only a filled certificate is handed over for TLS.
    std::optional<testing::TlsCert> cert;
    if (with_tls) cert = testing::MakeSelfSignedCert();
    gw = std::make_unique<FakeGateway>(loop.executor(), GatewayModel::HandlerFor(model), cert);
  }
  // Takes the scheme from the caller, not from the gateway, because a gateway started with TLS
  // serves plain HTTP on the same port.
  std::string Base(bool tls) const { return (tls ? "https://" : "http://") + gw->Host(); }

  Outcome<std::vector<net::Cookie>> Login(AutoLogin& login, std::string user, std::string pass) {
    return RunOn<Outcome<std::vector<net::Cookie>>>(
        loop, [&]() -> asio::awaitable<Outcome<std::vector<net::Cookie>>> {
          auto r = co_await login.VpnLogin(user, pass);
          co_return r;
        });
  }

  // Declared before gw, so it is destroyed after it: the gateway was given this loop's executor.
  EventLoop loop;
  // Shared with the gateway's handler, which is how a field changed here reaches the next answer.
  std::shared_ptr<GatewayModel> model = std::make_shared<GatewayModel>();
  std::unique_ptr<FakeGateway> gw;
};

TEST_F(AutoLoginTest, HttpsTestFollowsOnlyRedirectsToARootOnAnotherScheme) {
  struct Case {
    const char* name;
    std::string plain_root;  // Location of the plain-HTTP root ("" answers 200)
    std::string tls_root;    // Location of the HTTPS root
    bool skip_verify;
    bool want_https;
    std::string want_error;  // a part of the error text; "" for success
    std::size_t want_requests;
  };
  const Case cases[] = {
      {"root answers directly", "", "", true, false, "", 1},
      {"redirect to the https root", "https://{host}/", "", true, true, "", 2},
      {"redirect to the https root of another host", "https://localhost:{port}/", "", true, true,
       "", 2},
      {"redirect to another path over https", "https://{host}/portal", "", true, false, "", 1},
      {"redirect to the https root without a path", "https://{host}", "", true, false, "", 1},
      {"redirect with the same scheme", "http://{host}/", "", true, false, "", 1},
      {"relative redirect to the root", "/", "", true, false, "", 1},
      {"https root redirecting to itself ends", "https://{host}/", "https://{host}/", true, true,
       "stopped after 10 redirects", 10},
      {"certificate not trusted", "https://{host}/", "", false, false, "certificate", 1},
  };
  StartGateway(true);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->plain_root_location = c.plain_root;
    model->tls_root_location = c.tls_root;
    AutoLogin login{.host = gw->Host(), .skip_tls_verify = c.skip_verify};
    auto r = RunOn<Outcome<bool>>(loop, [&]() -> asio::awaitable<Outcome<bool>> {
      auto v = co_await login.TestHttpsEnabled(login.host);
      co_return v;
    });
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.want_https);
    } else {
      EXPECT_NE(r.error().text.find(c.want_error), std::string::npos) << r.error().text;
      EXPECT_FALSE(r);
    }
    const auto requests = gw->Requests();
    ASSERT_GE(requests.size(), seen);
    // A handshake that failed verification never got to a request.
    EXPECT_EQ(requests.size() - seen, c.want_requests);
    EXPECT_EQ(requests[seen].method, "GET");
    EXPECT_EQ(requests[seen].target, "/");
    EXPECT_FALSE(requests[seen].tls);
    EXPECT_EQ(requests[seen].Header("Cookie"), "");
    seen = requests.size();
  }
}

TEST_F(AutoLoginTest, LoginPostsTheFormInKeyOrder) {
  struct Case {
    const char* name;
    std::string user, pass, body;
  };
  const Case cases[] = {
      {"plain", "alice", "secret", "auth_type=local&password=secret&sms_code=&username=alice"},
      {"escaped", "alice smith", "p@ss&w=rd/\xc3\xbc~-_.",
       "auth_type=local&password=p%40ss%26w%3Drd%2F%C3%BC~-_.&sms_code=&username=alice+smith"},
      {"empty", "", "", "auth_type=local&password=&sms_code=&username="},
  };
  model->login_headers = {{"Set-Cookie", "sid=abc; Path=/"}};
  StartGateway(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = RequestsTo(*gw, "POST", "/do-login").size();
    AutoLogin login{.host = gw->Host()};
    auto r = Login(login, c.user, c.pass);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(login.ssl_enabled);
    const auto posts = RequestsTo(*gw, "POST", "/do-login");
    ASSERT_EQ(posts.size(), before + 1);
    const GatewayRequest& post = posts.back();
    EXPECT_FALSE(post.tls);
    EXPECT_EQ(post.body, c.body);
    EXPECT_EQ(post.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.Header("Cookie"), "");
  }
}

TEST_F(AutoLoginTest, CookiesComeFromTheLoginAnswerEvenWhenItRedirects) {
  model->login_status = 302;
  model->login_headers = {{"Location", "/portal"},
                          {"Set-Cookie", "sid=abc; Path=/; HttpOnly"},
                          {"Set-Cookie", "broken"},
                          {"Set-Cookie", "theme=dark"}};
  StartGateway(false);
  AutoLogin login{.host = gw->Host()};
  auto r = Login(login, "alice", "secret");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "sid");
  EXPECT_EQ((*r)[0].value, "abc");
  EXPECT_TRUE((*r)[0].http_only);
  EXPECT_EQ((*r)[1].name, "theme");

  // The redirect was not followed; the start page was fetched with the login cookies.
  EXPECT_TRUE(RequestsTo(*gw, "GET", "/portal").empty());
  const auto all = gw->Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].method, "GET");
  EXPECT_EQ(all[2].target, "/");
  EXPECT_EQ(all[2].Header("Cookie"), "sid=abc; theme=dark");
}

TEST_F(AutoLoginTest, NoValidCookieFailsWithTheLoginUrl) {
  StartGateway(false);
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Set-Cookie", "no-equals-sign"}, {"Set-Cookie", "=empty-name"}}}) {
    model->login_headers = headers;
    AutoLogin login{.host = gw->Host()};
    auto r = Login(login, "alice", "secret");
    EXPECT_EQ(r.error().text, "no cookie while auto login to " + Base(false) + "/do-login ");
    EXPECT_FALSE(r);
  }
  // The start page is never asked for without cookies.
  EXPECT_EQ(RequestsTo(*gw, "GET", "/").size(), 2u);  // the two HTTPS tests only
}

// Whatever host the HTTPS root is on, the later exchanges go to the gateway host over TLS.
TEST_F(AutoLoginTest, HttpsGatewayGetsEveryLaterExchangeOverTls) {
  model->login_headers = {{"Set-Cookie", "sid=abc; Secure; Path=/"}};
  model->start_page = "x\n  var logoutOtherToken = 'Tok123456789';\n";
  StartGateway(true);
  std::size_t seen = 0;
  for (const std::string location : {"https://{host}/", "https://localhost:{port}/"}) {
    SCOPED_TRACE(location);
    model->plain_root_location = location;
    AutoLogin login{.host = gw->Host(), .force_logout = true, .skip_tls_verify = true};
    auto r = Login(login, "alice", "secret");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(login.ssl_enabled);
    const auto all = gw->Requests();
    ASSERT_EQ(all.size(), seen + 5);  // test, test's redirect, login, start page, logout
    EXPECT_FALSE(all[seen].tls);
    for (std::size_t i = seen + 1; i < all.size(); ++i) EXPECT_TRUE(all[i].tls) << all[i].target;
    for (std::size_t i = seen + 2; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Header("Host"), gw->Host()) << all[i].target;
    }
    EXPECT_EQ(all[seen + 2].target, "/do-login");
    EXPECT_EQ(all[seen + 3].Header("Cookie"), "sid=abc");
    EXPECT_EQ(all[seen + 4].Header("Cookie"), "sid=abc");
    seen = all.size();
  }
}

TEST_F(AutoLoginTest, LogoutTokenOnTheStartPage) {
  struct Case {
    const char* name;
    std::string page;
    bool force;
    std::string want_error;
    std::string want_logout_body;  // "" when no logout may be posted
  };
  const Case cases[] = {
      {"forced logout posts the token, then the user name",
       "<script>\n\tvar logoutOtherToken \t=  'Tok123456789';\r\n</script>", true, "",
       "logoutOtherToken=Tok123456789&username=alice+b"},
      {"a quote before the token does not change it",
       "<a href='/x'>x</a> logoutOtherToken = 'Tok123456789'; var y = 'z';", true, "",
       "logoutOtherToken=Tok123456789&username=alice+b"},
      {"without force the start fails", "logoutOtherToken = 'Tok123456789'", false,
       "you account have been signed in on other device", ""},
      {"no blank before the equals sign", "logoutOtherToken= 'Tok123456789'", true, "", ""},
      {"no blank after the equals sign", "logoutOtherToken ='Tok123456789'", true, "", ""},
      {"no token", "<html>welcome</html>", false, "", ""},
  };
  model->login_headers = {{"Set-Cookie", "sid=abc; Path=/"}};
  StartGateway(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->start_page = c.page;
    const std::size_t before = RequestsTo(*gw, "POST", "/do-confirm-login").size();
    testing::LogCapture logs;
    AutoLogin login{.host = gw->Host(), .force_logout = c.force};
    auto r = Login(login, "alice b", "pw-Zq81x");
    EXPECT_EQ(r.error().text, c.want_error);
    EXPECT_EQ(logs.Text().find("pw-Zq81x"), std::string::npos);
    const auto logouts = RequestsTo(*gw, "POST", "/do-confirm-login");
    if (c.want_logout_body.empty()) {
      EXPECT_EQ(logouts.size(), before);
      EXPECT_EQ(logs.Text().find("logout"), std::string::npos);
      continue;
    }
    ASSERT_EQ(logouts.size(), before + 1);
    EXPECT_EQ(logouts.back().body, c.want_logout_body);
    EXPECT_EQ(logouts.back().Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(logouts.back().Header("Cookie"), "sid=abc");
    ASSERT_EQ(r->size(), 1u);  // the login's cookies, also after the logout
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 2u);
    const std::string found =
        "level=info msg=\"found logout token, we will logout account.\" token=\"Tok1\u2026\"";
    EXPECT_NE(records[0].find(found), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("level=info msg=\"sending logout request.\""), std::string::npos);
    EXPECT_EQ(logs.Text().find("Tok123456789"), std::string::npos);  // never the whole token
  }
}

// A start page that breaks off is still a page: searched as far as it came, never a failure.
TEST_F(AutoLoginTest, StartPageThatBreaksOffIsSearchedAsFarAsItCame) {
  struct Case {
    const char* name;
    std::string page;  // what arrives before the connection ends
    bool force;
    std::string want_error;
    std::size_t want_logouts;
  };
  const Case cases[] = {
      {"no token in the part that came", "<html><body>welc", false, "", 0},
      {"token before the break, forced", "a\nlogoutOtherToken = 'Tok1'\nb", true, "", 1},
      {"token before the break, not forced", "logoutOtherToken = 'Tok1'\n", false,
       "you account have been signed in on other device", 0},
      {"token on the last, unfinished line", "x\nlogoutOtherToken = 'Tok1", true, "", 1},
  };
  model->login_headers = {{"Set-Cookie", "sid=abc"}};
  model->start_page_breaks_off = true;
  StartGateway(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->start_page = c.page;
    const std::size_t before = RequestsTo(*gw, "POST", "/do-confirm-login").size();
    AutoLogin login{.host = gw->Host(), .force_logout = c.force};
    auto r = Login(login, "alice", "pw-Zq81x");
    EXPECT_EQ(r.error().text, c.want_error);
    EXPECT_EQ(r && !r->empty(), c.want_error.empty()) << "cookies exactly on success";
    const auto logouts = RequestsTo(*gw, "POST", "/do-confirm-login");
    ASSERT_EQ(logouts.size(), before + c.want_logouts);
    if (c.want_logouts > 0) {
      EXPECT_EQ(logouts.back().body, "logoutOtherToken=Tok1&username=alice");
    }
  }
}

// A gateway that takes a request and never answers ends the login with the exchange's time
// limit, whichever exchange it is; the error names the exchange and never the password.
TEST_F(AutoLoginTest, EveryExchangeIsBoundedInTime) {
  struct Case {
    const char* hang;
    std::string want_prefix;  // "{base}" stands for the gateway's base URL
    bool https;
  };
  const Case cases[] = {
      {"root", "Get \"http://{host}/\": ", false},
      {"tls root", "Get \"https://{host}/\": ", true},
      {"login", "Post \"{base}/do-login\": ", true},
      {"start page", "Get \"{base}/\": ", false},
      {"logout", "Post \"{base}/do-confirm-login\": ", true},
  };
  const auto limit = std::chrono::seconds(3);
  model->login_headers = {{"Set-Cookie", "sid=abc"}};
  model->start_page = "logoutOtherToken = 'Tok1'";
  StartGateway(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    model->hang = c.hang;
    model->plain_root_location = c.https ? "https://{host}/" : "";
    testing::LogCapture logs;
    AutoLogin login{
        .host = gw->Host(), .force_logout = true, .skip_tls_verify = true, .exchange_limit = limit};
    auto r = Login(login, "alice", "pw-Zq81x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, net::Errc::exchange_timeout) << r.error().text;
    std::string want = c.want_prefix;
    for (const std::string key : {"{host}", "{base}"}) {
      if (const auto at = want.find(key); at != std::string::npos) {
        want.replace(at, key.size(), key == "{host}" ? gw->Host() : Base(c.https));
      }
    }
    EXPECT_EQ(r.error().text.substr(0, want.size()), want) << r.error().text;
    EXPECT_EQ(r.error().text.find("pw-Zq81x"), std::string::npos);
    EXPECT_EQ(logs.Text().find("pw-Zq81x"), std::string::npos);
  }
  model->hang.clear();
  EXPECT_EQ(kGatewayExchangeLimit, std::chrono::seconds(30));  // the bound a start gets
}

TEST(FindLogoutToken, FindsTheCapturedWordOnTheFirstMatchingLine) {
  const std::string long_line(5000, 'a');
  // A match that starts just before the 4096-byte boundary of an overlong line is cut in two.
  const std::string straddling = std::string(4090, 'b') + "logoutOtherToken = 'cut'";
  struct Case {
    const char* name;
    std::string page;
    bool found;
    std::string token;
  };
  const Case cases[] = {
      {"plain", "var logoutOtherToken = 'abc_123';", true, "abc_123"},
      {"tabs and several blanks", "logoutOtherToken\t \t=\t\t'x'", true, "x"},
      {"quote earlier on the line", "title='t' logoutOtherToken = 'w0rd'", true, "w0rd"},
      {"first matching line wins", "logoutOtherToken = 'one'\nlogoutOtherToken = 'two'", true,
       "one"},
      {"crlf lines", "a\r\nlogoutOtherToken = 'crlf'\r\nb\r\n", true, "crlf"},
      {"after an overlong line", long_line + "\nlogoutOtherToken = 'late'\n", true, "late"},
      {"no blank before the equals sign", "logoutOtherToken= 'x'", false, ""},
      {"no blank after it", "logoutOtherToken ='x'", false, ""},
      {"blanks only as a line break", "logoutOtherToken\n=\n'x'", false, ""},
      {"word stops at a non-word byte", "logoutOtherToken = 'ab-cd'", true, "ab"},
      {"match cut by the buffer boundary", straddling, false, ""},
      {"empty page", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogoutToken t = AutoLogin::FindLogoutToken(c.page);
    EXPECT_EQ(t.found, c.found);
    EXPECT_EQ(t.token, c.token);
  }
}

}  // namespace
}  // namespace vantrel::plugins::vpn
