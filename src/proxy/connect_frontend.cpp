// HTTP CONNECT front end.
#include "proxy/connect_frontend.hpp"

#include "net/http_server.hpp"
#include "proxy/connect_codec.hpp"
#include "proxy/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>

namespace vantrel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 1024;
// The header block of a CONNECT request is read whole (its lines are not for
// the target), up to this size.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// How long a refused application may go on sending before its connection is closed.
constexpr std::chrono::milliseconds kRefusalLinger{500};

asio::awaitable<void> DrainUntilClosed(tcp::socket& conn) {
  std::array<char, 4096> sink;
  while (true) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> Linger(asio::steady_timer& timer) { co_await timer.async_wait(kUseTuple); }

// Answers a request this front end refuses with the HTTP server's answer for `status`.
asio::awaitable<void> Refuse(tcp::socket& conn, std::string_view status) {
  co_await AnswerAndLinger(conn, net::ErrorAnswer(status));
}

}  // namespace

asio::awaitable<void> AnswerAndLinger(tcp::socket& conn, std::string_view answer) {
  using namespace asio::experimental::awaitable_operators;
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(answer), kUseTuple);
  if (ec) co_return;
  conn.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer linger(conn.get_executor(), kRefusalLinger);
  co_await (DrainUntilClosed(conn) || Linger(linger));
}

asio::awaitable<Outcome<ProxyRequest>> ConnectHandshake(tcp::socket& conn,
                                                        std::vector<std::uint8_t> buf,
                                                        const ProxyAuth* auth) {
  auto text = [&] {
    return std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size());
  };
  // The first line names the target.
  std::string_view first = text();
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto addr = ParseConnectLine(first);
  if (!addr) {
    // A line cut short is no request and gets no answer; a target that names
    // no address (a bad port, a host that is not UTF-8) is a bad request.
    if (addr.error().code != Errc::line_cut_short) co_await Refuse(conn, net::kBadRequest);
    co_return std::move(addr).error();
  }
  // Header lines are not for the target; bytes after the block are the connection's first data.
  std::size_t end = HeaderBlockEnd(text());
  while (end == std::string_view::npos) {
    if (buf.size() >= kMaxHeaderBlock) {
      co_await Refuse(conn, net::kTooLarge);
      co_return Failure::Text("CONNECT request header too large");
    }
    const std::size_t at = buf.size();
    buf.resize(at + kReadSize);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + at, kReadSize),
                                                  kUseTuple);
    buf.resize(at + n);
    if (ec) co_return Failure(ec);
    end = HeaderBlockEnd(text());
  }
  if (const auto judged = auth ? JudgeHeaderBlock(*auth, text().substr(0, end)) : HttpAuth::granted;
      judged != HttpAuth::granted) {
    co_return co_await RefuseHttp(conn, judged);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
  co_return ProxyRequest{*std::move(addr), std::move(buf)};
}

}  // namespace vantrel::proxy
