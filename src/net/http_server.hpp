// The local HTTP/1.x server the plain HTTP proxy runs on.
//
// An HttpServer accepts connections on one listening socket and runs one coroutine per
// connection on the executor it was given. A connection reads requests one after the other
// (keep-alive, HTTP/1.0 and 1.1), hands each to the Handler and writes the handler's answer.
// A handler may instead take the connection over: from then on it is the handler's alone — the
// server writes nothing more on it, reads no further requests from it, and neither closes it
// nor waits for it when shutting down. The request body stays readable after a take-over (with
// chunked framing removed, nothing that the server had already read lost), so a proxy can
// forward it.
//
// Everything runs on the one executor; no operation blocks it. Objects of this file are used
// from that executor's thread only.
#pragma once

#include "common/failure.hpp"
#include "net/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::net {

namespace detail {
struct Conn;
struct Exchange;
struct TakenState;
struct ServerState;
}  // namespace detail

struct HeaderField {
  std::string name;   // as sent (case kept)
  std::string value;  // leading and trailing blanks removed
};

// The request target split the way a proxy needs it. Absolute form ("http://host:8080/p?q")
// fills scheme, host, hostname, port, path and query; a scheme followed by something other than
// "//" ("name:80") gives the scheme and the opaque part ("80"). Origin form ("/p?q") fills path
// and query only. The authority form of CONNECT ("host:443") and "*" leave the scheme empty; for
// CONNECT, host, hostname and port name the target.
struct RequestUrl {
  std::string scheme;    // lower case; empty when the target has none
  std::string opaque;    // what follows "scheme:" when it does not start with "/"
  std::string host;      // host and port as written, without user info ("[::1]:8080")
  std::string hostname;  // host without port and without the brackets of an IPv6 literal
  std::string port;      // as written; empty when the target names none
  std::string path;      // as written (still percent-encoded)
  std::string query;     // after "?", as written
  bool has_query = false;
};

// Splits a request target as the server does; fails for a target an HTTP/1.1 server must refuse
// (not origin form, absolute form, "*" or, for CONNECT, authority form; a malformed authority).
Outcome<RequestUrl> ParseRequestTarget(std::string_view method, std::string_view target);

inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kTooLarge = "431 Request Header Fields Too Large";

// The whole answer to a request refused before any handler saw it ("HTTP/1.1 " + `status`, a
// plain-text body that repeats the status, "Connection: close").
std::string ErrorAnswer(std::string_view status);

// The answer the server gives, before closing the connection, to a client that sends `bytes` and
// then ends its stream: the status text ("400 Bad Request", "431 Request Header Fields Too Large",
// "505 HTTP Version Not Supported"), or "" when the request goes to the handler or the input
// ends before a request head does.
std::string_view RequestHeadRefusal(std::string_view bytes);

// One parsed request. Valid for the duration of the handler call that received it.
class ServerRequest {
 public:
  // A request that was not read from a connection; its body is empty. For handler tests.
  ServerRequest(std::string method, std::string target, std::string proto, std::string host,
          std::vector<HeaderField> fields);

  const std::string& method() const { return method_; }
  // The target exactly as sent in the request line.
  const std::string& target() const { return target_; }
  const RequestUrl& url() const { return url_; }
  // The protocol version text, "HTTP/1.1" or "HTTP/1.0".
  const std::string& proto() const { return proto_; }
  // The Host field's value ("" when the request has none); it is not among fields().
  const std::string& host() const { return host_; }
  // Every other header field: names in the order they first appear, the fields of one name
  // next to each other with their values in the order received.
  const std::vector<HeaderField>& fields() const { return fields_; }
  // The values of the fields named `name` (compared without case), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // The server's end of the connection the request came on (the address the client reached);
  // unspecified for a request that was not read from a connection.
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Reads the next body bytes into `buf` (chunked framing removed) and returns their count; 0
  // means the body is complete (or `buf` is empty). Fails when the client breaks off or sends a
  // malformed body. Works before and after the connection was taken over; one read at a time.
  // When the client waits for "100 Continue", the first read sends it (unless taken over).
  boost::asio::awaitable<Outcome<std::size_t>> ReadBody(std::span<std::uint8_t> buf);

 private:
  friend struct detail::Exchange;
  friend class TakenConnection;
  ServerRequest() = default;

  std::string method_, target_, proto_, host_;
  RequestUrl url_;
  std::vector<HeaderField> fields_;
  std::shared_ptr<detail::Conn> conn_;
};

// A connection taken over from the server: the handler owns it and closes it (destruction
// closes it too). The handler reads and writes the raw socket; TakeBuffered gives it first the
// bytes the server had already read past the request head (read the body through
// ServerRequest::ReadBody instead, which removes chunked framing). An empty object (a second
// TakeOver) has no socket.
class TakenConnection {
 public:
  TakenConnection() = default;
  TakenConnection(TakenConnection&&) noexcept = default;
  TakenConnection& operator=(TakenConnection&& other) noexcept;
  ~TakenConnection();

