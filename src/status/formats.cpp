// JSON, Prometheus text and PAC renderings of the status.
#include "status/formats.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vantrel::status {

namespace json = boost::json;

namespace {

template <class T>
json::value OrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

json::array Array(const std::vector<std::uint64_t>& values) {
  json::array out;
  out.reserve(values.size());
  for (const auto v : values) out.emplace_back(v);
  return out;
}

// Label values escape backslash, double quote and line feed.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void Sample(std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
      out_ += fmt::format("{} {}\n", name, value);
    } else {
      out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
  }
  // A family with one sample per tunnel: `value(t)` gives the tunnel's value,
  // or nothing to leave the tunnel out.
  template <class Value>
  void PerTunnel(std::string_view name, std::string_view type, std::string_view help,
                 const std::vector<TunnelView>& tunnels, Value value) {
    Family(name, type, help);
    for (const TunnelView& t : tunnels) {
      if (const auto v = value(t)) Sample(name, fmt::format("tunnel=\"{}\"", t.index), *v);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// A JavaScript string literal (JSON's escaping is valid JavaScript).
std::string JsString(std::string_view text) { return json::serialize(json::string(text)); }

}  // namespace

std::string StatusJson(const Snapshot& snap) {
  json::object doc;
  bool all_up = !snap.tunnels.empty();
  for (const TunnelView& t : snap.tunnels) all_up = all_up && t.up;
  doc["state"] = all_up ? "connected" : "reconnecting";
  doc["time"] = snap.time_ms;
  doc["history"] = json::object{{"interval_seconds", 1},
                                {"up", Array(snap.rate_up)},
                                {"down", Array(snap.rate_down)},
                                {"connections", Array(snap.open_history)}};
  doc["rate"] = json::object{{"seconds", kRatePoints},
                             {"up", snap.rate_up_now},
                             {"down", snap.rate_down_now}};
  json::object open;
  for (const FrontEnd f : kFrontEnds) {
    open[FrontEndName(f)] = snap.open_by_front_end[static_cast<std::size_t>(f)];
  }
  doc["totals"] =
      json::object{{"bytes_up", snap.bytes_up},
                   {"bytes_down", snap.bytes_down},
                   {"connections", snap.connections_total},
                   {"open", std::move(open)},
                   {"direct", json::object{{"open", snap.direct_open},
                                           {"connections", snap.direct_total}}},
                   {"failed", json::object{{"stalled", snap.failed.stalled},
                                           {"target_unreachable", snap.failed.target_unreachable},
                                           {"tunnel_lost", snap.failed.tunnel_lost}}}};
  json::array tunnels;
  for (const TunnelView& t : snap.tunnels) {
    tunnels.push_back(json::object{{"index", t.index},
                                   {"remote", t.remote},
                                   {"up", t.up},
                                   {"connected_since", OrNull(t.connected_since_ms)},
                                   {"reconnects", t.reconnects},
                                   {"ping_ms", OrNull(t.ping_ms)},
                                   {"bytes_up", t.bytes_up},
                                   {"bytes_down", t.bytes_down},
                                   {"spilled_bytes", t.spilled_bytes},
                                   {"spilling", t.spilling},
                                   {"reader_wait_seconds", t.reader_wait_seconds},

                                   {"retry_attempt", t.retry_attempt},
                                   {"next_try", OrNull(t.next_try_ms)},
                                   {"last_error", t.last_error.empty()
                                                      ? json::value(nullptr)
                                                      : json::value(t.last_error)}});
  }
  doc["tunnels"] = std::move(tunnels);
  json::array conns;
  for (const ConnView& c : snap.connections) {
    conns.push_back(json::object{{"target", c.target},
                                 {"front_end", FrontEndName(c.front_end)},
                                 {"direct", c.direct},
                                 {"tunnel", c.direct ? json::value() : json::value(c.tunnel)},
                                 {"bytes_up", c.bytes_up},
                                 {"bytes_down", c.bytes_down},
                                 {"age_seconds", c.age_seconds}});
  }
  doc["connections"] = std::move(conns);
  return json::serialize(doc);
}

std::string PrometheusText(const Snapshot& snap) {
  Exposition e;
  e.Family("vantrel_open_connections", "gauge", "Tunnelled connections open now, by front end.");
  for (const FrontEnd f : kFrontEnds) {
    e.Sample("vantrel_open_connections", fmt::format("front_end=\"{}\"", FrontEndName(f)),
             snap.open_by_front_end[static_cast<std::size_t>(f)]);
  }
  e.Family("vantrel_bytes_total", "counter",
           "Payload bytes carried through the tunnels, by direction (up: to the targets).");
  e.Sample("vantrel_bytes_total", "direction=\"up\"", snap.bytes_up);
  e.Sample("vantrel_bytes_total", "direction=\"down\"", snap.bytes_down);
  e.Family("vantrel_connections_total", "counter", "Tunnelled connections since the start.");
  e.Sample("vantrel_connections_total", "", snap.connections_total);
  e.Family("vantrel_connections_failed_total", "counter",
           "Tunnelled connections that failed, by reason.");
  e.Sample("vantrel_connections_failed_total", "reason=\"stalled\"", snap.failed.stalled);
  e.Sample("vantrel_connections_failed_total", "reason=\"target_unreachable\"",
           snap.failed.target_unreachable);
  e.Sample("vantrel_connections_failed_total", "reason=\"tunnel_lost\"", snap.failed.tunnel_lost);
  using Number = std::optional<double>;
  e.PerTunnel("vantrel_tunnel_up", "gauge",
              "Whether the tunnel to the server is connected (1) or not (0).", snap.tunnels,
              [](const TunnelView& t) { return Number(t.up ? 1 : 0); });
  e.PerTunnel("vantrel_tunnel_reconnects_total", "counter",
              "Times the tunnel was connected again after it was lost.", snap.tunnels,
              [](const TunnelView& t) { return Number(static_cast<double>(t.reconnects)); });
  e.PerTunnel("vantrel_tunnel_ping_seconds", "gauge",
              "Round trip of the last WebSocket ping the server answered.", snap.tunnels,
              [](const TunnelView& t) { return t.ping_ms ? Number(*t.ping_ms / 1000.0) : Number(); });
  e.PerTunnel("vantrel_tunnel_spilled_bytes", "gauge",
              "Bytes held on disk for local applications slower than the tunnel.", snap.tunnels,
              [](const TunnelView& t) { return Number(static_cast<double>(t.spilled_bytes)); });
  e.PerTunnel("vantrel_tunnel_spilling_connections", "gauge",
              "Connections with bytes held on disk now.", snap.tunnels,
              [](const TunnelView& t) { return Number(static_cast<double>(t.spilling)); });
  e.PerTunnel(
      "vantrel_tunnel_reader_wait_seconds_total", "counter",
      "Time the tunnel's reader waited for room, holding up every connection of the tunnel.",
      snap.tunnels, [](const TunnelView& t) { return Number(t.reader_wait_seconds); });
  e.Family("vantrel_tunnel_connected_since_seconds", "gauge",
           "Unix time at which the tunnel's current connection was made.");
  for (const TunnelView& t : snap.tunnels) {
    if (!t.connected_since_ms) continue;
    e.Sample("vantrel_tunnel_connected_since_seconds",
             fmt::format("tunnel=\"{}\",remote=\"{}\"", t.index, LabelValue(t.remote)),
             static_cast<double>(*t.connected_since_ms) / 1000.0);
  }
  return e.Take();
}

std::string PacText(const PacRoutes& routes) {
  std::string direct = "[";
  for (std::size_t i = 0; i < routes.direct.size(); ++i) {
    if (i > 0) direct += ", ";
    direct += JsString(routes.direct[i]);
  }
  direct += "]";
  std::string proxies = "SOCKS5 " + routes.socks5;
  if (!routes.http.empty()) proxies += "; PROXY " + routes.http;
  // CIDR entries match IP literals only: the file never makes the browser look a name up.
  return fmt::format(
      R"(// Routes of the local vantrel client: direct routes go DIRECT, the rest through the tunnel.
var directRoutes = {};
var tunnel = {};

function ipv4Bytes(text) {{
  var m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text);
  if (!m) return null;
  var out = [];
  for (var i = 1; i <= 4; i++) {{
    var n = parseInt(m[i], 10);
    if (n > 255) return null;
    out.push(n);
  }}
  return out;
}}

function ipv6Bytes(text) {{
  if (text.indexOf(":") < 0 || !/^[0-9a-fA-F:.]+$/.test(text)) return null;
  var halves = text.split("::");
  if (halves.length > 2) return null;
  function groups(part) {{
    if (part === "") return [];
    var out = [];
    var items = part.split(":");
    for (var i = 0; i < items.length; i++) {{
      var v4 = i === items.length - 1 ? ipv4Bytes(items[i]) : null;
      if (v4) {{
        out.push(v4[0] * 256 + v4[1], v4[2] * 256 + v4[3]);
      }} else if (/^[0-9a-fA-F]{{1,4}}$/.test(items[i])) {{
        out.push(parseInt(items[i], 16));
      }} else {{
        return null;
      }}
    }}
    return out;
  }}
  var head = groups(halves[0]);
  var tail = halves.length === 2 ? groups(halves[1]) : [];
  if (head === null || tail === null) return null;
  var fill = 8 - head.length - tail.length;
  if (halves.length === 1 ? fill !== 0 : fill < 1) return null;
  var all = head;
  for (var j = 0; j < fill; j++) all.push(0);
  all = all.concat(tail);
  var bytes = [];
  for (var k = 0; k < 8; k++) bytes.push(all[k] >> 8, all[k] & 255);
  return bytes;
}}

function ipBytes(text) {{
  if (text.charAt(0) === "[") text = text.substring(1, text.length - 1);
  return ipv4Bytes(text) || ipv6Bytes(text);
}}

function inRange(bytes, route) {{
  var slash = route.indexOf("/");
  var net = ipBytes(route.substring(0, slash));
  var bits = parseInt(route.substring(slash + 1), 10);
  if (!net || net.length !== bytes.length || !(bits >= 0 && bits <= 8 * bytes.length)) return false;
  for (var i = 0; i < bytes.length && bits > 0; i++, bits -= 8) {{
    var mask = bits >= 8 ? 255 : (255 << (8 - bits)) & 255;
    if ((bytes[i] & mask) !== (net[i] & mask)) return false;
  }}
  return true;
}}

function sameAddress(a, b) {{
  if (!a || !b || a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}}

function isDirect(host) {{
  host = host.toLowerCase();
  if (host.charAt(host.length - 1) === ".") host = host.substring(0, host.length - 1);
  var bytes = ipBytes(host);
  for (var i = 0; i < directRoutes.length; i++) {{
    var route = directRoutes[i].toLowerCase();
    if (route.indexOf("/") >= 0) {{
      if (bytes && inRange(bytes, route)) return true;
    }} else if (route.charAt(0) === ".") {{
      if (host === route.substring(1) || host.substring(host.length - route.length) === route) return true;
    }} else if (bytes) {{
      if (sameAddress(bytes, ipBytes(route))) return true;
    }} else if (host === route) {{
      return true;
    }}
  }}
  return false;
}}

function FindProxyForURL(url, host) {{
  return isDirect(host) ? "DIRECT" : tunnel;
}}
)",
      direct, JsString(proxies));
}

}  // namespace vantrel::status
