// The config file parser: what a well-formed file gives, and every error form
// naming the file, the key and what was expected (secrets never shown).
#include "client/client_config.hpp"

#include "net/headers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vantrel::client {
namespace {

// The options `text` gives over the defaults.
Outcome<Options> Read(std::string_view source, std::string_view text) {
  Options options;
  auto keys = ParseClientConfig(source, text, options);
  if (!keys) return keys.error();
  return options;
}

TEST(ClientConfig, FullFileWithCommentsAndTrailingCommas) {
  const auto config = Read("client.json", R"({
    // local side
    "addr": "127.0.0.1:1080", "http": true, "http_addr": "[::1]:1086",
    "remote": "wss://example.com:443/t", /* the server */
    "key_file": "key",
    "ws_header": {"X-One": "a=b", "X-Two": ["1", "2",],},
    "skip_tls_verify": false, "reconnect": true, "tunnels": 16, "early_reply": true,
    "status_addr": ":1090", "ca_file": "ca.pem",
    "auth": {"user": "me", "password": "p:w"},
    "bypass": [".corp.example, 10.0.0.0/8", "localhost"],
    "stall_limit": "1m30s", "idle_limit": "2m", "spill_limit": "512M", "spill_dir": "/var/tmp/v",
  })");
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->local_socks5_addr, "127.0.0.1:1080");
  EXPECT_EQ(config->http_enabled, true);
  EXPECT_EQ(config->local_http_addr, "[::1]:1086");
  EXPECT_EQ(config->remote, "wss://example.com:443/t");
  EXPECT_EQ(config->connection_key, "");
  EXPECT_EQ(config->key_file, "key");
  EXPECT_EQ(config->key_source, "\"key_file\" key of client.json");
  EXPECT_EQ(config->remote_headers, (net::HeaderMap{{"X-One", {"a=b"}}, {"X-Two", {"1", "2"}}}));
  EXPECT_EQ(config->skip_tls_verify, false);
  EXPECT_EQ(config->ca_file, "ca.pem");
  EXPECT_EQ(config->reconnect, true);
  EXPECT_EQ(config->tunnels, 16);
  EXPECT_EQ(config->early_reply, true);
  EXPECT_EQ(config->status_addr, ":1090");
  ASSERT_TRUE(config->auth);
  EXPECT_EQ(config->auth->user, "me");
  EXPECT_EQ(config->auth->password, "p:w");
  EXPECT_EQ(config->bypass, (std::vector<std::string>{".corp.example", "10.0.0.0/8", "localhost"}));
  EXPECT_EQ(config->stall_limit, std::chrono::seconds(90));
  EXPECT_EQ(config->IdleLimit, std::chrono::seconds(120));
  EXPECT_EQ(config->spill_limit, std::uint64_t{512} << 20);
  EXPECT_EQ(config->spill_dir, "/var/tmp/v");
}

TEST(ClientConfig, DurationsAndByteCounts) {
  using namespace std::chrono_literals;
  const struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } durations[] = {
      {"0", 0ns},       {"5s", 5s},          {"250ms", 250ms}, {"1m30s", 90s},
      {"1.5s", 1500ms}, {"2h", 7200s},       {"10us", 10us},   {"0s", 0ns},
      {"", {}},         {"5", {}},           {"-1s", {}},      {"5 s", {}},
      {"s", {}},        {"1.2.3s", {}},      {"5x", {}},
  };
  for (const auto& d : durations) EXPECT_EQ(ParseDuration(d.text), d.want) << d.text;
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } sizes[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"64k", 65536},
      {"512M", std::uint64_t{512} << 20},
      {"2G", std::uint64_t{2} << 30},
      {"2GiB", std::uint64_t{2} << 30},
      {"3gb", std::uint64_t{3} << 30},
      {"1T", std::uint64_t{1} << 40},
      {"7B", 7},
      {"", {}},
      {"G", {}},
      {"2X", {}},
      {"-1", {}},
      {"1.5G", {}},
      {"99999999999999999999", {}},
      {"17179869184G", {}},
  };
  for (const auto& c : sizes) EXPECT_EQ(ParseByteSize(c.text), c.want) << c.text;
}

TEST(ClientConfig, InstalledExampleParses) {
  std::ifstream in(VANTREL_EXAMPLE_CONFIG);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  const auto config = Read("client.json.example", text);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->remote, "wss://vantrel.example.com/ws");
  // Whoever starts from the example gets the fast settings.
  EXPECT_EQ(config->tunnels, 4);
  EXPECT_EQ(config->early_reply, true);
}

TEST(ClientConfig, EmptyObjectSetsNothingAndBypassMayBeOneText) {
  Options options;
  const auto keys = ParseClientConfig("c.json", "{}", options);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  // The flags' defaults stay.
  EXPECT_EQ(options.local_socks5_addr, "127.0.0.1:1080");
  EXPECT_EQ(options.local_http_addr, "127.0.0.1:1086");
  EXPECT_FALSE(options.http_enabled || !options.remote.empty() || options.auth ||
               !options.bypass.empty() || !options.key_source.empty());
  EXPECT_EQ(options.tunnels, 1);
  const auto bypass = Read("c.json", R"({"bypass": " a.example ,, ::1/128 ,"})");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->bypass, (std::vector<std::string>{"a.example", "::1/128"}));
}

