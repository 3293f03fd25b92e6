// The gateway login exchanges and the start-page token search.
#include "plugins/vpn/auto_login.hpp"

#include "common/log.hpp"
#include "net/form.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

// Each co_await stands alone, its result in a local (GCC 12 miscompiles some coroutines with
// co_await inside conditions or return statements).

namespace vantrel::plugins::vpn {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLoginPath = "/do-login";
constexpr std::string_view kConfirmLoginPath = "/do-confirm-login";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
constexpr std::string_view kFoundLogoutToken = "found logout token, we will logout account.";
constexpr std::string_view kSendingLogout = "sending logout request.";
constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";
constexpr std::size_t kLineBufferSize = 4096;
// How much of the logout token the log shows, at most (and never more than half of it).
constexpr std::size_t kShownTokenChars = 4;

// Each exchange with the gateway is bounded by `limit`. A client that skips certificate checks
// gets a transport of its own with only that setting (no proxy).
net::HttpClient GatewayClient(bool skip_verify, std::chrono::milliseconds limit) {
  net::HttpClient client;
  client.timeout = limit;
  if (skip_verify) {
    auto transport = std::make_shared<net::Transport>();
    transport->proxy = nullptr;
    transport->tls = net::TlsConfig{
        .insecure_skip_verify = true, .root_cas_pem = {}, .extra_roots_pem = {}};
    client.transport = std::move(transport);
  }
  return client;
}

Outcome<boost::urls::url> ParseUrl(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return Failure::Text(fmt::format("parse \"{}\": {}", text, parsed.error().message()));
  }
  // The parse result is a view into `text`. The url made from it owns its characters and so
  // outlives a caller's temporary string.
  return boost::urls::url(*parsed);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Files the cookies under the URL about to be requested, not the login URL that set them. Each
// call makes a new jar, so exchanges share no cookie state.
std::shared_ptr<net::CookieJar> JarWith(boost::urls::url_view url,
                                        const std::vector<net::Cookie>& cookies) {
  auto jar = std::make_shared<net::CookieJar>();
  jar->SetCookies(url, cookies);
  return jar;
}

// The token as the log may show it: a short prefix and an ellipsis.
std::string MaskedToken(std::string_view token) {
  // A token of 10 characters shows 4, one of 6 shows 3, and one of a single character shows only
  // the ellipsis.
  const std::size_t shown = std::min(kShownTokenChars, token.size() / 2);
  return std::string(token.substr(0, shown)) + "\u2026";
}

// Splits `page` into the lines a 4096-byte buffered line reader would return.
class LineReader {
 public:
  // Keeps a view only: the page must outlive the reader and the lines it returns.
  explicit LineReader(std::string_view page) : rest_(page) {}

