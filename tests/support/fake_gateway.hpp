// A scripted WebVPN gateway for tests: HTTP on 127.0.0.1, optionally TLS on the same port.
//
// Every request is recorded, then answered by the test's handler. With a certificate, a
// connection whose first byte starts a TLS handshake is served over TLS, any other as plain
// HTTP, so "http://host:port/" and "https://host:port/" reach the same gateway (as a real one
// serves both on its default ports). A reply may accept a WebSocket upgrade; the gateway then
// keeps the WebSocket open, answering the close handshake, until the client closes it.
// The destructor closes the listener and every open connection, so the loop can end.
#pragma once

#include "support/tls_cert.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct GatewayRequest {
  bool tls = false;
  std::string method;
  std::string target;  // as sent in the request line
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first value of `name` (any case), or "".
  std::string Header(std::string_view name) const;
  bool IsWebSocketUpgrade() const;
};

struct GatewayReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For an upgrade request: complete the WebSocket handshake instead (status, headers and body
  // are not used).
  bool accept_websocket = false;
  // Never answer: the connection stays open, unanswered, until the client ends it.
  bool hang = false;
  // When not empty: these bytes are the whole answer (status, headers and body are not used),
  // and the connection ends after them, so an answer can break off mid-body.
  std::string raw;
};

class FakeGateway {
 public:
  using Handler = std::function<GatewayReply(const GatewayRequest&)>;

  // `handler` runs on the executor's thread. With `cert`, TLS is served too.
  FakeGateway(boost::asio::any_io_executor ex, Handler handler,
              std::optional<TlsCert> cert = std::nullopt);
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;
  // Must not run on the executor's thread.
  ~FakeGateway();

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every request so far, oldest first.
  std::vector<GatewayRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::testing