TEST(ClientConfig, ErrorsNameFileKeyAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"addr": 1080})", R"(client.json: "addr": expected text host:port, got 1080)"},
      {R"({"addr": "localhost"})",
       R"(client.json: "addr": expected text host:port, got "localhost")"},
      {R"({"http_addr": ":99999"})",
       R"(client.json: "http_addr": expected text host:port, got ":99999")"},
      {R"({"status_addr": "[::1:80"})",
       R"(client.json: "status_addr": expected text host:port, got "[::1:80")"},
      {R"({"http": "yes"})", R"(client.json: "http": expected true or false, got "yes")"},
      {R"({"reconnect": 1})", R"(client.json: "reconnect": expected true or false, got 1)"},
      {R"({"stall_limit": 5})",
       R"(client.json: "stall_limit": expected a duration such as "5s" or "0", got 5)"},
      {R"({"spill_limit": "lots"})",
       R"(client.json: "spill_limit": expected a byte count such as "2G", "512M" or 0, got "lots")"},
      {R"({"spill_dir": ""})",
       R"(client.json: "spill_dir": expected the path of a folder, as text, got "")"},
      {R"({"skip_tls_verify": null})",
       R"(client.json: "skip_tls_verify": expected true or false, got null)"},
      {R"({"early_reply": []})", R"(client.json: "early_reply": expected true or false, got a list)"},
      {R"({"tunnels": 0})", R"(client.json: "tunnels": expected an integer from 1 to 16, got 0)"},
      {R"({"tunnels": 17})", R"(client.json: "tunnels": expected an integer from 1 to 16, got 17)"},
      {R"({"tunnels": 2.5})",
       R"(client.json: "tunnels": expected an integer from 1 to 16, got 2.5E0)"},
      {R"({"tunnels": "2"})",
       R"(client.json: "tunnels": expected an integer from 1 to 16, got "2")"},
      {R"({"tunnels": 18446744073709551615})",
       R"(client.json: "tunnels": expected an integer from 1 to 16, got 18446744073709551615)"},
      {R"({"remote": 5})",
       R"(client.json: "remote": expected text ws://host:port or wss://host:port, got 5)"},
      {R"({"remote": "example.com"})",
       R"(client.json: "remote": failed to parse url "example.com": missing scheme, expected ws:// or wss://)"},
      // Secrets show their kind, never their value.
      {R"({"key": 12345})", R"(client.json: "key": expected a non-empty text, got a number)"},
      {R"({"key": ""})", R"(client.json: "key": expected a non-empty text, got an empty text)"},
      {R"({"key": "k", "key_file": "f"})",
       R"(client.json: "key" and "key_file" are both given, expected one of them)"},
      {R"({"key_file": {}})",
       R"(client.json: "key_file": expected the path of a file, as text, got an object)"},
      {R"({"ca_file": ""})",
       R"(client.json: "ca_file": expected the path of a file, as text, got "")"},
      {R"({"ws_header": ["X-A=1"]})",
       R"(client.json: "ws_header": expected an object of header names and texts, got a list)"},
      {R"({"ws_header": {"X-A": 1}})",
       R"(client.json: "ws_header.X-A": expected text without line breaks, or a list of such texts, got 1)"},
      {R"({"ws_header": {"X-A": "a\r\nB: c"}})",
       R"(client.json: "ws_header.X-A": expected text without line breaks, or a list of such texts, got "a\r\nB: c")"},
      {R"({"ws_header": {"bad name": "v"}})",
       R"(client.json: "ws_header": "bad name" is not a valid header name)"},
      {R"({"auth": "me:pw"})",
       R"(client.json: "auth": expected an object {"user": text, "password": text}, got "me:pw")"},
      {R"({"auth": {"user": "me"}})",
       R"(client.json: "auth.password": missing, expected text of 1 to 255 bytes)"},
      {R"({"auth": {"password": "pw"}})",
       R"(client.json: "auth.user": missing, expected text of 1 to 255 bytes without ':')"},
      {R"({"auth": {"user": "a:b", "password": "pw"}})",
       R"(client.json: "auth.user": expected text of 1 to 255 bytes without ':', got "a:b")"},
      {R"({"auth": {"user": "me", "password": 42}})",
       R"(client.json: "auth.password": expected text of 1 to 255 bytes, got a number)"},
      {R"({"auth": {"user": "me", "password": "pw", "realm": "x"}})",
       R"(client.json: "auth": unknown key "realm", expected "user" and "password")"},
      {R"({"bypass": 3})",
       R"(client.json: "bypass": expected a list of texts or one comma-separated text, got 3)"},
      {R"({"bypass": ["a", 1]})",
       R"(client.json: "bypass": expected a list of texts or one comma-separated text, got 1)"},
      {R"({"bypass": ["a.lan", "*.corp"]})",
       R"(client.json: "bypass": bad bypass entry "*.corp": write a domain suffix as ".corp")"},
      {R"({"colour": "red"})",
       R"(client.json: "colour": unknown key, expected one of addr, auth, bypass, ca_file, early_reply, http, http_addr, idle_limit, key, key_file, reconnect, remote, skip_tls_verify, spill_dir, spill_limit, stall_limit, status_addr, tunnels, ws_header)"},
      {R"(["addr"])", R"(client.json: expected an object of settings, got a list)"},
      {"{\n  \"addr\": \":1\"\n  \"http\": true}",
       "client.json: line 3, column 3: not valid JSON: syntax error"},
      {"{\"addr\": \":1\"", "client.json: line 1, column 14: not valid JSON: incomplete JSON"},
      {"{} {}", "client.json: line 1, column 4: not valid JSON: extra data"},
      {"", "client.json: line 1, column 1: not valid JSON: incomplete JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Options options;
    options.local_socks5_addr = "127.0.0.1:7";
    const auto config = ParseClientConfig("client.json", c.text, options);
    ASSERT_FALSE(config);
    // A file that fails sets nothing, not even what came before the bad key.
    EXPECT_EQ(options.local_socks5_addr, "127.0.0.1:7");
    EXPECT_EQ(config.error().text, c.error);
  }
}

// An unknown key close to a known one (a flag's spelling, a typo, other case) names that one.
TEST(ClientConfig, UnknownKeyCloseToAKnownOneSuggestsIt) {
  const std::string known =
      ", expected one of addr, auth, bypass, ca_file, early_reply, http, http_addr, idle_limit, key, "
      "key_file, reconnect, remote, skip_tls_verify, spill_dir, spill_limit, stall_limit, status_addr, tunnels, ws_header";
  struct Case {
    const char* key;
    const char* meant;  // "" when nothing is close
  };
  const Case cases[] = {
      {"http-addr", "http_addr"}, {"skip-tls-verify", "skip_tls_verify"},
      {"Status_Addr", "status_addr"}, {"adr", "addr"},
      {"tunnel", "tunnels"},      {"key_fil", "key_file"},
      {"ca-file", "ca_file"},     {"colour", ""},
      {"xy", ""},                 {"reconnect_delay", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto config = Read("client.json", std::string(R"({")") + c.key + R"(": 1})");
    ASSERT_FALSE(config);
    const std::string hint =
        *c.meant == '\0' ? "" : std::string(" (did you mean \"") + c.meant + "\"?)";
    EXPECT_EQ(config.error().text,
              std::string("client.json: \"") + c.key + "\": unknown key" + hint + known);
  }
}

TEST(ClientConfig, WhatTheCommandLineGaveIsKeptButStillChecked) {
  Options options;
  options.local_socks5_addr = ":9";
  options.connection_key = "from-flag";
  options.auth = proxy::ProxyAuth{"flag-user", "flag-pw"};
  const GivenFlags given = [](std::string_view flag) {
    return flag == "addr" || flag == "key" || flag == "auth-file";
  };
  const auto keys = ParseClientConfig(
      "c.json", R"({"addr": ":1", "http": true, "key_file": "f", "tunnels": 3,
                    "auth": {"user": "u", "password": "p"}, "ws_header": {"A": "1"}})",
      options, given);
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(*keys, (std::vector<std::string_view>{"addr", "http", "key_file", "tunnels", "auth",
                                                  "ws_header"}));
  EXPECT_EQ(options.local_socks5_addr, ":9");
  EXPECT_TRUE(options.http_enabled);
  EXPECT_EQ(options.connection_key, "from-flag");
  EXPECT_EQ(options.key_file, "");
  EXPECT_EQ(options.tunnels, 3);
  EXPECT_EQ(options.auth->user, "flag-user");
  EXPECT_EQ(options.remote_headers.size(), 1u);
  EXPECT_EQ(options.local_http_addr, "127.0.0.1:1086");  // neither gave it: the default stays

  // A value the command line overrides must still be a valid one.
  const auto bad = ParseClientConfig("c.json", R"({"addr": 1080})", options, given);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "c.json: \"addr\": expected text host:port, got 1080");
}

TEST(ClientConfig, RelativeFilesAreFoundBesideTheConfig) {
  const struct {
    const char* source;
    const char* key_file;
    const char* ca_file;
    const char* want_key_file;
    const char* want_ca_file;
  } cases[] = {
      {"/etc/vantrel/client.json", "key", "certs/ca.pem", "/etc/vantrel/key",
       "/etc/vantrel/certs/ca.pem"},
      {"/etc/vantrel/client.json", "/run/key", "/etc/ca.pem", "/run/key", "/etc/ca.pem"},
      // Without a folder (the C API's "config"): as given, from the working directory.
      {"config", "key", "ca.pem", "key", "ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto options = Read(c.source, std::string(R"({"key_file": ")") + c.key_file +
                                            R"(", "ca_file": ")" + c.ca_file + R"("})");
    ASSERT_TRUE(options) << options.error().text;
    EXPECT_EQ(options->key_file, c.want_key_file);
    EXPECT_EQ(options->ca_file, c.want_ca_file);
  }
}

}  // namespace
}  // namespace vantrel::client
