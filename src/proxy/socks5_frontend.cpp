// SOCKS5 front end.
#include "proxy/socks5_frontend.hpp"

#include "proxy/socks5_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <span>
#include <tuple>

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kMethodSelection[] = {0x05, 0x00};
constexpr std::size_t kReadSize = 1024;

asio::awaitable<boost::system::error_code> ReadMore(asio::ip::tcp::socket& conn,
                                                    std::vector<std::uint8_t>& buf) {
  const std::size_t at = buf.size();
  buf.resize(at + kReadSize);
  auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + at, kReadSize),
                                                asio::as_tuple(asio::use_awaitable));
  buf.resize(at + n);
  co_return ec;
}

// Writes `bytes` at once when the socket takes them (a fresh connection always
// has room for a short reply), saving the trip through the event loop of an
// asynchronous write; what does not fit goes asynchronously.
asio::awaitable<boost::system::error_code> WriteAll(asio::ip::tcp::socket& conn,
                                                    std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  std::size_t done = 0;
  if (conn.non_blocking()) {
    done = conn.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  }
  if (!ec && done < bytes.size()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        conn, asio::buffer(bytes.data() + done, bytes.size() - done),
        asio::as_tuple(asio::use_awaitable));
  }
  co_return ec;
}

}  // namespace

asio::awaitable<Outcome<ProxyRequest>> Socks5Handshake(asio::ip::tcp::socket& conn,
                                                       std::vector<std::uint8_t> buf,
                                                       const ProxyAuth* auth) {
  // The greeting, completed if its methods came in a later piece.
  std::size_t greeting = Socks5GreetingSize(buf);
  while (greeting == 0) {
    auto ec = co_await ReadMore(conn, buf);
    if (ec) co_return Failure(ec);
    greeting = Socks5GreetingSize(buf);
  }
  if (auth) {
    // Bytes after the greeting are the credentials, then the request.
    std::vector<std::uint8_t> rest(buf.begin() + static_cast<std::ptrdiff_t>(greeting), buf.end());
    const std::span<const std::uint8_t> methods(buf.data() + 2, greeting - 2);
    if (auto passed = co_await Socks5Authenticate(conn, methods, rest, *auth); !passed) {
      co_return std::move(passed).error();
    }
    buf = std::move(rest);
  } else {
    if (auto wec = co_await WriteAll(conn, kMethodSelection)) co_return Failure(wec);
    // Bytes after the greeting are the start of the request.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(greeting));
  }
  while (true) {
    Socks5Request req = ParseSocks5Request(buf);
    if (req.status == Socks5Request::Status::kBad) co_return std::move(req.err);
    if (req.status == Socks5Request::Status::kComplete) {
      // Bytes after the request are the connection's first data.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(req.size));
      co_return ProxyRequest{std::move(req.addr), std::move(buf)};
    }
    auto ec = co_await ReadMore(conn, buf);
    if (ec) {
      // A stream that ends before the request is complete is not SOCKS.
      if (ec == asio::error::eof) co_return Failure::Text(std::string(kNotSocks));
      co_return Failure(ec);
    }
  }
}

}  // namespace vantrel::proxy
