// Direct routes: which targets the client connects to itself instead of through the server.
//
// Entries, compared without case:
//   "printer.lan", "localhost"   an exact host name
//   ".corp.example"              a domain suffix: corp.example itself and every name under it
//   "10.1.2.3", "::1", "[::1]"   an IP literal
//   "192.168.0.0/16", "fd00::/8" a CIDR range (IPv4 or IPv6)
// A target is matched by the host as the application named it: a name matches name entries
// only and an IP literal matches IP and CIDR entries only. Nothing is looked up, so a name
// that resolves into a listed range still goes through the server. IPv4-mapped IPv6 literals
// (::ffff:10.1.2.3) match as the IPv4 address they carry. Pure: no I/O.
#pragma once

#include "common/failure.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proxy {

class BypassList {
 public:
  // An empty list: nothing goes direct.
  BypassList() = default;

  // Reads the entries; fails on the first one that is none of the forms above, naming it
  // ("bad bypass entry \"*.lan\": ...").
  static Outcome<BypassList> Parse(const std::vector<std::string>& entries);

  bool empty() const { return names_.empty() && suffixes_.empty() && ranges_.empty(); }

  // Whether the target `addr` goes direct. `addr` is host:port by the join rule ("[v6]:port"),
  // as the front ends name their targets; a text without a port is all host.
  bool Matches(std::string_view addr) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
    unsigned prefix = 0;                   // leading bits that must agree
  };

  std::vector<std::string> names_;     // lower case, without a trailing dot
  std::vector<std::string> suffixes_;  // lower case, with their leading dot
  std::vector<Range> ranges_;
};

// Splits the value of a comma-separated list of entries; blanks around an entry are removed and
// empty entries left out.
std::vector<std::string> SplitBypassList(std::string_view list);

}  // namespace vantrel::proxy
