// TunnelMux: the tunnel multiplexer.
//
// Owns the tunnel's socket and the table of its streams. Front ends open a
// stream per local connection and send "est", "data" and "finish" for it;
// every send only queues the message for the socket's one writer. The single
// reader (Run) decodes every incoming message and hands it to the stream it
// names: the tunnel's Flow (tunnel/flow.hpp) places the bytes in the stream's
// queue in memory or in its spill on disk, which the stream's download writes
// to its application in order. The reader never touches an application's
// socket and never waits for one stream while the spill has room. When it
// would have to wait, idle streams whose bytes are in the way are ended
// ("finish" to the server, the local connection reset, one warning with the
// target), and the tunnel goes on. Apart from that, a stream that moves
// nothing at all for the idle limit while bytes wait either way is reset
// the same way, in anyone's way or not.
//
// Loop-bound: every member is used on the loop that made the multiplexer.
#pragma once

#include "common/conn_id.hpp"
#include "common/failure.hpp"
#include "net/headers.hpp"
#include "tunnel/flow.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/stream.hpp"
#include "tunnel/tunnel_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::net {
class HttpClient;
}

namespace vantrel::tunnel {

// Messages up to this size are read whole; a longer one is decoded piece by
// piece as it arrives (TakeLongMessage), whatever its shape.
inline constexpr std::size_t kWholeMessageMost = 256 * 1024;

struct MuxOptions {
  FlowLimits flow;
  std::string spill_dir;  // empty: DefaultSpillDir()
};

// Told when a stream is established and when it is settled, on the
// multiplexer's loop (the status view's list of connections).
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void Established(const Stream& s, std::int64_t proxy_type) = 0;
  virtual void Settled(const Stream& s) = 0;
};

class TunnelMux : public std::enable_shared_from_this<TunnelMux> {
 public:
  using Options = MuxOptions;
  explicit TunnelMux(std::shared_ptr<TunnelSocket> socket, Options options = Options());

  // Dials the server (TunnelSocket::Dial); the table starts empty.
  static boost::asio::awaitable<Outcome<std::shared_ptr<TunnelMux>>> Dial(
      std::string_view url, net::HttpClient& client, const net::HeaderMap& headers,
      std::chrono::steady_clock::duration limit, Options options = Options());

  TunnelSocket& socket() { return *socket_; }
  void SetObserver(std::shared_ptr<StreamObserver> observer) { observer_ = std::move(observer); }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // A new stream with a fresh id, already in the table (so no answer can miss
  // it). `target` names it in log lines; `wants_go_ahead` for plain HTTP.
  // Fails only when no id can be made.
  boost::system::result<std::shared_ptr<Stream>> Open(std::string target, bool wants_go_ahead);
  Stream* Find(const ConnId& id) const { return table_.Find(id); }
  std::size_t StreamCount() const { return table_.Size(); }
  std::size_t Buffered() const { return table_.Buffered(); }
  std::size_t PeakBuffered() const { return table_.PeakBuffered(); }
  // Bytes on their way to disk or on it, the streams holding them, the most at once.
  std::uint64_t Spilled() const { return flow_.Totals().spilled(); }
  std::size_t Spilling() const { return flow_.Spilling(); }
  std::uint64_t PeakSpilled() const { return flow_.PeakSpilled(); }
  // Whether the reader waits for room now, and how long it waited in all.
  bool ReaderWaiting() const { return reader_waiting_; }
  Clock::duration ReaderWaited() const;

  // Queues "est": `first` present (even empty) means "with_data". Logs
  // "json error:" + the error when it cannot be queued.
  boost::system::error_code Establish(const Stream& s,
                                      const std::optional<std::span<const std::uint8_t>>& first,
                                      std::int64_t proxy_type, std::string_view addr);
  // Queues one "data" message; tag 0 payload is dropped if the stream ends first.
  boost::system::error_code SendData(const ConnId& id, std::int64_t tag,
                                     std::span<const std::uint8_t> bytes);
  // Queues "finish".
  boost::system::error_code SendFinish(const ConnId& id);
  // The session's upload: `n` bytes of the application wait for room, or
  // some went out. A stream whose bytes wait either way and move none for the
  // idle limit (MuxOptions::flow) is reset, with one warning naming it.
  void UploadWaiting(const Stream& s, std::size_t n);
  void UploadMoved(const Stream& s);

  // Writes the stream's bytes to `local` in order, from its queue and its
  // spill, until the stream is settled and every byte it is owed is written,
  // or the download is stopped (a failed write ends the stream as app_failed).
  // The session runs it beside its upload.
  boost::asio::awaitable<void> Download(Stream& s, boost::asio::ip::tcp::socket& local);

  // The end of a stream as the multiplexer settles it: out of the table;
  // payload still queued for the server dropped unless the application closed
  // (its last bytes go before "finish"); "finish" sent unless the server ended
  // it or the tunnel is gone. Returns the stream's error, or the error of
  // sending "finish".
  boost::system::error_code Settle(Stream& s);

  // The reader: raises the read limit to `limit` and dispatches every message
  // until the connection fails (that error) or Close was called ("listener
  // stopped"). Every stream still open then ends.
  boost::asio::awaitable<boost::system::error_code> Run(std::uint64_t limit);
  // Whether the reader has returned.
  bool ended() const { return ended_; }

  // Ends every stream at once as stopped (their queues dropped), stops the
  // reader and performs the close handshake (status 1000).
  boost::asio::awaitable<boost::system::error_code> Close();

 private:
  boost::asio::awaitable<void> Deliver(Stream& s, std::vector<std::uint8_t> bytes);
  // One "data" message for `s`, or one piece of a long one: `data` holds its
  // tag and bytes, `data_err` what made it undecodable.
  boost::asio::awaitable<void> TakeData(Stream& s, ServerData& data,
                                        const boost::system::error_code& data_err);
  // A message too long to read whole, of which `head` was read: read piece
  // by piece (MessageReader), its payload handed to its stream part by part
  // as it arrives (each part through TakeData and so the flow). Errors
  // are the connection's.
  boost::asio::awaitable<boost::system::error_code> TakeLongMessage(std::string_view head);
  // "finish" for `s`.
  void TakeFinish(Stream& s);
  // Hands bytes past the stream's queue to its disk writer.
  void Spill(Stream& s, std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<void> WriteSpill(std::shared_ptr<Stream> s);
  // Ends a stream whose spill could not be written or read.
  void SpillFailed(Stream& s, const boost::system::error_code& ec);
  // Ends a stream the flow found idle and in the way.
  void EndIdle(const IdleEnd& idle);
  // Wakes the reader if it waits for room.
  void Progress();
  // Resets the streams stuck for the idle limit, until the reader returns.
  boost::asio::awaitable<void> WatchStuck();

  std::shared_ptr<TunnelSocket> socket_;
  boost::asio::any_io_executor ex_;
  std::string spill_dir_;
  StreamTable table_;
  Flow flow_;
  bool stopped_ = false;
  bool ended_ = false;
  bool reader_waiting_ = false;
  Clock::time_point wait_began_{};
  Clock::duration waited_{};
  boost::asio::steady_timer room_;  // the reader's wait for room
  std::shared_ptr<StreamObserver> observer_;
};

}  // namespace vantrel::tunnel
