// The shared login of a client's tunnels and the version rule.
#include "client/login.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "net/http_client.hpp"
#include "net/server_url.hpp"
#include "net/transport.hpp"

#include <boost/url/parse.hpp>

namespace vantrel::client {

HttpClientAndTransport NewHttpClient() {
  auto transport = std::make_shared<net::Transport>();
  transport->proxy = net::ProxyFromEnvironment;
  transport->dial_timeout = std::chrono::seconds(30);
  transport->keep_alive = std::chrono::seconds(30);
  transport->fast_fallback = true;
  transport->attempt_http2 = true;
  transport->max_idle_conns = 100;
  transport->idle_conn_timeout = std::chrono::seconds(90);
  transport->tls_handshake_timeout = std::chrono::seconds(10);
  transport->expect_continue_timeout = std::chrono::seconds(1);
  auto client = std::make_shared<net::HttpClient>();
  client->transport = transport;
  client->timeout = std::chrono::milliseconds(0);  // no overall limit: the dial's deadline does
  return {std::move(client), std::move(transport)};
}

boost::asio::awaitable<Outcome<std::shared_ptr<const Login>>> LogIn(const Options& options,
                                                                   std::uint64_t generation) {
  auto parsed = net::ParseServerUrl(options.remote);
  if (!parsed) co_return std::move(parsed).error();
  auto login = std::make_shared<Login>();
  login->options = options;
  login->url = *std::move(parsed);
  login->headers = options.remote_headers;
  login->generation = generation;
  if (!options.connection_key.empty()) {
    net::SetHeader(login->headers, "Key", options.connection_key);
  }
  login->http = NewHttpClient();
  net::Transport& transport = *login->http.transport;
  const bool secure = login->url.scheme() == "wss" || login->url.scheme() == "https";
  if (secure && options.skip_tls_verify) {
    transport.tls.insecure_skip_verify = true;
    log::Warn(kSkipVerifyWarning);
  }
  transport.tls.extra_roots_pem = options.trusted_pem;
  if (auto plugin = GetOptionPlugin()) {
    auto seen = plugin->OnOptionSet(options);
    if (!seen) co_return std::move(seen).error();
  }
  if (auto plugin = GetRequestPlugin()) {
    auto prepared = co_await plugin->BeforeRequest(*login->http.client, transport, login->url,
                                                   login->headers);
    if (!prepared) co_return std::move(prepared).error();
  }
  co_return std::shared_ptr<const Login>(std::move(login));
}

Outcome<void> JudgeVersion(const tunnel::VersionRecord& server, std::string_view remote) {
  if (auto plugin = GetVersionPlugin()) return plugin->OnServerVersion(server);
  log::Info("server version", {log::F("compatible version code", server.comp_version),
                               log::F("version code", server.version_code),
                               log::F("version number", server.version)});
  if (server.comp_version > tunnel::kVersionCode || server.version_code < tunnel::kVersionCode) {
    return Failure::Text(std::string(kIncompatible));
  }
  if (server.version != tunnel::kVersion) {
    log::Warn("different version of client and server vantrel",
              {log::F("client vantrel version", tunnel::kVersion),
               log::F("server vantrel version", server.version)});
  }
  if (server.enable_status_page) {
    const std::string text = std::string(remote) + "/status";
    auto status = boost::urls::parse_uri_reference(text);
    if (!status) return Failure::Text(status.error().message());
    boost::urls::url endpoint = *status;
    endpoint.set_scheme("http");
    log::Info("server status is available, you can visit the endpoint to get status.",
              {log::F("endpoint", RedactUrl(endpoint.buffer()))});
  }
  return {};
}

std::shared_ptr<const Login> LoginHolder::Current() const {
  std::lock_guard lock(mu_);
  return login_;
}

void LoginHolder::Set(std::shared_ptr<const Login> login) {
  std::lock_guard lock(mu_);
  login_ = std::move(login);
}

bool LoginHolder::BeginRenewal() {
  std::lock_guard lock(mu_);
  if (renewing_) return false;
  renewing_ = true;
  return true;
}

void LoginHolder::EndRenewal(std::shared_ptr<const Login> login) {
  std::lock_guard lock(mu_);
  renewing_ = false;
  if (login) login_ = std::move(login);
}

}  // namespace vantrel::client
