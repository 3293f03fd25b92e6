// The relay routine.
#include "proxy/relay.hpp"

#include "proxy/relay_log.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>

namespace vantrel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tunnel::StreamEnd;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Each "data" message carries at most this much ...
constexpr std::size_t kCopyChunk = 32768;
// ... and a read takes up to this much, so an application that sends fast
// costs a read and a wake-up per four messages, not per message.
constexpr std::size_t kReadMost = 4 * kCopyChunk;

// The buffer the uploads of this thread read into: a read and the messages
// made of it are one step, with no wait between, so one buffer serves them
// all and an idle relay holds none.
std::span<std::uint8_t> ReadBuffer() {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReadMost);
  return {buffer.get(), kReadMost};
}
constexpr std::string_view kWriteError = "write error: ";

// `peer_done`: the application's end of stream was read, so nothing unread is
// left and the close alone sends the FIN after what the application is owed.
void CloseLocal(tcp::socket& local, bool reset, bool peer_done) {
  boost::system::error_code ignored;
  if (reset) {
    local.set_option(asio::socket_base::linger(true, 0), ignored);
  } else if (!peer_done) {
    local.shutdown(tcp::socket::shutdown_both, ignored);
  }
  local.close(ignored);
}

// The upload, then the stream's end as the multiplexer settles it.
asio::awaitable<bool> UploadThenSettle(tunnel::TunnelMux& mux, tunnel::Stream& s,
                                       asio::awaitable<bool> upload,
                                       boost::system::error_code& result) {
  const bool peer_done = co_await std::move(upload);
  // The upload ends only once the stream has ended; make sure of it.
  s.End(StreamEnd::app_closed);
  result = mux.Settle(s);
  co_return peer_done;
}

}  // namespace

// It holds no buffer of its own: it waits until bytes are readable.
asio::awaitable<bool> CopyToTunnel(tunnel::TunnelMux& mux, tunnel::Stream& s, tcp::socket& local) {
  bool counted_waiting = false;  // told the flow its bytes wait, and none moved since
  while (!s.ended()) {
    auto [wait_ec] = co_await local.async_wait(
        tcp::socket::wait_read, asio::bind_cancellation_slot(s.upload_slot(), kUseTuple));
    if (s.ended()) break;
    // A tunnel slower than the application holds the application back: its
    // bytes are read once the tunnel's queue has room, and sent at once.
    if (!wait_ec && mux.socket().MustWaitForRoom()) {
      boost::system::error_code ignored;
      mux.UploadWaiting(s, local.available(ignored));
      counted_waiting = true;
      co_await mux.socket().WaitForRoom(s.upload_slot());
    }
    if (s.ended()) break;
    if (wait_ec) {
      LogRelayFailure(kWriteError, wait_ec, s.target());
      s.End(StreamEnd::app_closed);
      break;
    }
    const std::span<std::uint8_t> buffer = ReadBuffer();
    boost::system::error_code ec;
    const std::size_t n = local.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) {
      s.End(StreamEnd::app_closed);
      co_return true;
    }
    if (ec) {
      LogRelayFailure(kWriteError, ec, s.target());
      s.End(StreamEnd::app_closed);
      break;
    }
    boost::system::error_code sent;
    for (std::size_t at = 0; at < n && !sent; at += kCopyChunk) {
      sent = mux.SendData(s.id(), tunnel::kTagData,
                          {buffer.data() + at, std::min(kCopyChunk, n - at)});
    }
    if (sent) {
      LogRelayFailure(kWriteError, sent, s.target());
      s.End(StreamEnd::app_closed);
      break;
    }
    // Only bytes counted as waiting need the flow told that they moved.
    if (counted_waiting) {
      mux.UploadMoved(s);
      counted_waiting = false;
    }
  }
  co_return false;
}

// Bytes the application sends meanwhile (a pipelined request) are left
// unread, and watching stops: they are not for this exchange.
asio::awaitable<bool> WatchForClose(tunnel::Stream& s, tcp::socket& local) {
  while (!s.ended()) {
    auto [wait_ec] = co_await local.async_wait(
        tcp::socket::wait_read, asio::bind_cancellation_slot(s.upload_slot(), kUseTuple));
    if (s.ended()) co_return false;
    std::uint8_t probe = 0;
    boost::system::error_code ec = wait_ec;
    std::size_t n = 0;
    if (!ec) n = local.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) {
      s.End(StreamEnd::app_closed);
      co_return !ec;
    }
    break;
  }
  while (!s.ended()) co_await s.Wait();
  co_return false;
}

asio::awaitable<boost::system::error_code> Relay(tunnel::TunnelMux& mux,
                                                 std::shared_ptr<tunnel::Stream> stream,
                                                 tcp::socket& local, asio::awaitable<bool> upload) {
  tunnel::Stream& s = *stream;
  boost::system::error_code result;
  // The download on a coroutine of its own beside the upload, which runs on
  // in this one; its end is awaited below. Every idle relay pays for what
  // this costs: a parallel group spawned both and kept a group state, two
  // entry frames and two cancellation signals besides.
  asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)> download_ended(
      co_await asio::this_coro::executor, 1);
  asio::co_spawn(download_ended.get_executor(), mux.Download(s, local),
                 [&download_ended](std::exception_ptr error) {
                   download_ended.try_send(boost::system::error_code{}, error);
                 });
  std::exception_ptr failure;
  bool peer_done = false;
  try {
    peer_done = co_await UploadThenSettle(mux, s, std::move(upload), result);
  } catch (...) {
    failure = std::current_exception();
    s.Cut(StreamEnd::app_failed);  // the download must not wait for what never comes
  }
  auto [ended_ec, download_failure] = co_await download_ended.async_receive(kUseTuple);
  if (!failure) failure = download_failure;
  if (failure) std::rethrow_exception(failure);
  // A cut download must never look complete, nor may an application answered
  // early whose target then failed: reset unless the end was orderly.
  const StreamEnd why = s.end();
  const bool reset = s.cut() || why == StreamEnd::stalled || why == StreamEnd::tunnel_lost ||
                     why == StreamEnd::stopped || why == StreamEnd::bad_message ||
                     s.AnswerPending();
  CloseLocal(local, reset, peer_done);
  co_return result;
}

}  // namespace vantrel::proxy
