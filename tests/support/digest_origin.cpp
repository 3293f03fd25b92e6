// The hashing origin.
#include "support/digest_origin.hpp"

#include "common/event_loop.hpp"
#include "support/support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves HTTP on a loopback port and hashes request bodies as they stream through a fixed buffer,
// so memory use does not grow with the body. The constructor spawns an accept loop, which spawns
// one answering coroutine per connection; these share an atomic counter that a test can read from
// another thread. The destructor closes the listener, which ends the accept loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Answer(tcp::socket socket, std::atomic<std::size_t>& answered) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  // Beast's default body limit would otherwise fail large uploads.
  parser.body_limit(boost::none);
  std::string answer;
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
  if (!ec) {
    const auto& req = parser.get();
    const std::string line = fmt::format("{} {} HTTP/{}.{}", std::string_view(req.method_string()),
                                         std::string_view(req.target()), req.version() / 10,
                                         req.version() % 10);
    Sha256 digest;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> chunk(65536);
    while (!ec && !parser.is_done()) {
      // The parser moves data and lowers size as it fills the buffer, so both are set again before
      // each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, kTuple);
      // need_buffer just says the chunk is full while more body is to come, so it must not end the
      // loop.
      if (ec == http::error::need_buffer) ec = {};
      // size now holds the space left: with 60000 of 65536 unused, 5536 bytes arrived.
      const std::size_t got = chunk.size() - parser.get().body().size;
      digest.Update({chunk.data(), got});
      count += got;
    }
    if (!ec) {
      const std::string body = fmt::format("{} {} {}\n", digest.Hex(), count, line);
      answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          body.size(), body);
    }
  }
  // Still empty when reading the header or the body failed.
  if (answer.empty()) {
    answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  auto [wec, m] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  (void)wec;
  // A 400 counts too, and so does an answer whose write failed.
  ++answered;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the peer's end so the answer is never cut by a reset.
  char sink[256];
  while (true) {
    auto [rec, k] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, std::atomic<std::size_t>& answered) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    Spawn(acceptor.get_executor(), Answer(std::move(socket), answered), "digest origin answer");
  }
}

}  // namespace

// Port 0 lets the system pick a free port. acceptor_ is declared before port_, so it is already
// bound when port_ is read from it.
DigestOrigin::DigestOrigin(asio::any_io_executor ex)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  Spawn(ex, Accept(acceptor_, answered_), "digest origin accept");
}

DigestOrigin::~DigestOrigin() {
  RunThere(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

std::string DigestOrigin::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Finishes the hash context, so call it once and do not call Update afterwards.
std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace vantrel::testing
