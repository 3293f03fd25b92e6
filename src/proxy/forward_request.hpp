// Forwarding a plain HTTP proxy request to its origin, as the loopback server and the client's
// direct routes do.
//
// The request's header block comes as the application sent it to a proxy:
// an absolute URL in the request line, no Host line, and the application's connection-level
// fields. ForwardRequest turns it into the head an origin expects from a forward proxy:
//   - the request line in origin form ("GET /p?q HTTP/1.1"; "*" for an OPTIONS request for a
//     bare authority), with a Host line naming the URL's authority;
//   - the hop-by-hop fields removed (Connection and every field it names, Keep-Alive, TE,
//     Trailer, Transfer-Encoding, Upgrade, Proxy-Connection) and every Proxy-* field;
//   - "Connection: close", so the origin ends the exchange when its response is complete;
//   - the body framed as the request framed it: "Transfer-Encoding: ... chunked" or
//     "Content-Length: N", or neither for a request without a body.
// The body arrives with any chunk framing removed (the local HTTP server reads it so), so
// BodyReframer puts it back (or checks the pieces against the Content-Length) as the pieces
// arrive; a body of any size passes piece by piece, never held whole. Both are pure: no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vantrel::proxy {

enum class BodyFraming { kNone, kLength, kChunked };

struct ForwardedHead {
  std::string head;  // request line, fields and the empty line, ready to write
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;  // the body's size, for kLength
};

// Rewrites the header block `block` (ending with its empty line) for the origin. `target_addr`
// is the host:port the tunnelled connection goes to; it names the Host of a request whose
// target has no authority (the "name:port" form). Fails, saying why, for a block that is not a
// complete, well-formed request head (as an HTTP/1.1 parser judges it) or whose target is neither
// an absolute URL nor a path.
Outcome<ForwardedHead> ForwardRequest(std::string_view block, std::string_view target_addr);

// Frames the pieces of a body (free of chunk framing) for the origin as `head` says. Feed gives
// the bytes to write for one piece, End those that close the body. Fails on a body that does not
// fit its framing: bytes for a request without a body, more or fewer bytes than its
// Content-Length, anything after the end. After a failure the origin must not get the rest of
// the body: the request is broken off.
class BodyReframer {
 public:
  explicit BodyReframer(const ForwardedHead& head) : framing_(head.framing), length_(head.length) {}

  Outcome<std::string> Feed(std::span<const std::uint8_t> piece);
  Outcome<std::string> End();

 private:
  BodyFraming framing_;
  std::uint64_t length_;
  std::uint64_t seen_ = 0;
  bool ended_ = false;
};

}  // namespace vantrel::proxy
