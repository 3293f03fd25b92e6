// Server addresses as users type them: the scheme in lower case, the rest as typed, and a
// diagnosis for what is no URL.
#include "net/server_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::net {
namespace {

TEST(ParseServerUrl, LowerCasesOnlyTheScheme) {
  struct Case {
    std::string text, url;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1088/ws", "ws://127.0.0.1:1088/ws"},
      {"WSS://Example.ORG/Tunnel?Key=A", "wss://Example.ORG/Tunnel?Key=A"},
      {"Ws://[::1]:1088/", "ws://[::1]:1088/"},
      {"wSs://user:p%40ss@host.example:8443/a%20b", "wss://user:p%40ss@host.example:8443/a%20b"},
      // Parsed, lower-cased and left for the dial to refuse.
      {"FTP://127.0.0.1/", "ftp://127.0.0.1/"},
      // An empty port means the scheme's default one.
      {"ws://host.example:/", "ws://host.example:/"},
  };
  for (const auto& c : cases) {
    const auto r = ParseServerUrl(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text;
    EXPECT_EQ(r->buffer(), c.url) << c.text;
  }
}

TEST(ParseServerUrl, SaysWhatIsWrongAndWhatIsExpected) {
  struct Case {
    std::string text, what;
  };
  const Case cases[] = {
      {"foo", "missing scheme, expected ws:// or wss://"},
      {"localhost:1088", "missing scheme, expected ws:// or wss://"},
      {"ws//no-scheme", "missing scheme, expected ws:// or wss://"},
      {"ws:/host/", R"(missing "//" after "ws:", expected ws://host:port/path)"},
      {"WSS:host", R"(missing "//" after "WSS:", expected wss://host:port/path)"},
      {"://host/", "missing scheme, expected ws:// or wss://"},
      {"1ws://host/", R"(invalid scheme "1ws", expected ws:// or wss://)"},
      {"w s://host/", R"(invalid scheme "w s", expected ws:// or wss://)"},
      {"ws://", "missing host, expected ws://host:port/path"},
      {"ws:///ws", "missing host, expected ws://host:port/path"},
      {"ws://:1088/ws", "missing host, expected ws://host:port/path"},
      {"ws://user@/ws", "missing host, expected ws://host:port/path"},
      {"ws://[::1", R"(missing "]" after the IPv6 address, expected ws://[address]:port/path)"},
      {"ws://[::1]x/", R"(invalid port "x", expected a number from 1 to 65535)"},
      {"ws://2001:db8::1:8080/",
       "invalid port after the host (an IPv6 address goes in brackets)"},
      {"ws://127.0.0.1:8x/", R"(invalid port "8x", expected a number from 1 to 65535)"},
      {"ws://127.0.0.1:0/", R"(invalid port "0", expected a number from 1 to 65535)"},
      {"ws://127.0.0.1:65536/", R"(invalid port "65536", expected a number from 1 to 65535)"},
      {"ws://127.0.0.1:-1/", R"(invalid port "-1", expected a number from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    const auto r = ParseServerUrl(c.text);
    EXPECT_EQ(r.error().text, "failed to parse url \"" + c.text + "\": " + c.what) << c.text;
  }
  // What the URL grammar refuses otherwise: the first offending character, where it is.
  const Case syntax[] = {
      {"ws://host.example/a b", R"(invalid character " " at position 20)"},
      {"ws://ho^st/", R"(invalid character "^" at position 8)"},
      {"ws://host/%zz", "invalid percent-encoding at position 11"},
      {"ws://host/%4", "invalid percent-encoding at position 11"},
  };
  for (const auto& c : syntax) {
    const auto r = ParseServerUrl(c.text);
    EXPECT_EQ(r.error().text, "failed to parse url \"" + c.text + "\": " + c.what +
                                   ", expected ws://host:port/path or wss://host:port/path")
        << c.text;
  }
}

}  // namespace
}  // namespace vantrel::net
