// The flag listing of `vantrel client`, byte for byte, as it goes to standard
// error: shared by the command tests and the program tests.
#pragma once

#include <string_view>

namespace vantrel::testing {

inline constexpr std::string_view kClientFlagListing =
    "  -addr string\n"
    "    \tlisten address of socks5 proxy. (default \"127.0.0.1:1080\")\n"
    "  -auth-file string\n"
    "    \tfile holding user:password that the local proxies then require.\n"
    "  -bypass string\n"
    "    \tcomma-separated hosts, domain suffixes (.example.com), IP addresses and CIDR ranges "
    "that are connected directly instead of through the server.\n"
    "  -ca-file string\n"
    "    \talso trust the certificates of this PEM file (a private CA, or the server's own "
    "self-signed certificate) when checking the server's certificate.\n"
    "  -config string\n"
    "    \tread the settings from this JSON file; flags win over it.\n"
    "  -early-reply\n"
    "    \tanswer SOCKS5 and CONNECT requests at once instead of waiting for the server: one round trip less per new connection; a target that cannot be reached then shows as a reset connection.\n"
    "  -http\n"
    "    \tenable http and https proxy.\n"
    "  -http-addr string\n"
    "    \tlisten address of http proxy (if enabled). (default \"127.0.0.1:1086\")\n"
    "  -idle-limit string\n"
    "    \ta connection with data waiting either way that moves none of it for this long is "
    "reset; 0 never resets one. (default \"60s\")\n"
    "  -key string\n"
    "    \tconnection key.\n"
    "  -key-file string\n"
    "    \tread the connection key from the first line of this file.\n"
    "  -reconnect\n"
    "    \tkeep the local proxy running and reconnect when the connection to the server is lost.\n"
    "  -remote string\n"
    "    \tserver address and port(e.g: ws://example.com:1088).\n"
    "  -skip-tls-verify\n"
    "    \tskip verification of the server's certificate chain and host name.\n"
    "  -spill-dir string\n"
    "    \tfolder for the bytes a slow local application cannot take yet (default "
    "$XDG_RUNTIME_DIR/vantrel, else the system's temporary folder).\n"
    "  -spill-limit string\n"
    "    \tmost bytes kept on disk for slow local applications, with K, M or G; 0 keeps none. "
    "(default \"2G\")\n"
    "  -stall-limit string\n"
    "    \ta local application that takes no data for this long is reset once its bytes are in "
    "the way of other connections; 0 never resets one. (default \"5s\")\n"
    "  -status-addr string\n"
    "    \tlisten address of the status page, /status.json, /metrics and /proxy.pac (off if "
    "empty).\n"
    "  -tunnels int\n"
    "    \tnumber of WebSocket connections to the server, each on its own thread; new local "
    "connections go to the least busy one. (default 1)\n"
    "  -ws-header value\n"
    "    \tlist of user defined http headers in websocket request. \n"
    "    \t(e.g: --ws-header \"X-Custom-Header=some-value\" "
    "--ws-header \"X-Second-Header=another-value\")\n";

}  // namespace vantrel::testing
