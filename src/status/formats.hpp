// The status formats: pure functions of a Snapshot (and, for the PAC file,
// of the client's addresses and direct routes).
#pragma once

#include "status/snapshot.hpp"

#include <string>
#include <vector>

namespace vantrel::status {

// The snapshot as the JSON document of /status.json (schema in the README); its
// "state" is "connected" while every tunnel is up, else "reconnecting".
std::string StatusJson(const Snapshot& snap);

// The snapshot in the Prometheus text exposition format 0.0.4.
std::string PrometheusText(const Snapshot& snap);
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// What a PAC file routes where.
struct PacRoutes {
  std::string socks5;  // host:port of the SOCKS5 listener
  std::string http;    // host:port of the HTTP proxy; empty when it is off
  // Direct routes: host names, ".suffix" domains, IP literals, CIDR ranges, "localhost".
  std::vector<std::string> direct;
};

// A PAC file: direct routes DIRECT, everything else "SOCKS5 a; PROXY b".
std::string PacText(const PacRoutes& routes);
inline constexpr const char* kPacContentType = "application/x-ns-proxy-autoconfig";

}  // namespace vantrel::status
