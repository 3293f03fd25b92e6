// The direct-route matcher.
#include "proxy/bypass_list.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vantrel::proxy {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kBadEntry = "bad bypass entry \"";
constexpr std::string_view kExpected =
    "expected a host name, a domain suffix (.example.com), an IP address or a CIDR range";

Failure Bad(std::string_view entry, std::string_view why) {
  return Failure::Text(std::string(kBadEntry) + std::string(entry) + "\": " + std::string(why));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A DNS name as applications write them: dot-separated labels of letters, digits, '-' and '_'
// (1 to 63 characters each, 253 in all). `name` is lower case, without a trailing dot.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// An IP literal, IPv6 in brackets or not; IPv4-mapped IPv6 as its IPv4 address.
std::optional<ip::address> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address in network order; IPv4 in the first four bytes.
std::array<std::uint8_t, 16> Bytes(const ip::address& address) {
  std::array<std::uint8_t, 16> out{};
  if (address.is_v6()) {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

}  // namespace

Outcome<BypassList> BypassList::Parse(const std::vector<std::string>& entries) {
  BypassList list;
  for (const std::string& entry : entries) {
    std::string text = Lower(Trim(entry));
    if (text.empty()) return Bad(entry, kExpected);
    if (const auto slash = text.find('/'); slash != std::string::npos) {
      const auto address = ParseIp(std::string_view(text).substr(0, slash));
      const std::string_view length = std::string_view(text).substr(slash + 1);
      if (!address) {
        const bool digits = !length.empty() && length.find_first_not_of("0123456789") ==
                                                   std::string_view::npos;
        return Bad(entry, digits ? "a CIDR range starts with an IP address" : kExpected);
      }
      const unsigned max = address->is_v6() ? 128 : 32;
      unsigned prefix = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
      if (length.empty() || ec != std::errc() || end != length.data() + length.size() ||
          prefix > max) {
        return Bad(entry, "the prefix length must be a number from 0 to " + std::to_string(max));
      }
      list.ranges_.push_back(Range{address->is_v6(), Bytes(*address), prefix});
      continue;
    }
    if (const auto address = ParseIp(text)) {
      const unsigned whole = address->is_v6() ? 128 : 32;
      list.ranges_.push_back(Range{address->is_v6(), Bytes(*address), whole});
      continue;
    }
    if (text.starts_with("*.")) {
      return Bad(entry, "write a domain suffix as \"" + text.substr(1) + "\"");
    }
    if (text.size() > 1 && text.back() == '.') text.pop_back();
    if (text.starts_with('.')) {
      if (!IsHostName(std::string_view(text).substr(1))) return Bad(entry, kExpected);
      list.suffixes_.push_back(std::move(text));
      continue;
    }
    if (!IsHostName(text)) return Bad(entry, kExpected);
    list.names_.push_back(std::move(text));
  }
  return list;
}

bool BypassList::Matches(std::string_view addr) const {
  if (empty()) return false;
  std::string_view host = addr;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (const auto address = ParseIp(host)) {
    const auto bytes = Bytes(*address);
    for (const Range& r : ranges_) {
      if (r.v6 != address->is_v6()) continue;
      const unsigned whole = r.prefix / 8;
      const unsigned rest = r.prefix % 8;
      if (!std::equal(bytes.begin(), bytes.begin() + whole, r.bytes.begin())) continue;
      const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
      if (rest == 0 || ((bytes[whole] ^ r.bytes[whole]) & mask) == 0) return true;
    }
    return false;
  }
  std::string name = Lower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  for (const std::string& n : names_) {
    if (name == n) return true;
  }
  for (const std::string& s : suffixes_) {
    if (name.ends_with(s) || std::string_view(name) == std::string_view(s).substr(1)) return true;
  }
  return false;
}

std::vector<std::string> SplitBypassList(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace vantrel::proxy
