// BatchingStream: the layer under the tunnel's WebSocket that turns many
// message writes into one socket write.
//
// Beast writes each frame it makes itself (the handshake, and the pongs and
// close frames it writes from inside a read) with one or more writes to its
// next layer. Here those writes only append to a buffer, complete at once and
// go to the socket at once. The tunnel's writer hands over its own ready frames
// (WriteFrames), which go out in one gathered write with what waits before
// them. Only one socket write is ever in flight, so frames never interleave,
// and anything written meanwhile follows in order. A write that makes no
// progress for the write limit closes the connection: the tunnel is then over
// (a half-written frame cannot be taken back, so nothing finer is possible).
//
// The teardown Beast runs after a close frame is bounded too: the close frame
// goes out first (even from inside an open batch), then the connection ends.
// Only when the peer takes part in the close handshake (its close frame came,
// or we began the handshake) is the peer given the close wait to end the
// connection itself; a connection Beast fails (a protocol error of the peer)
// is closed at once, since the peer may never answer.
#pragma once

#include "common/condition.hpp"
#include "tunnel/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace vantrel::tunnel {

template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<State>(next_.get_executor())) {}
  BatchingStream(BatchingStream&& other) noexcept
      : next_(std::move(other.next_)), state_(std::move(other.state_)) {}
  BatchingStream& operator=(BatchingStream&&) = delete;
  ~BatchingStream() {
    if (!state_) return;
    state_->owner = nullptr;
    state_->watchdog.cancel();
    state_->flushed.NotifyAll();
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // How long one socket write may go without completing before the connection is closed.
  void SetWriteLimit(std::chrono::steady_clock::duration limit) { state_->limit = limit; }

  // How long a teardown waits for the close frame to leave and the peer to end the connection.
  void SetCloseWait(std::chrono::steady_clock::duration wait) { state_->close_wait = wait; }
  // The peer takes part in the close handshake: a teardown waits for it to end the connection.
  void PeerCloses() { state_->peer_closes = true; }

  // Writes whole `frames` after every byte written so far, with one gathered
  // socket write (the bytes waiting before them go in it too), and waits until
  // they are on the socket; the error that stopped the writing, if any. The
  // buffers must stay valid until then.
  boost::asio::awaitable<boost::system::error_code> WriteFrames(
      std::span<const boost::asio::const_buffer> frames) {
    std::shared_ptr<State> st = state_;
    st->owner = this;
    if (!co_await st->flushed.WaitUntil([&] { return st->failed || !st->writing; })) {
      co_return boost::asio::error::operation_aborted;
    }
    if (st->failed) co_return st->failed;
    st->writing = true;
    st->wire.swap(st->pending);
    st->gather.clear();
    if (!st->wire.empty()) st->gather.emplace_back(boost::asio::buffer(st->wire));
    st->gather.insert(st->gather.end(), frames.begin(), frames.end());
    st->gathered = boost::asio::buffer_size(frames);
    st->write_began = std::chrono::steady_clock::now();
    Watch(st);
    auto [ec, n] = co_await boost::asio::async_write(
        next_, st->gather, boost::asio::as_tuple(boost::asio::use_awaitable));
    st->gather.clear();
    st->gathered = 0;
    WriteDone(st, ec);
    co_return st->failed;
  }

  // Bytes appended and not yet on the socket.
  std::size_t Unwritten() const {
    return state_->pending.size() + state_->wire.size() + state_->gathered;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          std::shared_ptr<State> st = state_;
          st->owner = this;
          const std::size_t n = boost::asio::buffer_size(bufs);
          if (!st->failed && !st->writing && st->pending.empty() && n >= kDirectWrite) {
            // A large frame with nothing before it goes out as it is, without a
            // copy; what is written meanwhile waits behind it, in order.
            WriteDirect(st, bufs, std::move(handler));
            return;
          }
          boost::system::error_code ec = st->failed;
          if (!ec) {
            for (auto it = boost::asio::buffer_sequence_begin(bufs);
                 it != boost::asio::buffer_sequence_end(bufs); ++it) {
              const boost::asio::const_buffer b(*it);
              const auto* p = static_cast<const char*>(b.data());
              st->pending.insert(st->pending.end(), p, p + b.size());
            }
            StartWrite(st);
          }
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), ec, n = ec ? 0 : n]() mutable {
            std::move(h)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  struct State {
    explicit State(const executor_type& ex)
        : flushed(ex), drained(ex), watchdog(ex) {}
    BatchingStream* owner = nullptr;  // null once the stream is gone
    std::vector<char> pending;        // appended since the last socket write began
    std::vector<char> wire;           // the bytes of the socket write in flight
    // The pieces of a gathered write in flight (WriteFrames), and its frames' bytes.
    std::vector<boost::asio::const_buffer> gather;
    std::size_t gathered = 0;
    bool writing = false;
    bool watching = false;
    boost::system::error_code failed;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60);
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(5);
    bool peer_closes = false;
    std::chrono::steady_clock::time_point write_began;
    Condition flushed;  // notified whenever a socket write ends
    Condition drained;  // the same, for a teardown
    boost::asio::steady_timer watchdog;
  };

  // Frames at least this large skip the batch buffer when the socket is idle.
  static constexpr std::size_t kDirectWrite = 16 * 1024;

  // The end of any socket write: the next one starts unless a batch is open.
  static void WriteDone(const std::shared_ptr<State>& st, const boost::system::error_code& ec) {
    st->writing = false;
    st->wire.clear();
    if (ec && !st->failed) st->failed = ec;
    StartWrite(st);
    st->flushed.NotifyAll();
    st->drained.NotifyAll();
  }

  template <class ConstBuffers, class Handler>
  static void WriteDirect(const std::shared_ptr<State>& st, const ConstBuffers& bufs,
                          Handler&& handler) {
    st->writing = true;
    st->write_began = std::chrono::steady_clock::now();
    Watch(st);
    boost::asio::async_write(
        st->owner->next_, bufs,
        [st, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                 std::size_t n) mutable {
          WriteDone(st, ec);
          std::move(h)(ec, n);
        });
  }

  static void StartWrite(const std::shared_ptr<State>& st) {
    if (st->writing || st->pending.empty() || st->failed || st->owner == nullptr) return;
    st->writing = true;
    st->wire.swap(st->pending);
    st->write_began = std::chrono::steady_clock::now();
    Watch(st);
    boost::asio::async_write(
        st->owner->next_, boost::asio::buffer(st->wire),
        [st](boost::system::error_code ec, std::size_t) { WriteDone(st, ec); });
  }

  // One timer for all writes: it wakes at most once per limit and closes the
  // connection when the write in flight began more than a limit ago. It is
  // set again only when a shorter limit asks for an earlier wake-up.
  static void Watch(const std::shared_ptr<State>& st) {
    const auto due = st->write_began + st->limit;
    if (st->watching && st->watchdog.expiry() <= due) return;
    st->watching = true;
    st->watchdog.expires_at(due);
    st->watchdog.async_wait([st](boost::system::error_code ec) {
      if (ec) return;  // set again, or the stream is gone
      st->watching = false;
      if (!st->writing || st->owner == nullptr) return;
      if (std::chrono::steady_clock::now() - st->write_began >= st->limit) {
        st->failed = Errc::write_timeout;
        boost::beast::close_socket(boost::beast::get_lowest_layer(st->owner->next_));
        st->flushed.NotifyAll();
        return;
      }
      Watch(st);
    });
  }

  template <class Handler>
  friend void AsyncTeardownOf(boost::beast::role_type role, BatchingStream& stream,
                              Handler&& handler) {
    boost::asio::co_spawn(
        stream.get_executor(), Teardown(stream.state_, role),
        [h = std::forward<Handler>(handler)](std::exception_ptr,
                                             boost::system::error_code ec) mutable {
          std::move(h)(ec);
        });
  }

  static boost::asio::awaitable<boost::system::error_code> Teardown(std::shared_ptr<State> st,
                                                                    boost::beast::role_type role) {
    namespace asio = boost::asio;
    if (st->owner == nullptr) co_return asio::error::operation_aborted;
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer limit(st->drained.get_executor(), st->close_wait);
    limit.async_wait([st, expired](boost::system::error_code ec) {
      if (ec || st->owner == nullptr) return;
      *expired = true;
      boost::beast::close_socket(boost::beast::get_lowest_layer(st->owner->next_));
    });
    // The close frame may wait behind messages of the writer.
    StartWrite(st);
    co_await st->drained.WaitUntil(
        [&] { return st->failed || *expired || (!st->writing && st->pending.empty()); });
    boost::system::error_code ec = st->failed;
    if (!ec && !*expired && st->owner != nullptr) {
      if (st->peer_closes) {
        auto token = asio::as_tuple(asio::use_awaitable);
        std::tie(ec) = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [&](auto handler) {
              using boost::beast::websocket::async_teardown;
              async_teardown(role, st->owner->next_, std::move(handler));
            },
            token);
      } else {
        boost::beast::close_socket(boost::beast::get_lowest_layer(st->owner->next_));
      }
    }
    limit.cancel();
    if (*expired) ec = asio::error::timed_out;
    co_return ec;
  }

  Next next_;
  std::shared_ptr<State> state_;
};

template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& stream,
                    Handler&& handler) {
  AsyncTeardownOf(role, stream, std::forward<Handler>(handler));
}

}  // namespace vantrel::tunnel
