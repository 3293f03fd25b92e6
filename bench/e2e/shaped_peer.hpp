// A scripted tunnel server for the long-message benchmark: it answers every
// stream the client opens with the SOCKS5 success reply and then one long
// "data" message of a chosen byte shape (key order and spacing), compressed
// (permessage-deflate) or not, then "finish".
//
// The payload is the benchmark's pattern (streams.hpp) or, for a deflate bomb,
// zero bytes (base64 "AAAA...", which deflate shrinks about a thousandfold).
// The message goes out in frames of about 1 MiB as it is encoded, so the
// server holds little of it. Each WebSocket is served on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::bench {

// "$" in the opening or the closing stands for the stream's id; the base64
// text goes between them.
struct MessageShape {
  std::string_view key;  // for result lines
  std::string_view name;
  std::string_view opening;
  std::string_view closing;
};
extern const std::vector<MessageShape> kMessageShapes;

class ShapedPeer {
 public:
  ShapedPeer(const MessageShape& shape, bool compress, bool zeros, std::uint64_t payload_bytes);
  ~ShapedPeer();
  ShapedPeer(const ShapedPeer&) = delete;
  ShapedPeer& operator=(const ShapedPeer&) = delete;

  std::string Url() const;
  std::uint16_t Port() const { return port_; }

 private:
  void Accept();
  void Serve(boost::asio::ip::tcp::socket socket);

  const MessageShape& shape_;
  bool compress_;
  bool zeros_;
  std::uint64_t payload_bytes_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptor_thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
};

}  // namespace vantrel::bench
