// HTTP CONNECT front end.
#include "proxy/proxy_client_https.hpp"

#include "proxy/http_utils.hpp"
#include "tunnel/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace vantrel::wss {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnect = "CONNECT";
constexpr std::size_t kReadSize = 1024;
// The header block of a CONNECT request is read whole (its lines are not for
// the target), up to this size.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The end of the header block (after its empty line), or npos.
std::size_t HeaderBlockEnd(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    if (text.substr(next, 1) == "\n") return next + 1;
    if (text.substr(next, 2) == "\r\n") return next + 2;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::string> ParseConnectLine(std::string_view line) {
  std::string_view words[3];
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < 3) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !Blank(line[i])) ++i;
    words[count++] = line.substr(start, i - start);
  }
  if (count < 3) return {{}, Error::New("unexpected EOF")};
  return ConnectTargetAddress(words[1]);
}

std::optional<std::vector<std::uint8_t>> HttpsClient::EstablishData(
    std::span<const std::uint8_t>) const {
  return std::nullopt;
}

std::int64_t HttpsClient::ProxyType() const { return ProxyTypeHttps; }

bool HttpsClient::Trigger(std::span<const std::uint8_t> first) const {
  return first.size() > kConnect.size() &&
         std::memcmp(first.data(), kConnect.data(), kConnect.size()) == 0;
}

asio::awaitable<Result<ProxyRequest>> HttpsClient::ParseHeader(asio::ip::tcp::socket& conn,
                                                               std::vector<std::uint8_t> buf) const {
  using R = Result<ProxyRequest>;
  auto text = [&] { return std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()); };
  // The first line names the target.
  std::string_view first = text();
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto [addr, err] = ParseConnectLine(first);
  if (err) co_return R{{}, err};
  // Header lines are not for the target; bytes after the block are the connection's first data.
  std::size_t end;
  while ((end = HeaderBlockEnd(text())) == std::string_view::npos) {
    if (buf.size() >= kMaxHeaderBlock) co_return R{{}, Error::New("CONNECT request header too large")};
    const std::size_t at = buf.size();
    buf.resize(at + kReadSize);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + at, kReadSize),
                                                  asio::as_tuple(asio::use_awaitable));
    buf.resize(at + n);
    if (ec) co_return R{{}, Error::FromCode(ec)};
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
  co_return R{{std::move(addr), std::move(buf)}, {}};
}

}  // namespace vantrel::wss
