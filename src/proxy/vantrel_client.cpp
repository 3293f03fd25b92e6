// The local listener and the relay of one application connection.
#include "proxy/vantrel_client.hpp"

#include "common/log.hpp"
#include "net/listen.hpp"
#include "proxy/conn_records.hpp"
#include "tunnel/messages.hpp"
#include "proxy/proxy_client_https.hpp"
#include "proxy/proxy_client_socks5.hpp"
#include "tunnel/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vantrel::wss {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::size_t kCopyChunk = 32768;
constexpr std::size_t kDoneQueue = 2;
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

constexpr std::string_view kOnlySocksOrHttp = "only socks5 or http(s) proxy";
constexpr std::string_view kAcceptFormat = "tcp accept error: %w";
constexpr std::string_view kReplyError = "reply error: ";
constexpr std::string_view kTransError = "trans error: ";
constexpr std::string_view kWriteError = "write error: ";
constexpr std::string_view kCloseError = "close error";

const Socks5Client kSocks5;
const HttpsClient kHttps;

using DoneQueue = asio::experimental::channel<void(boost::system::error_code, Done)>;

// A signal that finds the queue full is dropped: neither the tunnel's reader
// nor the copy task ever waits on it.
void Signal(DoneQueue& queue, Done done) { queue.try_send(boost::system::error_code{}, std::move(done)); }

// Copies application bytes to the tunnel, one message per read. It holds no
// buffer while the application is silent: it waits until bytes are readable.
asio::awaitable<void> CopyToTunnel(tcp::socket& conn, WebSocketWriter& writer, DoneQueue& done,
                                   Context finished) {
  std::unique_ptr<std::uint8_t[]> chunk;  // not zero-filled: the read overwrites what is sent
  Error copy_err;
  while (true) {
    auto [wait_ec] = co_await conn.async_wait(tcp::socket::wait_read, kUseTuple);
    if (wait_ec) {
      copy_err = Error::FromCode(wait_ec);
      break;
    }
    if (!chunk) chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunk);
    boost::system::error_code ec;
    const std::size_t n = conn.read_some(asio::buffer(chunk.get(), kCopyChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) break;
    if (ec) {
      copy_err = Error::FromCode(ec);
      break;
    }
    auto [written, err] = co_await writer.Write({chunk.get(), n});
    if (err) {
      copy_err = err;
      break;
    }
    chunk.reset();  // silent again: give the buffer back
  }
  if (copy_err) log::Error(std::string(kWriteError) + copy_err.Message());
  Signal(done, Done{true, {}});
  finished.Cancel();
}

}  // namespace

const Error& ConnCloseByClient() {
  static const Error err = Error::New("conn closed by client");
  return err;
}

Client::Client(asio::any_io_executor ex)
    : ex_(ex), tcpl_(ex), relays_ended_(Context::WithCancel(Context())), backoff_(ex) {}

Client::~Client() = default;

Error Client::Listen(std::string_view addr) { return net::ListenTcp(ex_, tcpl_, addr); }

tcp::endpoint Client::LocalEndpoint() const {
  boost::system::error_code ec;
  return tcpl_.local_endpoint(ec);
}

asio::awaitable<Error> Client::ListenAndServe(std::shared_ptr<ConnRecord> record,
                                              std::shared_ptr<WebSocketClient> wsc,
                                              std::string addr, bool http_enabled,
                                              std::function<void()> on_listening) {
  if (auto err = Listen(addr)) co_return err;
  auto awaited = co_await Serve(std::move(record), std::move(wsc), http_enabled, std::move(on_listening));
  co_return awaited;
}

