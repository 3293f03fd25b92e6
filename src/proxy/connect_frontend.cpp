// HTTP CONNECT front end.
#include "proxy/connect_frontend.hpp"

#include "proxy/connect_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadSize = 1024;
// The header block of a CONNECT request is read whole (its lines are not for
// the target), up to this size.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

}  // namespace

asio::awaitable<Outcome<ProxyRequest>> ConnectHandshake(asio::ip::tcp::socket& conn,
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
  if (!addr) co_return std::move(addr).error();
  // Header lines are not for the target; bytes after the block are the connection's first data.
  std::size_t end = HeaderBlockEnd(text());
  while (end == std::string_view::npos) {
    if (buf.size() >= kMaxHeaderBlock) {
      co_return Failure::Text("CONNECT request header too large");
    }
    const std::size_t at = buf.size();
    buf.resize(at + kReadSize);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + at, kReadSize),
                                                  asio::as_tuple(asio::use_awaitable));
    buf.resize(at + n);
    if (ec) co_return Failure(ec);
    end = HeaderBlockEnd(text());
  }
  if (auth && !HeaderBlockAuthorizes(*auth, text().substr(0, end))) {
    co_return co_await RefuseHttp(conn);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
  co_return ProxyRequest{*std::move(addr), std::move(buf)};
}

}  // namespace vantrel::proxy
