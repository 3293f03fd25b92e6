// The long-message benchmark's scripted tunnel server, on Beast's blocking
// WebSocket.
#include "shaped_peer.hpp"

#include "streams.hpp"

// Beast's compiled part, as asio_impl.cpp holds Asio's: only this benchmark uses Beast.
#include <boost/beast/src.hpp>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>

#include <algorithm>

namespace vantrel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;

// Answers each "est" request on a WebSocket with a SOCKS5 reply, one huge "data" message and a
// "finish". An accept thread hands each connection to its own session thread, and the destructor
// wakes and joins them all. A table entry holds the JSON text before and after the base64 payload,
// so the order of keys varies while the payload is streamed the same way. "$" marks where the
// request's id goes: in the opening text, except for id_last, where it is in the closing text.
const std::vector<MessageShape> kMessageShapes = {
    {"writers", "the writers' own shape", R"({"id":"$","type":"data","data":{"tag":0,"base64":")",
     "\"}}\n"},
    {"data_first", "data before type", R"({"id":"$","data":{"tag":0,"base64":")",
     "\"},\"type\":\"data\"}\n"},
    {"tag_last", "base64 before tag", R"({"id":"$","type":"data","data":{"base64":")",
     "\",\"tag\":0}}\n"},
    {"spaced", "a space after every comma and colon",
     R"({"id": "$", "type": "data", "data": {"tag": 0, "base64": ")", "\"}}\n"},
    {"id_last", "data before id", R"({"data":{"tag":0,"base64":")",
     "\"},\"id\":\"$\",\"type\":\"data\"}\n"},
};

namespace {

constexpr std::string_view kVersion =
    R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":false})"
    "\n";
// Payload bytes per frame: a multiple of 3, so the frames' base64 texts join
// into one.
constexpr std::size_t kFramePayload = 3 * 256 * 1024;

// Replaces the first "$" only and returns text without one unchanged, so a shape's opening and
// closing can both pass through it wherever the id sits.
std::string Fill(std::string_view text, std::string_view id) {
  std::string out(text);
  if (const auto at = out.find('$'); at != std::string::npos) out.replace(at, 1, id);
  return out;
}

// Appends to `out` without clearing it. Padding appears only when `n` is not a multiple of 3: the
// single byte 0xFF gives "/w==", two zero bytes give "AAA=". Serve therefore may pass a short
// piece only as the last one: 383 MiB makes 510 full frames and one of 524288 bytes, which ends in
// a single "=".
void AppendBase64(const std::uint8_t* p, std::size_t n, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // At most 24 bits are set, so `v >> 18` stays below 64 and needs no mask.
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i < n) {
    const std::uint32_t v = (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
            i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
}

}  // namespace

ShapedPeer::ShapedPeer(const MessageShape& shape, bool compress, bool zeros,
                       std::uint64_t payload_bytes)
    : shape_(shape),
      compress_(compress),
      zeros_(zeros),
      payload_bytes_(payload_bytes),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // Port 0 let the system choose; the real number is read before the thread starts.
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { Accept(); });
}

ShapedPeer::~ShapedPeer() {
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Once the accept thread is gone, `sessions_` can no longer grow, so the joins below cover every
  // session.
  acceptor_thread_.join();
  {
    std::lock_guard lock(mu_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : sessions_) t.join();
}

std::string ShapedPeer::Url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

void ShapedPeer::Accept() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = acceptor_.accept(ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    // The handle has to be read before the move, which leaves `socket` empty.
    open_.push_back(socket.native_handle());
    sessions_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
  }
}

// Runs one connection with blocking calls. Nothing is read while a long message is being sent, so
// a second "est" on the same connection waits for the first to finish.
void ShapedPeer::Serve(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  ws.set_option(pmd);
  // Deflate may be negotiated either way; this decides whether the messages sent are compressed.
  ws.compress(compress_);
  boost::system::error_code ec;
  ws.accept(ec);
  if (ec) return;
  ws.text(true);
  ws.write(asio::buffer(kVersion), ec);
  beast::flat_buffer buffer;
  std::vector<std::uint8_t> bytes;
  std::string text;
  while (!ec) {
    // A read appends to the buffer, so the previous message must go first.
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
    boost::system::error_code jec;
    const json::value v = json::parse(beast::buffers_to_string(buffer.cdata()), jec);
    if (jec || !v.is_object()) continue;
    const auto* type = v.get_object().if_contains("type");
    const auto* id_value = v.get_object().if_contains("id");
    if (!type || !type->is_string() || type->get_string() != "est" || !id_value ||
        !id_value->is_string()) {
      continue;
    }
    const std::string id(id_value->get_string());
    // The SOCKS5 success reply, then the long message as it is encoded, then
    // "finish".
    ws.write(
        asio::buffer(Fill(R"({"id":"$","type":"data","data":{"tag":0,"base64":"BQAAAQAAAAAAAA=="}})"
                          "\n",
                          id)),
        ec);
    // `false` leaves the message open: the payload frames continue it, and only the closing text,
    // sent with `true`, ends it.
    if (!ec) ws.write_some(false, asio::buffer(Fill(shape_.opening, id)), ec);
    const auto& pattern = Pattern();
    for (std::uint64_t at = 0; at < payload_bytes_ && !ec;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kFramePayload, payload_bytes_ - at));
      bytes.resize(n);
      if (zeros_) {
        std::fill(bytes.begin(), bytes.end(), 0);
      } else {
        // Byte k of the payload is pattern byte k % kPatternSize, across frames too. A run stops
        // where the pattern wraps: with 100 bytes left in it, 100 are copied and the next run
        // starts at offset 0.
        for (std::size_t i = 0; i < n;) {
          const std::size_t off = (at + i) % kPatternSize;
          const std::size_t run = std::min(n - i, kPatternSize - off);
          std::copy_n(pattern.begin() + static_cast<std::ptrdiff_t>(off), run, bytes.begin() + i);
          i += run;
        }
      }
      text.clear();
      AppendBase64(bytes.data(), n, text);
      ws.write_some(false, asio::buffer(text), ec);
      at += n;
    }
    if (!ec) ws.write_some(true, asio::buffer(Fill(shape_.closing, id)), ec);
    if (!ec)
      ws.write(asio::buffer(Fill(R"({"id":"$","type":"finish","data":null})"
                                 "\n",
                                 id)),
               ec);
  }
}

}  // namespace vantrel::bench
