// Login: what one (re)connect of a client makes once for all its tunnels —
// the handshake client with its cookies, the URL and headers after the
// plug-ins — and the judgement of the server's version record.
//
// Every tunnel dials with the same login, so a gateway in front of the server
// sees one login for the client, never one per tunnel.
#pragma once

#include "client/client_plugin.hpp"
#include "common/failure.hpp"
#include "net/headers.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace vantrel::net {
class HttpClient;
class Transport;
}  // namespace vantrel::net

namespace vantrel::client {

inline constexpr std::string_view kSkipVerifyWarning =
    "Warning: you have skipped verification of the server's certificate chain and host name. "
    "Then client will accepts any certificate presented by the server and any host name in that "
    "certificate. In this mode, TLS is susceptible to man-in-the-middle attacks.";
inline constexpr std::string_view kIncompatible =
    "incompatible protocol version of client and server";

// The HTTP client of the WebSocket handshake and its transport, made fresh for
// each login: proxy from the environment, 30 s dial timeout and keep-alive,
// IPv4/IPv6 fast fallback, 10 s TLS handshake, certificates verified, no
// overall time limit, no cookie store.
struct HttpClientAndTransport {
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net::Transport> transport;
};
HttpClientAndTransport NewHttpClient();

struct Login {
  Options options;         // the client's options as given (its own copy)
  boost::urls::url url;    // what to dial, as the request plug-in left it
  net::HeaderMap headers;  // the handshake headers with "Key", as the plug-in left them
  HttpClientAndTransport http;
  std::uint64_t generation = 0;  // counts the logins of one client
};

// Parses the server URL, adds "Key", makes the handshake client and runs the
// option and request plug-ins on the caller's loop. Errors: the URL parser's,
// the plug-ins' unchanged.
boost::asio::awaitable<Outcome<std::shared_ptr<const Login>>> LogIn(const Options& options,
                                                                   std::uint64_t generation);

// The version plug-in's judgement, else the built-in rule (logging the
// server's record). `remote` is the server address as entered.
Outcome<void> JudgeVersion(const tunnel::VersionRecord& server, std::string_view remote);

// The client's current login, shared by its tunnels; safe from any thread.
// At most one tunnel renews it at a time.
class LoginHolder {
 public:
  std::shared_ptr<const Login> Current() const;
  void Set(std::shared_ptr<const Login> login);
  // Claims the renewal; false while another tunnel renews.
  bool BeginRenewal();
  // Ends the renewal, installing `login` unless it is null.
  void EndRenewal(std::shared_ptr<const Login> login);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Login> login_;
  bool renewing_ = false;
};

}  // namespace vantrel::client
