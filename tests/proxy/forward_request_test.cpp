// Forward-proxy rewriting: proxy request heads in, origin request heads
// out, and request bodies framed again for the origin.
#include "proxy/forward_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::proxy {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;

// The span points into the caller's characters and copies nothing, so the string behind `s` must
// live until the call that takes the span has returned.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One row of the rewriting table. A row that stops after `head` also states that the request has
// no body, because `framing` and `length` then keep their defaults and are compared all the same.
struct HeadCase {
  const char* name;
  std::string block;  // as the client sends it
  std::string addr;   // the tunnel's target address
  std::string head;   // what the origin gets
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;
};

// Heads are compared as whole strings, so the order of the fields is fixed too: request line,
// Host, the kept fields in the order they came, the field that frames the body, and Connection:
// close last.
TEST(ForwardRequest, RewritesTheProxyRequestHeadForTheOrigin) {
  const HeadCase cases[] = {
      {"absolute URL with a query",
       "GET http://example.com:8080/a/b?x=1&y=%20 HTTP/1.1\r\nuser-agent: curl/7.88\r\n"
       "accept: */*\r\n\r\n",
       "example.com:8080",
       "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: example.com:8080\r\nuser-agent: curl/7.88\r\n"
       "accept: */*\r\nConnection: close\r\n\r\n"},
      {"Proxy-* fields never reach the origin",
       "GET http://h/ HTTP/1.1\r\nproxy-connection: keep-alive\r\n"
       "proxy-authorization: Basic dTpw\r\nProxy-Foo: 1\r\nauthorization: Bearer t\r\n\r\n",
       "h:80", "GET / HTTP/1.1\r\nHost: h\r\nauthorization: Bearer t\r\nConnection: close\r\n\r\n"},
      {"hop-by-hop fields and those Connection names are dropped",
       "GET http://h/p HTTP/1.1\r\nconnection: keep-alive, X-Private, upgrade\r\n"
       "keep-alive: timeout=5\r\nx-private: secret\r\nte: trailers\r\ntrailer: x-sum\r\n"
       "upgrade: h2c\r\nx-kept: a\r\nx-kept: b\r\n\r\n",
       "h:80", "GET /p HTTP/1.1\r\nHost: h\r\nx-kept: a\r\nx-kept: b\r\nConnection: close\r\n\r\n"},
      {"a Host line of the block is replaced by the URL's authority",
       "GET http://right:81/ HTTP/1.1\r\nhost: wrong\r\n\r\n", "right:81",
       "GET / HTTP/1.1\r\nHost: right:81\r\nConnection: close\r\n\r\n"},
      {"chunked body", "POST http://h/up HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "h:80",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       BodyFraming::kChunked},
      {"codings before chunked are kept",
       "POST http://h/up HTTP/1.1\r\ntransfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n",
       "h:80",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n"
       "Connection: close\r\n\r\n",
       BodyFraming::kChunked},
      {"codings with empty elements, joined in order",
       "POST http://h/up HTTP/1.1\r\ntransfer-encoding: ,gzip ,\r\ntransfer-encoding:\r\n"
       "transfer-encoding: x-pack, chunked\r\n\r\n",
       "h:80",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,gzip ,, x-pack, chunked\r\n"
       "Connection: close\r\n\r\n",
       BodyFraming::kChunked},
      {"body with a length",
       "PUT http://h/f HTTP/1.1\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\n", "h:80",
       "PUT /f HTTP/1.1\r\nHost: h\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n",
       BodyFraming::kLength, 5},
      {"a body of any size: just over 1 MiB",
       "PUT http://h/f HTTP/1.1\r\ncontent-length: 1048577\r\n\r\n", "h:80",
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nConnection: close\r\n\r\n",
       BodyFraming::kLength, 1048577},
      {"a body of any size: the largest length",
       "PUT http://h/f HTTP/1.1\r\ncontent-length: 18446744073709551615\r\n\r\n", "h:80",
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n"
       "Connection: close\r\n\r\n",
       BodyFraming::kLength, 18446744073709551615u},
      {"an empty body keeps its length", "POST http://h/ HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
       "h:80", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       BodyFraming::kLength, 0},
      {"IPv6 literal", "GET http://[::1]:8080/v6 HTTP/1.1\r\n\r\n", "[::1]:8080",
       "GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n"},
      {"user info and fragment stay behind", "GET http://u:pw@h/x#top HTTP/1.1\r\n\r\n", "h:80",
       "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"no path", "GET http://h:81 HTTP/1.1\r\n\r\n", "h:81",
       "GET / HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n"},
      {"OPTIONS for the whole server", "OPTIONS http://h HTTP/1.1\r\n\r\n", "h:80",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"OPTIONS for a path", "OPTIONS http://h/p HTTP/1.1\r\n\r\n", "h:80",
       "OPTIONS /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"name and port: the tunnel's address is the host", "GET localhost:8080 HTTP/1.1\r\n\r\n",
       "localhost:8080", "GET / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n"},
      {"a target already in origin form", "GET /already?q HTTP/1.1\r\n\r\n", "h:8000",
       "GET /already?q HTTP/1.1\r\nHost: h:8000\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 keeps its version", "GET http://h/old HTTP/1.0\r\n\r\n", "h:80",
       "GET /old HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ForwardRequest(c.block, c.addr);
    // A refused head has no value to look at, so this must stop the test before `out` is
    // dereferenced. It also ends the loop: the rows after a refused one are not run.
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->head, c.head);
    // A BodyReframer built from this result frames the body by these two values, so they have to
    // agree with the field written in the head. For a chunked body the length stays 0.
    EXPECT_EQ(out->framing, c.framing);
    EXPECT_EQ(out->length, c.length);
  }
}

// Each block goes in with the same well-formed address "h:80", so a refusal can only come from the
// block itself.
TEST(ForwardRequest, RefusesWhatIsNoRequestHead) {
  const struct {
    const char* name;
    std::string block;
    // A part of the expected error text. It keeps a row from passing when its block is refused for
    // some other reason.
    const char* why;
  } cases[] = {
      {"no empty line", "GET http://h/ HTTP/1.1\r\naccept: */*\r\n", "incomplete"},
      {"nothing", "", "incomplete"},
      {"a field without a colon", "GET http://h/ HTTP/1.1\r\nbroken\r\n\r\n", "malformed"},
      {"two different lengths",
       "POST http://h/ HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n", "malformed"},
      {"length and chunked",
       "POST http://h/ HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n",
       "malformed"},
      // Two fields become one line for the origin: one that is no list of codings would change
      // where the origin thinks the body ends.
      {"a Transfer-Encoding that is no list of codings",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: x: gzip\r\n"
       "transfer-encoding: chunked\r\n\r\n",
       "bad Transfer-Encoding \"x: gzip\""},
      {"a coding with a parameter",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: gzip;q=1\r\n"
       "transfer-encoding: chunked\r\n\r\n",
       "bad Transfer-Encoding \"gzip;q=1\""},
      {"codings without chunked last",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\n",
       "does not end with chunked"},
      // One line for the origin: it would take the first chunked, not last, as no body at all.
      {"chunked twice, once last",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n"
       "transfer-encoding: chunked\r\n\r\n",
       "Transfer-Encoding \"chunked, gzip, chunked\" applies chunked before its end"},
      {"codings without chunked at all",
       "POST http://h/ HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n",
       "Transfer-Encoding \"gzip\" does not end with chunked"},
      {"no scheme and no path", "GET example.com/x HTTP/1.1\r\n\r\n",
       "neither an absolute URL nor a path"},
      {"no host", "GET http:///x HTTP/1.1\r\n\r\n", "names no host"},
      {"bytes after the head", "GET http://h/ HTTP/1.1\r\n\r\nGET", "follow the request head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ForwardRequest(c.block, "h:80");
    // Must come before error() is read: a block that was accepted holds a head and no error.
    ASSERT_FALSE(result);
    // Every refusal in the table starts with the same words, and the reason follows them.
    EXPECT_THAT(result.error().text, HasSubstr("cannot forward the request: "));
    EXPECT_THAT(result.error().text, HasSubstr(c.why));
  }
}

// Feeds `pieces` and the end; the bytes for the origin, or the first error.
Outcome<std::string> Reframe(const ForwardedHead& head, const std::vector<std::string>& pieces) {
  // One reframer serves the whole body, since it keeps count across pieces: with a length of 5,
  // "ab", "" and "cde" are only right when taken together.
  BodyReframer reframer(head);
  std::string out;
  for (const auto& p : pieces) {
    auto bytes = reframer.Feed(Bytes(p));
    // The first refusal ends the run, and what was framed before it is dropped: the caller sees
    // either the whole framed body or an error.
    if (!bytes) return bytes.error();
    out += *bytes;
  }
  // The end has to be announced even when there were no pieces. For a chunked body it yields the
  // closing "0\r\n\r\n", and for a body with a length it is where missing bytes are noticed.
  auto bytes = reframer.End();
  if (!bytes) return bytes.error();
  return out + *bytes;
}

TEST(BodyReframer, ChunkedBodiesReachTheOriginWhole) {
  const auto head =
      ForwardRequest("POST http://h/up HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "h:80");
  ASSERT_TRUE(head);
  std::string big(70000, 'x');
  // Since 31 and 251 have no common factor, the bytes run through all values from 0 to 250 before
  // they repeat, CR, LF and zero among them. A lost or shifted stretch therefore shows, unless it
  // is a multiple of 251 bytes long.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  // Each piece that is not empty becomes one chunk with its size in hex: 16 bytes give "10", 2
  // bytes give "2". An empty piece must give nothing, because a chunk of size 0 would end the body
  // at the origin early. The binary row even contains "0\r\n\r\n" as data, which only the chunk
  // size tells apart from the real end.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string framed;  // empty: not compared byte for byte
  } cases[] = {
      {"one piece", {"hello"}, "5\r\nhello\r\n0\r\n\r\n"},
      {"sizes in hex, empty pieces skipped",
       {"0123456789abcdef", "", "xy"},
       "10\r\n0123456789abcdef\r\n2\r\nxy\r\n0\r\n\r\n"},
      {"no body at all", {}, "0\r\n\r\n"},
      {"binary pieces with CR LF and zeros inside",
       {std::string("a\r\n0\r\n\r\n", 8), std::string("\0\0", 2), big},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reframed = Reframe(*head, c.pieces);
    ASSERT_TRUE(reframed) << reframed.error().text;
    const std::string& framed = *reframed;
    if (!c.framed.empty()) {
      EXPECT_EQ(framed, c.framed);
    }
    // What an origin's parser makes of it: exactly the pieces, and a complete request.
    http::request_parser<http::string_body> origin;
    // With no limit on the body, an error from the parser is about the framing and not about the
    // size.
    origin.body_limit(boost::none);
    const std::string wire = head->head + framed;
    boost::system::error_code ec;
    const auto used = origin.put(boost::asio::buffer(wire), ec);
    std::size_t total = used;
    // One put may take only part of the input, for instance just the head, so the rest is offered
    // again from `total` on. If the bytes run out before the request is complete, the parser
    // reports that through `ec`, which ends the loop and fails the assertion below.
    while (!ec && !origin.is_done() && total < wire.size()) {
      total += origin.put(boost::asio::buffer(wire.data() + total, wire.size() - total), ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(origin.is_done());
    // Bytes left over after a complete request would be read by an origin as the start of another
    // one.
    EXPECT_EQ(total, wire.size());
    std::string body;
    for (const auto& p : c.pieces) body += p;
    // Compared as a plain bool, so a mismatch prints the size the origin got and not 70000 binary
    // bytes.
    EXPECT_TRUE(origin.get().body() == body) << "origin got " << origin.get().body().size();
  }
}

// The heads are made by hand with empty text: only the framing and the length matter here. Three
// bytes and three more are 6, one over the length of 5, and are refused. Three alone are fine
// until the end is announced, and only then are they too few.
TEST(BodyReframer, BodiesThatDoNotFitTheirFramingAreRefused) {
  const ForwardedHead none{"", BodyFraming::kNone, 0};
  const ForwardedHead five{"", BodyFraming::kLength, 5};
  const ForwardedHead chunked{"", BodyFraming::kChunked, 0};
  const struct {
    const char* name;
    // A reference, so the heads above must be declared before the table and outlive it.
    const ForwardedHead& head;
    std::vector<std::string> pieces;
    // An optional, because an empty result is also a success: a request without a body that is
    // given only an empty piece yields "" and no error.
    std::optional<std::string> framed;  // nullopt: refused
    const char* why = "";
  } cases[] = {
      {"the exact length in pieces", five, {"ab", "", "cde"}, "abcde"},
      {"no body, nothing came", none, {""}, ""},
      {"bytes for a request without a body", none, {"x"}, std::nullopt, "has no body"},
      {"longer than its length",
       five,
       {"abc", "def"},
       std::nullopt,
       "longer than its Content-Length of 5"},
      {"shorter than its length", five, {"abc"}, std::nullopt, "ended after 3 of its 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto framed = Reframe(c.head, c.pieces);
    // Tests whether a result is expected at all, not whether it has text, so the row that expects
    // "" is checked on this side.
    if (c.framed) {
      ASSERT_TRUE(framed) << framed.error().text;
      EXPECT_EQ(*framed, *c.framed);
    } else {
      ASSERT_FALSE(framed);
      EXPECT_THAT(framed.error().text, HasSubstr(c.why));
    }
  }
  // Nothing after the end, whatever the framing.
  BodyReframer ended(chunked);
  // Chunked framing has no length that would refuse late bytes by itself, so the two refusals
  // below can only come from the body having ended. Otherwise a late chunk or a second "0\r\n\r\n"
  // would follow the finished request to the origin.
  ASSERT_TRUE(ended.End());
  EXPECT_FALSE(ended.Feed(Bytes("late")));
  EXPECT_FALSE(ended.End());
}

}  // namespace
}  // namespace vantrel::proxy
