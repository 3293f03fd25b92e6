// CONNECT request codec.
#include "proxy/connect_codec.hpp"

#include "proxy/errors.hpp"
#include "proxy/http_utils.hpp"

#include <cstring>

namespace vantrel::proxy {
namespace {

constexpr std::string_view kConnect = "CONNECT";

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool IsConnect(std::span<const std::uint8_t> first) {
  // The size test keeps memcmp inside the span; exactly seven bytes, the bare word, give false.
  return first.size() > kConnect.size() &&
         std::memcmp(first.data(), kConnect.data(), kConnect.size()) == 0;
}

bool IsHttpRequest(std::span<const std::uint8_t> first) {
  constexpr std::size_t kShortest = 3;
  constexpr std::size_t kLongest = 20;
  std::size_t n = 0;
  while (n < first.size() && n <= kLongest &&
         ((first[n] >= 'A' && first[n] <= 'Z') || first[n] == '-' || first[n] == '_')) {
    ++n;
  }
  return n >= kShortest && n <= kLongest && n < first.size() && first[n] == ' ';
}

Outcome<std::string> ParseConnectLine(std::string_view line) {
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
  if (count < 3) return Failure(Errc::line_cut_short);
  return ConnectTargetAddress(words[1]);
}

std::size_t HeaderBlockEnd(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    // next is at most text.size(), where substr yields an empty view instead of throwing. In
    // "A\r\n\r\nxy" the first newline is at 2, so next is 3 and the result is 5, the index of x.
    if (text.substr(next, 1) == "\n") return next + 1;
    if (text.substr(next, 2) == "\r\n") return next + 2;
  }
  return std::string_view::npos;
}

bool ConnectReplyRefuses(std::span<const std::uint8_t> answer) {
  // "HTTP/1.x 2..": anything else (a 502, say) refuses the tunnel.
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  // Index 9 holds the first status digit: the '5' in "HTTP/1.1 502" gives true. Fewer than ten
  // bytes give false.
  return text.size() >= 10 && text.starts_with("HTTP/1.") && text[9] != '2';
}

tunnel::AnswerVerdict ConnectAnswer(std::span<const std::uint8_t> answer) {
  using Kind = tunnel::AnswerVerdict::Kind;
  constexpr std::string_view kVersion = "HTTP/1.";
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  // "HTTP/1.x 2.." at the start, checked as far as it has come.
  const std::string_view start = text.substr(0, kVersion.size());
  if (start != kVersion.substr(0, start.size())) return {Kind::refused};
  if (text.size() > 8 && text[8] != ' ') return {Kind::refused};
  if (text.size() > 9 && text[9] != '2') return {Kind::refused};
  const std::size_t end = HeaderBlockEnd(text);
  if (end == std::string_view::npos) {
    return {text.size() >= kMaxConnectAnswer ? Kind::refused : Kind::incomplete};
  }
  return {Kind::accepted, end};
}

}  // namespace vantrel::proxy
