// Forward-proxy rewriting of plain HTTP requests.
#include "proxy/forward_request.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <set>

namespace vantrel::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kConnectionClose = "Connection: close\r\n";

// Fields that belong to one connection, not to the request, and are not passed on. Host and
// Content-Length are written anew.
constexpr std::array<std::string_view, 9> kDropped = {
    "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade",
    "proxy-connection", "host", "content-length"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Dropped(std::string_view name, const std::set<std::string>& named_by_connection) {
  const std::string lower = Lower(name);
  if (lower.starts_with("proxy-")) return true;
  for (const auto d : kDropped) {
    if (lower == d) return true;
  }
  return named_by_connection.contains(lower);
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `value` is a comma-separated list of tokens (empty elements allowed), as a list of
// transfer codings without parameters is. The fields are joined into one line for the origin,
// and a parser reads that line as a whole: anything else in one field could change where the
// origin thinks the body ends.
bool IsTokenList(std::string_view value) {
  bool in_token = false, after_token = false;
  for (const char c : value) {
    if (c == ',') {
      in_token = after_token = false;
    } else if (c == ' ' || c == '\t') {
      if (in_token) after_token = true;
    } else if (!IsTokenChar(c) || after_token) {
      return false;
    } else {
      in_token = true;
    }
  }
  return true;
}

Failure Failed(std::string_view why) {
  return Failure::Text("cannot forward the request: " + std::string(why));
}

struct Target {
  std::string request_target;  // origin form
  std::string host;            // for the Host line
};

Outcome<Target> OriginTarget(std::string_view method, std::string_view target,
                             std::string_view target_addr) {
  if (target.starts_with('/')) return Target{std::string(target), std::string(target_addr)};
  auto url = boost::urls::parse_uri(target);
  if (!url) {
    return Failed("the target \"" + std::string(target) +
                  "\" is neither an absolute URL nor a path");
  }
  if (!url->has_authority()) {
    // "name:port" parses as a scheme and an opaque part: the tunnel's address names the host.
    return Target{"/", std::string(target_addr)};
  }
  if (url->encoded_host().empty()) {
    return Failed("the target \"" + std::string(target) + "\" names no host");
  }
  Target out;
  out.host = std::string(url->encoded_host());
  if (url->has_port() && !url->port().empty()) out.host.append(":").append(url->port());
  out.request_target = std::string(url->encoded_path());
  if (out.request_target.empty()) {
    // An OPTIONS request for the server as a whole asks about "*".
    out.request_target = method == "OPTIONS" && !url->has_query() ? "*" : "/";
  }
  if (url->has_query()) out.request_target.append("?").append(url->encoded_query());
  return out;
}

}  // namespace

Outcome<ForwardedHead> ForwardRequest(std::string_view block, std::string_view target_addr) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(block.size() + 1, UINT32_MAX)));
  parser.eager(false);
  // Only the head is parsed here; the body passes through BodyReframer piece by piece, so no
  // length is too large to forward.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(block.data(), block.size()), ec);
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    return Failed("the request head is incomplete");
  }
  if (ec) return Failed("malformed request head: " + ec.message());
  if (used != block.size()) return Failed("bytes follow the request head");

  const auto& req = parser.get();
  auto origin = OriginTarget(req.method_string(), req.target(), target_addr);
  if (!origin) return std::move(origin).error();
  const Target& target = *origin;

  std::set<std::string> named_by_connection;
  std::string codings;  // the transfer codings, in order
  for (const auto& f : req) {
    if (f.name() == http::field::connection) {
      for (const auto token : http::token_list(f.value())) named_by_connection.insert(Lower(token));
    } else if (f.name() == http::field::transfer_encoding) {
      // Joined into one line below, so each must be a clean list on its own.
      if (!IsTokenList(f.value())) {
        return Failed("malformed request head: bad Transfer-Encoding \"" +
                      std::string(f.value()) + "\"");
      }
      if (f.value().empty()) continue;
      if (!codings.empty()) codings.append(", ");
      codings.append(f.value());
    }
  }

  ForwardedHead out;
  std::string& head = out.head;
  head.append(req.method_string()).append(" ").append(target.request_target);
  head.append(" HTTP/").append(std::to_string(req.version() / 10)).append(".");
  head.append(std::to_string(req.version() % 10)).append("\r\n");
  head.append("Host: ").append(target.host).append("\r\n");
  for (const auto& f : req) {
    if (Dropped(f.name_string(), named_by_connection)) continue;
    head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  // A request whose codings do not end with chunked has no length an origin could find.
  if (!codings.empty() && !parser.chunked()) {
    return Failed("malformed request head: Transfer-Encoding \"" + codings +
                  "\" does not end with chunked");
  }
  // Chunked applied twice: an origin that finds the first one not last reads
  // no body at all, and the body would pass for a request of its own.
  const http::token_list coding_list(codings);
  const auto chunked = std::find_if(coding_list.begin(), coding_list.end(), [](auto coding) {
    return boost::beast::iequals(coding, "chunked");
  });
  if (chunked != coding_list.end() && std::next(chunked) != coding_list.end()) {
    return Failed("malformed request head: Transfer-Encoding \"" + codings +
                  "\" applies chunked before its end");
  }
  if (parser.chunked()) {
    out.framing = BodyFraming::kChunked;
    head.append("Transfer-Encoding: ").append(codings).append("\r\n");
  } else if (const auto length = parser.content_length()) {
    out.framing = BodyFraming::kLength;
    out.length = *length;
    head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  }
  head.append(kConnectionClose).append("\r\n");
  return out;
}

Outcome<std::string> BodyReframer::Feed(std::span<const std::uint8_t> piece) {
  if (ended_) return Failure::Text("request body bytes after the end of the body");
  const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
  switch (framing_) {
    case BodyFraming::kNone:
      if (piece.empty()) return {};
      return Failure::Text("the request has no body, yet " + std::to_string(piece.size()) +
                           " bytes of one came");
    case BodyFraming::kLength:
      if (piece.size() > length_ - seen_) {
        return Failure::Text("the request body is longer than its Content-Length of " +
                             std::to_string(length_));
      }
      seen_ += piece.size();
      return std::string(bytes);
    case BodyFraming::kChunked: {
      // An empty piece must not become a chunk: a chunk of size 0 ends the body.
      if (piece.empty()) return {};
      char size[16];
      const auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
      std::string out;
      out.reserve(static_cast<std::size_t>(end - size) + piece.size() + 4);
      out.append(size, end).append("\r\n").append(bytes).append("\r\n");
      return out;
    }
  }
  return {};
}

Outcome<std::string> BodyReframer::End() {
  if (ended_) return Failure::Text("the request body ended twice");
  ended_ = true;
  if (framing_ == BodyFraming::kChunked) return std::string("0\r\n\r\n");
  if (framing_ == BodyFraming::kLength && seen_ != length_) {
    return Failure::Text("the request body ended after " + std::to_string(seen_) + " of its " +
                         std::to_string(length_) + " bytes");
  }
  return {};
}

}  // namespace vantrel::proxy
