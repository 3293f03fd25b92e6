// FrontEnds: the fixture of the local front-end tests. A client stack (tunnel
// multiplexer, SOCKS5 listener, HTTP proxy, connection record) runs on its own
// loop against a tunnel server (the loopback server, or a scripted one in
// ScriptedTunnel) that runs with the origins on another loop.
//
// Waits are on events: the loopback server, the log capture and the
// connection record each bump a ChangeSignal when they change, and the waits
// below re-check their condition on it, with a bound. What the client gives no
// event for (its count of open streams, its spill peak) is re-checked on a
// short timer in WaitOnClient, also with a bound.
#pragma once

#include "common/condition.hpp"
#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "net/http_server.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/listener.hpp"
#include "support/change_signal.hpp"
#include "support/raw_conn.hpp"
#include "support/support.hpp"
#include "support/ws_peer.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::string_view kSocksOk("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline constexpr std::string_view kConnectOk = "HTTP/1.1 200 Connection established\r\n\r\n";
// The version record the scripted and loopback servers send.
inline constexpr std::string_view kServerVersion =
    R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
    "\n";

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- SOCKS5 bytes ---------------------------------------------------------------------------

inline std::string Greeting(std::string methods = std::string(1, '\0')) {
  return std::string{'\x05', static_cast<char>(methods.size())} + methods;
}
inline std::string Port(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}
inline std::string Ipv4Request(std::uint16_t port, char cmd = '\x01') {
  return std::string{'\x05', cmd, '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'} + Port(port);
}
inline std::string DomainRequest(std::string_view name, std::uint16_t port) {
  return std::string{'\x05', '\x01', '\x00', '\x03', static_cast<char>(name.size())} +
         std::string(name) + Port(port);
}

// The front end an application goes through: SOCKS5, CONNECT on the SOCKS5
// port, CONNECT on the HTTP proxy port, a plain HTTP request.
enum class Front { socks5, connect, http_connect, http };

// ---- log capture ----------------------------------------------------------------------------

// Keeps every log record; counts them by level and message prefix, and lets a
// test wait for a record.
class RecordLog : public log::Output {
 public:
  void Write(std::string_view record) override;
  bool IsTerminal() const override { return false; }

  // Records at error level whose message starts with `prefix`.
  std::size_t Count(std::string_view prefix) const { return AtLevel("error", prefix); }
  // Waits until `n` error records start with `prefix`.
  bool WaitCount(std::string_view prefix, std::size_t n) {
    return WaitUntil([&] { return Count(prefix) >= n; });
  }
  // Records at warning level whose message starts with `prefix`.
  std::size_t Warnings(std::string_view prefix) const { return AtLevel("warning", prefix); }
  // Records at `level` whose message starts with `prefix`.
  std::size_t AtLevel(std::string_view level, std::string_view prefix) const;
  std::string All() const;
  // Whether `cond` held before `limit`, checked again after every record.
  bool WaitUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return changed_.WaitUntil(cond, limit);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  ChangeSignal changed_;
};

// ---- origins on the server loop -------------------------------------------------------------

// An HTTP origin that keeps connections alive. "/echo" answers with the request
// body; any other path with a line naming the request.
class Origin : public net::Handler {
 public:
  struct Seen {
    std::string method, target, host, body;
    std::vector<net::HeaderField> fields;
  };

  boost::asio::awaitable<void> Handle(net::ResponseWriter& w, net::ServerRequest& r) override;
  std::vector<Seen> Requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// An origin that answers the first request of each connection ("origin saw <method> <target>",
// with a Content-Length) and then keeps the connection open, whatever the request asked
// ("Connection: close" included), until it is stopped: a keep-alive origin with a long idle
// timeout. Keeps the request heads it got. Lives on the server loop.
class StubbornOrigin : public std::enable_shared_from_this<StubbornOrigin> {
 public:
  explicit StubbornOrigin(boost::asio::any_io_executor ex);

  void Start();
  // On the server loop: closes the listener and every connection.
  void Stop();
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() const;

 private:
  static boost::asio::awaitable<void> Accept(std::shared_ptr<StubbornOrigin> self);
  static boost::asio::awaitable<void> Answer(std::shared_ptr<StubbornOrigin> self,
                                             std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;  // on the loop only
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// The byte at `offset` of every pattern origin's stream.
inline std::uint8_t PatternByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + offset / 251);
}

// ---- what the tunnel server received --------------------------------------------------------

struct Sent {
  std::string id, type, text;
  boost::json::value data;
};

// The tunnel messages among `texts` (others are skipped), with their data parsed.
std::vector<Sent> Decode(const std::vector<std::string>& texts);
// A string field of the message's data ("" when absent).
std::string Field(const Sent& m, std::string_view key);
// The data's tag; -1 when absent.
std::int64_t Tag(const Sent& m);
// The data's base64 payload, decoded.
std::string Payload(const Sent& m);

// The exact texts the client sends for an establish and a data message.
std::string EstText(const std::string& id, int type, const std::string& addr,
                    std::optional<std::string_view> data);
std::string DataText(const std::string& id, int tag, std::string_view bytes);

// ---- the fixture: tunnel server, client stack, origins --------------------------------------

struct StackOptions {
  bool http = true;                // the HTTP proxy (and CONNECT on the SOCKS5 port)
  bool http_abort = false;         // the loopback server answers plain HTTP with tag 2
  tunnel::MuxOptions mux{};        // the client's multiplexer
  proxy::ListenerPeriods local{};  // the local handshake limit, the wait for a tunnel that is down
  bool early_reply = false;        // SOCKS5 and CONNECT answered by the client itself
};

// A flag a coroutine can wait for.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : changed_(ex) {}
  void Set() {
    set_ = true;
    changed_.NotifyAll();
  }
  boost::asio::awaitable<void> Wait() {
    co_await changed_.WaitUntil([this] { return set_; });
  }
  bool IsSet() const { return set_; }

