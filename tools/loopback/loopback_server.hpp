// The loopback tunnel server: the server side of the tunnel protocol, for
// tests, the demo and benchmarks. Not part of the product.
//
// It accepts WebSockets (permessage-deflate offered to it is accepted),
// optionally checks the "Key" header and speaks TLS, sends its version record
// and reads the client's, then serves "est" / "data" / "finish":
//   SOCKS5 (0)   connects to the target, sends the SOCKS5 success reply
//                05 00 00 01 00 00 00 00 00 00 as data, then relays
//   CONNECT (2)  connects, sends "HTTP/1.1 200 Connection established\r\n\r\n", relays
//   HTTP (1)     decodes the header block, connects, sends tag 1 (or tag 2 in
//                abort mode), collects the body until tag 3, and forwards the
//                request as a forward proxy does (proxy/forward_request.hpp: origin
//                form, Host, no hop-by-hop or Proxy-* fields, "Connection:
//                close", the body framed as its header says); then relays the
//                answer. A header block that is no request head is answered
//                with 400 instead; a body that breaks its framing ends the
//                connection to the target.
// A target that closes ends its connection with "finish". Every received
// message can be recorded for tests. Binds loopback by default.
#pragma once

#include "common/failure.hpp"
#include "net/headers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::tools::loopback {

struct LoopbackOptions {
  std::string listen = "127.0.0.1:1088";
  // The version record sent to every client (with its line feed); nullopt: send none.
  std::optional<std::string> version_answer =
      std::string(R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
                  "\n");
  // When not empty, handshakes without exactly this "Key" header are refused (401).
  std::string key;
  // PEM certificate chain and key: serve wss instead of ws.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Plain HTTP requests are answered with tag 2 (abort) instead of tag 1.
  bool http_abort = false;
  // Payload bytes of each "data" message from a target. Up to 32 KiB a message
  // carries what one read of the target gave; beyond, the server gathers that
  // much (or what came before the target's end) into one message.
  std::size_t message_bytes = 32768;
  // Keep every received message (text) and handshake for inspection.
  bool record = true;
  // Called after each handshake or message is recorded (on the loop that read
  // it), so a test can wait for what it expects instead of polling.
  std::function<void()> on_record;
  // When not empty, every handshake, received message and tunnel end is also
  // appended to this file, one JSON object per line (flushed per line):
  //   {"event":"handshake","target":"/ws","headers":[["Name","value"],...]}
  //     (names as the client spelled them, in the order sent)
  //   {"event":"message","text":true,"data":"..."}
  //   {"event":"closed","code":1000,"error":"..."}  (code 0: no close frame)
  std::string log_path;
  // Loops the WebSockets are served on, one after the other (empty: the
  // server's own loop). Benchmarks give it one per core.
  std::vector<boost::asio::any_io_executor> session_loops;
};

class LoopbackServer {
 public:
  LoopbackServer(boost::asio::any_io_executor ex, LoopbackOptions options);
  ~LoopbackServer();

  // Binds and listens; the port is then known.
  Outcome<void> Listen();
  std::uint16_t Port() const;
  // Accepts tunnels until Stop.
  boost::asio::awaitable<void> Serve();
  // Stops accepting and closes every tunnel with a normal close frame.
  void Stop();
  // Closes every open tunnel (normal close frame), keeps accepting.
  void CloseTunnels();
  // Closes the tunnel accepted `index`-th (from 0), if still open.
  bool CloseTunnel(std::size_t index);

  // Thread-safe views of what was received.
  std::vector<std::string> Received() const;
  std::vector<net::HeaderMap> Handshakes() const;
  // The target bytes of SOCKS5/CONNECT/HTTP requests seen in "est" messages.
  std::size_t TunnelCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::tools::loopback
