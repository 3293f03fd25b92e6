// Forwarding a proxy request to its origin: the rewritten head and the reframed body must read
// back, to an origin's HTTP/1.1 parser, as exactly one complete request carrying the body. The
// target the head names then goes through the direct-route matcher.
#include "fuzz_support.hpp"

#include "proxy/bypass_list.hpp"
#include "proxy/forward_request.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

using namespace vantrel;
namespace http = boost::beast::http;

namespace {

const proxy::BypassList& Routes() {
  static const proxy::BypassList routes =
      *proxy::BypassList::Parse({"localhost", ".corp.example", "10.0.0.0/8", "fd00::/8", "::1"});
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto end = text.find("\r\n\r\n");
  const std::string_view block = end == std::string_view::npos ? text : text.substr(0, end + 4);
  const std::string_view body = end == std::string_view::npos ? "" : text.substr(end + 4);

  const auto head = proxy::ForwardRequest(block, "h:80");
  if (!head) return 0;
  VANTREL_FUZZ_CHECK(head->head.ends_with("\r\n\r\n"));

  // The body in two pieces, as it might come off the tunnel.
  proxy::BodyReframer reframer(*head);
  std::string wire = head->head;
  bool whole = true;
  for (const auto piece : {body.substr(0, body.size() / 2), body.substr(body.size() / 2)}) {
    const auto framed = reframer.Feed(fuzz::Bytes(piece));
    if (!framed) {
      whole = false;
      break;
    }
    wire += *framed;
  }
  if (whole) {
    const auto last = reframer.End();
    whole = static_cast<bool>(last);
    if (last) wire += *last;
  }

  // The head reads back on its own, complete, without any Proxy-* field.
  http::request_parser<http::empty_body> origin_head;
  origin_head.header_limit(static_cast<std::uint32_t>(wire.size() + 1));
  origin_head.body_limit(boost::none);
  origin_head.eager(false);
  boost::system::error_code ec;
  const std::size_t head_used = origin_head.put(boost::asio::buffer(head->head), ec);
  VANTREL_FUZZ_CHECK(!ec && origin_head.is_header_done() && head_used == head->head.size());
  for (const auto& f : origin_head.get()) {
    const std::string_view name = f.name_string();
    VANTREL_FUZZ_CHECK(!boost::beast::iequals(name.substr(0, 6), "proxy-"));
  }
  (void)Routes().Matches(std::string(origin_head.get()[http::field::host]));

  // A body that fit its framing makes the request complete, byte for byte.
  if (!whole) return 0;
  http::request_parser<http::string_body> origin;
  origin.header_limit(static_cast<std::uint32_t>(wire.size() + 1));
  origin.body_limit(boost::none);
  std::size_t used = origin.put(boost::asio::buffer(wire), ec);
  while (!ec && !origin.is_done() && used < wire.size()) {
    used += origin.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
  }
  VANTREL_FUZZ_CHECK(!ec);
  VANTREL_FUZZ_CHECK(origin.is_done());
  VANTREL_FUZZ_CHECK(used == wire.size());
  VANTREL_FUZZ_CHECK(origin.get().body() == body);
  return 0;
}