 private:
  Condition changed_;
  bool set_ = false;
};

class FrontEnds : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The loopback tunnel server, then the client against it.
  void Start(StackOptions o = {});
  // Dials the tunnel, exchanges versions, starts the reader, the listener and the HTTP proxy.
  void StartClient(const std::string& url, StackOptions o);
  // The shutdown order of a running client: the tunnel ends every relay, then
  // the listener (waiting for its relays) and the HTTP proxy stop.
  void StopClient();

  std::uint16_t SocksPort() { return socks_->LocalEndpoint().port(); }
  std::uint16_t HttpPort() { return http_->LocalEndpoint().port(); }
  std::string SocksAddr() { return "127.0.0.1:" + std::to_string(SocksPort()); }
  std::string HttpAddr() { return "127.0.0.1:" + std::to_string(HttpPort()); }

  // An HTTP origin on `host_port`; nullptr when it cannot listen there.
  std::shared_ptr<Origin> StartOrigin(std::string host_port, std::uint16_t* port);
  void StopOrigins();
  std::shared_ptr<StubbornOrigin> StartStubbornOrigin();
  // A TCP origin that sends "bye" and closes every connection it accepts.
  std::uint16_t StartByeOrigin();
  // A TCP origin that sends `total` pattern bytes on every connection, then ends
  // its side, or (`then_quiet`) keeps the connection open until the peer ends it.
  std::uint16_t StartPatternOrigin(std::uint64_t total, bool then_quiet = false);

  // Messages the client sent after its version record.
  std::vector<Sent> SentMessages();
  std::vector<Sent> SentFor(const std::string& id);
  // Whether `cond` held before `limit`, checked again after every message the
  // loopback server receives.
  bool WaitSent(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return sent_changed_->WaitUntil(cond, limit);
  }
  // The id of the `nth` (from 0) establish message for `addr`, waiting for it.
  std::string WaitEst(const std::string& addr, std::size_t nth = 0);
  std::size_t EstCount();
  std::size_t FinishCount(const std::string& id);
  // Sends a message of its own through the tunnel and waits until the server has
  // it: everything the client sent before has arrived too.
  void Drain();

  std::vector<proxy::ConnStatus> Statuses();
  // Whether `cond` held before `limit`, checked again after every status change.
  bool WaitStatuses(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return status_changed_.WaitUntil(cond, limit);
  }
  bool WaitStatus(const std::string& addr, bool is_new, std::int64_t type);
  // The streams the client's multiplexer holds.
  std::size_t ProxyCount();
  // Waits until `cond` holds for state of the client that changes without an
  // event a test can wait on: checked on the client loop every few
  // milliseconds, with a bound.
  bool WaitOnClient(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the client's multiplexer holds no stream.
  bool WaitNoStreams() {
    return WaitOnClient([&] { return mux_->StreamCount() == 0; });
  }

  // Sends "ping" on `app` past its handshake, expects it echoed, closes, and
  // checks the messages of the `nth` stream to `addr`: "est", the first data
  // (when any), "ping", and exactly one "finish".
  void ExpectRelayedAndFinished(RawConn& app, const std::string& addr, std::size_t nth,
                                std::int64_t proxy_type, const std::string& first_data);

  // A loopback port nobody listens on.
  std::uint16_t UnusedPort();
  // A SOCKS5 connection through the listener to 127.0.0.1:`port`, past the reply.
  std::unique_ptr<RawConn> SocksTo(std::uint16_t port);

  EventLoop server_loop_;
  EventLoop client_loop_;
  std::shared_ptr<RecordLog> logs_ = std::make_shared<RecordLog>();
  std::shared_ptr<log::Output> previous_log_;

  std::unique_ptr<tools::loopback::LoopbackServer> server_;
  // Bumped by the loopback server on every message; shared with the server,
  // which may outlive the fixture on its loop.
  std::shared_ptr<ChangeSignal> sent_changed_ = std::make_shared<ChangeSignal>();
  std::vector<std::shared_ptr<net::HttpServer>> origins_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> raw_origins_;
  std::vector<std::shared_ptr<StubbornOrigin>> stubborn_;

  std::shared_ptr<tunnel::TunnelMux> mux_;
  std::shared_ptr<proxy::ConnRecord> record_;
  std::unique_ptr<proxy::Listener> socks_;
  log::Level previous_level_ = log::Level::Info;
  std::shared_ptr<net::HttpServer> http_;
  std::shared_ptr<Event> reader_done_, serve_done_, http_done_;

  std::mutex mu_;
  std::vector<proxy::ConnStatus> statuses_;
  ChangeSignal status_changed_;
};

// The fixture against a scripted tunnel server instead of the loopback one.
class ScriptedTunnel : public FrontEnds {
 protected:
  void StartScripted(ScriptedWsServer::Script script, StackOptions o = {});
  void TearDown() override;

  // Sends the server's version record, reads the client's and then its first
  // "est"; gives that stream's id.
  static boost::asio::awaitable<std::string> Handshake(ServerWs& ws);
  static std::string Data(const std::string& id, std::int64_t tag, std::string_view bytes) {
    return DataText(id, static_cast<int>(tag), bytes);
  }

  std::unique_ptr<ScriptedWsServer> peer_;
};

}  // namespace vantrel::testing
