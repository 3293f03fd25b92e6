// The HTTP CONNECT request head, parsed without I/O.
#pragma once

#include "common/failure.hpp"
#include "tunnel/answer_verdict.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::proxy {

// Whether the first bytes of a connection begin a CONNECT request.
bool IsConnect(std::span<const std::uint8_t> first);

// Whether the first bytes of a connection begin an HTTP request line: a method
// of 3 to 20 upper-case letters (or '-', '_') and a blank ("GET ",
// "CONNECT ", "M-SEARCH "). No SOCKS5 greeting starts so.
bool IsHttpRequest(std::span<const std::uint8_t> first);

// The target address named by a CONNECT request's first line ("METHOD TARGET
// VERSION", blank separated; further words ignored). Fails with
// Errc::line_cut_short, or with why the target names no address.
Outcome<std::string> ParseConnectLine(std::string_view line);

// The end of the header block in `text` (just after its empty line), or npos.
std::size_t HeaderBlockEnd(std::string_view text);

// Whether a server's answer to a CONNECT request is not a 2xx status line.
bool ConnectReplyRefuses(std::span<const std::uint8_t> answer);

// A server's answer to a CONNECT request taken whole (status line and header
// block): accepted with its size for a 2xx status, refused for anything else,
// including a header block that does not end within `kMaxConnectAnswer`.
inline constexpr std::size_t kMaxConnectAnswer = 64 * 1024;
tunnel::AnswerVerdict ConnectAnswer(std::span<const std::uint8_t> answer);

}  // namespace vantrel::proxy