  // Each call on a non-empty rest consumes at least one byte, so a loop over Next ends. A blank
  // line comes back as an empty view, which is distinct from nullopt at the end of the page.
  std::optional<std::string_view> Next() {
    if (rest_.empty()) return std::nullopt;
    const std::string_view window = rest_.substr(0, kLineBufferSize);
    // The line end is sought in the window only. A line of exactly 4096 bytes before its "\n"
    // therefore comes back as one full piece followed by an empty line.
    if (const auto nl = window.find('\n'); nl != std::string_view::npos) {
      std::string_view line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (window.size() < kLineBufferSize) {  // the last line, without a line end
      rest_ = {};
      return window;
    }
    // A full buffer without a line end is a piece of its own; a "\r" at its end is kept back
    // so that a "\r\n" split by the buffer boundary still ends the next line.
    std::string_view piece = window;
    // With 4095 bytes, then "\r\n", the window ends in "\r": the piece returned has 4095 bytes and
    // the rest starts with "\r\n", which the next call returns as an empty line.
    if (piece.back() == '\r') piece.remove_suffix(1);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
};

const RE2& LogoutTokenPattern() {
  // Compiled once, on first use; initialisation of a function-local static is thread-safe. RE2
  // cannot be copied, so the lambda returns it as a temporary built directly in `pattern`.
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // pages need not be valid UTF-8
    options.set_log_errors(false);
    // At least one blank is needed on both sides of "=". "logoutOtherToken = 'ab12'" captures
    // ab12, while the same text without the blanks, or with nothing between the quotes, does not
    // match.
    return RE2(R"(logoutOtherToken[\s]+=[\s]+'([\w]+))", options);
  }();
  return pattern;
}

class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  // Deleting the copy operations also leaves the class without implicit moves, so the text stays
  // in this one object until its destructor runs.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // A plain memset just before the string is freed could be optimised away; OPENSSL_cleanse is
  // not.
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

asio::awaitable<Outcome<bool>> AutoLogin::TestHttpsEnabled(const std::string& gateway) const {
  auto test_url = ParseUrl("http://" + gateway + "/");
  if (!test_url) co_return std::move(test_url).error();

  net::HttpClient client = GatewayClient(skip_tls_verify, exchange_limit);
  auto https = std::make_shared<bool>(false);
  const std::string test_scheme = Lower(test_url->scheme());
  const std::string test_path = test_url->path();
  client.check_redirect = [https, test_scheme, test_path](
                              const net::Request& next,
                              std::span<const net::Request> via) -> Outcome<void> {
    if (via.size() >= kMaxHttpsTestRedirects) return Failure::Text(std::string(kTooManyRedirects));
    if (Lower(next.url.scheme()) != test_scheme && next.url.path() == test_path) {
      *https = true;
      return {};
    }
    return Failure(net::Errc::use_last_response);
  };

  net::Request request;
  request.method = "GET";
  request.url = std::move(*test_url);
  auto answer = co_await client.Do(std::move(request));
  if (!answer) co_return std::move(answer).error();
  co_return *https;
}

asio::awaitable<Outcome<std::vector<net::Cookie>>> AutoLogin::VpnLogin(
    const std::string& username, const std::string& password) {
  auto https = co_await TestHttpsEnabled(host);
  if (!https) co_return std::move(https).error();
  if (*https) ssl_enabled = true;

  const std::string base = (ssl_enabled ? "https://" : "http://") + host;
  const std::string login_text = base + std::string(kLoginPath);
  auto login_url = ParseUrl(login_text);
  if (!login_url) co_return std::move(login_url).error();

  net::HttpClient client = GatewayClient(ssl_enabled && skip_tls_verify, exchange_limit);
  client.check_redirect = [](const net::Request&,
                              std::span<const net::Request>) -> Outcome<void> {
    return Failure(net::Errc::use_last_response);
  };
  net::Request request;
  request.method = "POST";
  request.url = std::move(*login_url);
  request.headers.Set("Content-Type", std::string(kFormContentType));
  {
    const SecretText body(net::EncodeForm({{"auth_type", "local"},
                                           {"sms_code", ""},
                                           {"username", username},
                                           {"password", password}}));
    request.body = body.str();
  }
  auto answer = co_await client.Do(std::move(request));
  if (!answer) co_return std::move(answer).error();

  std::vector<net::Cookie> cookies;
  for (const auto& value : answer->headers.Values("Set-Cookie")) {
    if (auto cookie = net::ParseSetCookie(value)) cookies.push_back(std::move(*cookie));
  }
  if (cookies.empty()) co_return Failure::Text(fmt::format(kNoCookieFormat, login_text));

  auto connected = co_await TestConnect(username, cookies);
  if (!connected) co_return std::move(connected).error();
  co_return cookies;
}

asio::awaitable<Outcome<void>> AutoLogin::TestConnect(
    const std::string& username, const std::vector<net::Cookie>& cookies) const {
  const std::string base = (ssl_enabled ? "https://" : "http://") + host;
  auto page_url = ParseUrl(base + "/");
  if (!page_url) co_return std::move(page_url).error();

  net::HttpClient client = GatewayClient(ssl_enabled && skip_tls_verify, exchange_limit);
  client.jar = JarWith(*page_url, cookies);
  // A page that breaks off is searched as far as it came: it is a page, not a failure.
  client.keep_partial_body = true;
  net::Request request;
  request.method = "GET";
  request.url = std::move(*page_url);
  auto page = co_await client.Do(std::move(request));
  if (!page) co_return std::move(page).error();

  const LogoutToken token = FindLogoutToken(page->body);
  if (!token.found) co_return Outcome<void>();
  if (!force_logout) co_return Failure::Text(std::string(kSignedInElsewhere));

  log::Info(kFoundLogoutToken, {log::F("token", MaskedToken(token.token))});
  log::Info(kSendingLogout);
  auto logged_out = co_await LogoutAccount(username, token.token, cookies);
  co_return logged_out;
}

asio::awaitable<Outcome<void>> AutoLogin::LogoutAccount(
    const std::string& username, const std::string& token,
    const std::vector<net::Cookie>& cookies) const {
  const std::string base = (ssl_enabled ? "https://" : "http://") + host;
  auto logout_url = ParseUrl(base + std::string(kConfirmLoginPath));
  if (!logout_url) co_return std::move(logout_url).error();

  net::HttpClient client = GatewayClient(ssl_enabled && skip_tls_verify, exchange_limit);
  client.jar = JarWith(*logout_url, cookies);
  net::Request request;
  request.method = "POST";
  request.url = std::move(*logout_url);
  request.headers.Set("Content-Type", std::string(kFormContentType));
  request.body = net::EncodeForm({{"logoutOtherToken", token}, {"username", username}});
  auto answer = co_await client.Do(std::move(request));
  if (!answer) co_return std::move(answer).error();
  co_return Outcome<void>();
}

LogoutToken AutoLogin::FindLogoutToken(std::string_view page) {
  LineReader lines(page);
  while (auto line = lines.Next()) {
    std::string token;
    if (RE2::PartialMatch(*line, LogoutTokenPattern(), &token)) return {true, std::move(token)};
  }
  return {};
}

}  // namespace vantrel::plugins::vpn