  explicit operator bool() const { return state_ != nullptr; }

  // The raw socket.
  boost::asio::ip::tcp::socket& Socket();
  // The bytes read from the socket and not parsed (what followed the request head), once.
  std::vector<std::uint8_t> TakeBuffered();
  // Closes the connection.
  void Close();
  // Closes it as the server closes a connection after its last answer: ends our side, then drops
  // what the client still sends until it closes too or a short linger time ends.
  boost::asio::awaitable<void> CloseGracefully();

  // Moves the connection to the loop `ex`: its descriptor is wrapped anew there, with the bytes
  // not yet parsed and the body still to come. When given, `r` (the request it was taken over
  // with) reads that body from the moved connection; without it the body is not readable. Call
  // on the server's loop; from then on use the result and `r` on `ex` only. This object is empty
  // afterwards.
  Outcome<TakenConnection> MoveTo(boost::asio::any_io_executor ex, ServerRequest* r = nullptr);

 private:
  friend class ResponseWriter;
  explicit TakenConnection(std::shared_ptr<detail::TakenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TakenState> state_;
};

// How a handler answers one request. Valid for the duration of the handler call.
class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sends the whole answer: status (200..999), the given fields, Content-Length and the body (no
  // body for HEAD, 204 and 304). The server frames the body itself, so Content-Length and
  // Transfer-Encoding among `fields` are dropped; line breaks in fields become blanks. A
  // "Connection: close" field closes the connection after it; the server closes it too when the
  // request asks so, its body was not read to the end, or the server is shutting down. Fails when
  // already answered, taken over, or the write fails.
  boost::asio::awaitable<Outcome<void>> Reply(unsigned status, std::vector<HeaderField> fields,
                                              std::string_view body);
  // Reply with a Content-Type field (none when `content_type` is empty).
  boost::asio::awaitable<Outcome<void>> Reply(unsigned status, std::string_view content_type,
                                              std::string_view body);
  bool Replied() const;

  // Takes the connection over (see TakenConnection). A handler that returns without answering
  // or taking over gets an empty "200 OK". A second call returns an empty object.
  TakenConnection TakeOver();

 private:
  friend struct detail::Exchange;
  explicit ResponseWriter(detail::Exchange& exchange) : x_(exchange) {}
  detail::Exchange& x_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Handles one request completely. Exceptions are caught, logged and end the connection.
  virtual boost::asio::awaitable<void> Handle(ResponseWriter& w, ServerRequest& r) = 0;
};

class HttpServer {
 public:
  // A connection whose request head has not come whole within `head_limit` of
  // the server starting to wait for it (after accepting, or after the previous
  // answer), or whose answer has not gone out whole within it, is closed. With
  // `max_connections` connections of its own, the server accepts no more until
  // one ends: new ones wait in the system's listen queue.
  HttpServer(boost::asio::any_io_executor ex, std::shared_ptr<Handler> handler,
             std::chrono::steady_clock::duration head_limit =
                 std::chrono::steady_clock::duration::max(),
             std::size_t max_connections = std::numeric_limits<std::size_t>::max());
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener and the connections the server still owns (not taken-over ones).
  // Destroy on the executor's thread or while it does not run.
  ~HttpServer();

  // Binds and listens at once: "host:port", ":port" (all interfaces), "[v6 literal]:port". A host
  // name is looked up and its first address used, IPv4 first. Fails for a malformed address, a
  // failed bind (say, the port is in use), a second Listen, or after Shutdown.
  Outcome<void> Listen(std::string_view host_port);
  // The bound address (port 0 resolved); unspecified before Listen.
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts connections until Shutdown, then returns Errc::server_closed ("http: Server
  // closed"); it never ends without a failure. A temporary accept
  // failure (out of descriptors, buffers or memory, an aborted connection) is logged and retried
  // after a pause of 5 ms doubling up to 1 s. Fails at once when not listening or already serving.
  boost::asio::awaitable<Failure> Serve();

  // Stops listening and closes idle connections at once; requests in progress go on (Shutdown
  // waits for them).
  void StopListening();
  // Serves a connection accepted elsewhere as if it had been accepted here, `read` being the
  // bytes already read from it (the start of its first request). The socket must belong to the
  // server's executor; call on that executor. Closed at once when the server is shutting down.
  void Adopt(boost::asio::ip::tcp::socket socket, std::span<const std::uint8_t> read);

  // Stops listening, closes idle connections, then waits (no deadline) until every request in
  // progress has been answered and its connection closed. Taken-over connections are not the
  // server's and are left alone. Works before and without Serve; a second call only waits again.
  boost::asio::awaitable<void> Shutdown();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace vantrel::net
