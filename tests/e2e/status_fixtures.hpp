// Helpers of the status page tests: a client started with a status address,
// its three ports, and a plain HTTP/1.1 GET on loopback.
#pragma once

#include "program_fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace vantrel::e2e {

// The client logs where its status page listens.
inline constexpr std::string_view kStatusListening = "status page listening on local address.";

struct StatusClient {
  std::unique_ptr<ChildProcess> process;
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t status = 0;
};

// Starts `vantrel client` against `server` with SOCKS5, the HTTP proxy and the status page on
// ephemeral loopback ports (and `extra` flags), and finds out which port is which. Throws when it
// does not come up.
inline StatusClient StartStatusClient(LoopbackProcess& server, Millis limit,
                                      std::vector<std::string> extra = {}) {
  StatusClient c;
  std::vector<std::string> flags{"--addr",        "127.0.0.1:0", "--http",   "--http-addr",
                                 "127.0.0.1:0",   "--status-addr", "127.0.0.1:0", "--remote",
                                 server.Url()};
  flags.insert(flags.end(), extra.begin(), extra.end());
  c.process = StartClient(flags);
  if (!c.process->WaitForText(ChildProcess::Stream::kErr, kStatusListening, limit)) {
    throw std::runtime_error("no status page: " + c.process->Err());
  }
  const auto ports = WaitListening(*c.process, limit);
  std::smatch m;
  const std::string err = c.process->Err();
  if (!std::regex_search(err, m, std::regex(R"(status address="127\.0\.0\.1:(\d+)\")"))) {
    throw std::runtime_error("no status address logged: " + err);
  }
  c.status = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::vector<std::uint16_t> proxies;
  for (const auto p : ports) {
    if (p != c.status) proxies.push_back(p);
  }
  if (proxies.size() != 2) throw std::runtime_error("expected two proxy ports: " + err);
  c.socks = Socks5PortOf(proxies);
  c.http = proxies[0] == c.socks ? proxies[1] : proxies[0];
  return c;
}

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:`port`, read to its end.
inline HttpAnswer HttpRequest(std::uint16_t port, std::string_view method, std::string_view path,
                              std::string_view host = "127.0.0.1") {
  HttpAnswer answer;
  Socket s = ConnectLoopback(port, Millis(5000));
  std::string text;
  if (!s.WriteAll(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " +
                  std::string(host) + "\r\nConnection: close\r\n\r\n") ||
      !s.ReadToEnd(text)) {
    return answer;
  }
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.size() < 12) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  answer.head = text.substr(0, end);
  answer.body = text.substr(end + 4);
  return answer;
}

inline HttpAnswer HttpGet(std::uint16_t port, std::string_view path) {
  return HttpRequest(port, "GET", path);
}

}  // namespace vantrel::e2e