asio::awaitable<Error> Client::Serve(std::shared_ptr<ConnRecord> record,
                                     std::shared_ptr<WebSocketClient> wsc, bool http_enabled,
                                     std::function<void()> on_listening) {
  if (!tcpl_.is_open()) co_return Error::New("not a tcp listener");
  if (on_listening) on_listening();
  auto backoff = kFirstBackoff;
  while (true) {
    if (stop_) co_return StoppedError();
    auto [ec, conn] = co_await tcpl_.async_accept(kUseTuple);
    if (ec && !stop_ && net::TemporaryAcceptError(ec)) {
      log::Error(std::string(kAcceptFormat.substr(0, kAcceptFormat.size() - 2)) + ec.message(),
                 {log::F("retry in", fmt::format("{}ms", backoff.count()))});
      backoff_.expires_after(backoff);
      co_await backoff_.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    if (ec) co_return Error::Wrap(kAcceptFormat, Error::FromCode(ec));
    backoff = kFirstBackoff;
    boost::system::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    Spawn(ex_, ServeConn(std::move(conn), record, wsc, http_enabled), "local connection");
  }
}

asio::awaitable<void> Client::ServeConn(tcp::socket conn, std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<WebSocketClient> wsc, bool http_enabled) {
  auto [recognised, err] = co_await Reply(conn, http_enabled);
  if (err) {
    log::Error(std::string(kReplyError) + err.Message());
    co_return;  // `conn` closes with this frame
  }
  // The first read's 1 KiB buffer carries the first data; an idle relay must
  // not hold it for its whole life.
  recognised.Request.FirstData.shrink_to_fit();
  ++live_;
  const ConnStatus opened{recognised.Request.Addr, true, recognised.ProxyType};
  record->Update(opened);
  auto trans_err = co_await transData(*wsc, conn, recognised);
  if (trans_err) {
    log::Error(std::string(kTransError) + trans_err.Message());
  }
  record->Update(ConnStatus{opened.Address, false, opened.Type});
  if (--live_ == 0 && closed_) relays_ended_.Cancel();
  boost::system::error_code ignored;
  conn.shutdown(tcp::socket::shutdown_both, ignored);
  conn.close(ignored);
}

asio::awaitable<Result<Recognised>> Client::Reply(tcp::socket& conn, bool http_enabled) {
  using R = Result<Recognised>;
  std::vector<std::uint8_t> first(kFirstReadSize);
  auto [ec, n] = co_await conn.async_read_some(asio::buffer(first), kUseTuple);
  if (ec) co_return R{{}, Error::FromCode(ec)};
  first.resize(n);
  const ProxyInterface* front = nullptr;
  if (kSocks5.Trigger(first)) {
    front = &kSocks5;
  } else if (http_enabled && kHttps.Trigger(first)) {
    front = &kHttps;
  } else {
    co_return R{{}, Error::New(std::string(kOnlySocksOrHttp))};
  }
  Recognised out;
  out.ProxyType = front->ProxyType();
  out.EstablishData = front->EstablishData(first);
  auto [request, perr] = co_await front->ParseHeader(conn, std::move(first));
  if (perr) co_return R{{}, perr};
  out.Request = std::move(request);
  co_return R{std::move(out), {}};
}

asio::awaitable<Error> Client::transData(WebSocketClient& wsc, tcp::socket& conn,
                                         const Recognised& request) {
  auto ex = wsc.executor();
  // Shared with the callbacks, which run on the tunnel's reader and may still
  // be running when the relay ends: the relay waits for them before it returns.
  struct Relay {
    explicit Relay(const asio::any_io_executor& e) : done(e, kDoneQueue) {}
    DoneQueue done;
    bool tunnel_gone = false;  // the tunnel's end came before any end signal
    bool ending = false;
    int writing = 0;  // data callbacks writing to the application
    Context idle = Context::WithCancel(Context());
  };
  auto relay = std::make_shared<Relay>(ex);
  auto [entry, new_err] = wsc.NewProxy(
      [relay, &conn](const ConnId&, ServerData& data) -> asio::awaitable<void> {
        if (relay->ending) co_return;
        ++relay->writing;
        auto [ec, n] = co_await asio::async_write(conn, asio::buffer(data.Data), kUseTuple);
        if (ec) Signal(relay->done, Done{true, Error::FromCode(ec)});
        if (--relay->writing == 0 && relay->ending) relay->idle.Cancel();
      },
      [relay](const ConnId&, bool tell) { Signal(relay->done, Done{tell, {}}); },
      [relay](const ConnId&, const Error& err) {
        if (err) Signal(relay->done, Done{true, err});
      });
  if (new_err) co_return new_err;
  const ConnId id = entry->Id;

  std::optional<std::span<const std::uint8_t>> est_data;
  if (request.EstablishData) est_data = std::span<const std::uint8_t>(*request.EstablishData);
  auto err = co_await entry->Establish(wsc, est_data, request.ProxyType, request.Request.Addr);
  if (err) {
    wsc.RemoveProxy(id);
    auto close_err = co_await wsc.TellClose(id);
    if (close_err) {
      log::Error(std::string(kCloseError) + close_err.Message());
    }
    co_return err;
  }

  const Context writer_ctx = Context::WithCancel(Context());
  auto writer = NewWebSocketWriterWithMutex(wsc, id, writer_ctx);
  const Context copy_finished = Context::WithCancel(Context());
  bool copying = false;
  // Bytes the application sent after its request go first, right after "est".
  if (!request.Request.FirstData.empty()) {
    auto [n, write_err] = co_await writer->Write(request.Request.FirstData);
    if (write_err) {
      log::Error(std::string(kWriteError) + write_err.Message());
      Signal(relay->done, Done{true, {}});
    }
  }
  if (!relay->done.ready()) {
    copying = true;
    Spawn(ex, CopyToTunnel(conn, *writer, relay->done, copy_finished), "copy to tunnel");
  }

  // One end signal; or the tunnel itself has ended and nothing can come any more.
  // The tunnel's end joins the queue as a signal of its own rather than racing
  // the queue with `||`, whose two spawned waiters cost an idle relay ~3 KB.
  auto on_tunnel_end = wsc.Ended().OnDone([r = relay.get()] {
    if (!r->done.ready()) r->tunnel_gone = true;
    Signal(r->done, Done{false, {}});
  });
  auto [receive_ec, first_end] = co_await relay->done.async_receive(kUseTuple);
  on_tunnel_end.Reset();
  const bool tunnel_gone = relay->tunnel_gone;
  Done end;
  if (!tunnel_gone && !receive_ec) end = std::move(first_end);
  relay->ending = true;
  wsc.RemoveProxy(id);
  Error result = end.err;
  if (!tunnel_gone && end.tell) result = co_await wsc.TellClose(id);

  co_await writer->CloseWsWriter();
  // Stop what still uses the connection and the writer, and let it finish.
  boost::system::error_code ignored;
  conn.cancel(ignored);
  conn.shutdown(tcp::socket::shutdown_receive, ignored);
  if (copying) co_await copy_finished.Wait();
  if (relay->writing > 0) co_await relay->idle.Wait();
  co_return result;
}

asio::awaitable<Error> Client::Close(bool wait) {
  if (closed_) co_return Error();
  closed_ = true;
  stop_ = true;
  boost::system::error_code ec;
  tcpl_.close(ec);
  backoff_.cancel();
  if (wait && live_ > 0) co_await relays_ended_.Wait();
  co_return ec ? Error::FromCode(ec) : Error();
}

}  // namespace vantrel::wss
