// TunnelMux: the tunnel multiplexer.
//
// Owns the tunnel's socket and the table of its streams. Front ends open a
// stream per local connection and send "est", "data" and "finish" for it;
// every send only queues the message for the socket's one writer. The single
// reader (Run) decodes every incoming message and hands it to the stream it
// names: bytes go to the stream's inbound queue, which the stream's own
// download task writes to its application; the reader never touches an
// application's socket, and it never waits for one stream: it waits only
// past the cap on all buffered bytes, so memory stays bounded. The stall rule
// (tunnel/stall_rule.hpp) judges every stream that presses on the tunnel at
// once: one whose application fell behind is ended alone ("finish" to the
// server, its local connection reset, one warning with its target) when its
// window runs out, and the tunnel goes on.
//
// Loop-bound: every member is used on the loop that made the multiplexer.
#pragma once

#include "common/conn_id.hpp"
#include "common/failure.hpp"
#include "net/headers.hpp"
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

// Messages up to this size are read whole; a longer "data" message is decoded
// piece by piece as it arrives (TakeLongData).
inline constexpr std::size_t kWholeMessageMost = 256 * 1024;

// How long an application whose stream presses on the tunnel has to take its queue's worth.
inline constexpr std::chrono::seconds kStallLimit{5};

struct MuxOptions {
  Clock::duration stall_limit = kStallLimit;
  QueueLimits limits;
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

  // Starts the task that writes the stream's inbound bytes to `local`; it
  // ends once the stream is settled and its queue is written (or dropped).
  void StartDownload(const std::shared_ptr<Stream>& s, boost::asio::ip::tcp::socket& local);

  // The end of a stream as the multiplexer settles it: out of the table;
  // payload still queued for the server dropped unless the application closed
  // (its last bytes go before "finish"); "finish" sent unless the server ended
  // it or the tunnel is gone. Returns the stream's error, or the error of
  // sending "finish".
  boost::system::error_code Settle(Stream& s);
  // Waits until the download has returned; while bytes are left the stream
  // presses, and the download is stopped once the stall rule ends it. True
  // when it was stopped for that.
  boost::asio::awaitable<bool> JoinDownload(Stream& s);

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
  // A long "data" message whose `head` (its opening included) was read: its
  // pieces as they arrive, decoded and delivered one by one (each through the
  // stall rule). Errors are the connection's.
  boost::asio::awaitable<boost::system::error_code> TakeLongData(const DataOpening& opening,
                                                                 std::string_view head);
  boost::asio::awaitable<void> Download(std::shared_ptr<Stream> s,
                                        boost::asio::ip::tcp::socket& local);
  void EndStalled(Stream& s);
  // Wakes the reader if it waits for room.
  void Progress();
  // Ends every stream whose stall window ran out, as each one does, while the reader runs.
  boost::asio::awaitable<void> JudgeWindows();
  // Wakes the judge when a window opened before the one it waits for.
  void WatchWindows();

  std::shared_ptr<TunnelSocket> socket_;
  boost::asio::any_io_executor ex_;
  Options options_;
  StreamTable table_;
  bool stopped_ = false;
  bool ended_ = false;
  bool reader_waiting_ = false;
  boost::asio::steady_timer room_;  // the reader's wait for room
  boost::asio::steady_timer judge_;  // the judge's wait for the end of the earliest window
  Clock::time_point judged_window_ = Clock::time_point::max();  // the window it waits for
  std::shared_ptr<StreamObserver> observer_;
};

}  // namespace vantrel::tunnel
