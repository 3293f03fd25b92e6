// The config file parser.
#include "client/client_config.hpp"

#include "net/headers.hpp"
#include "net/server_url.hpp"
#include "net/transport.hpp"
#include "proxy/bypass_list.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace vantrel::client {
namespace {

namespace json = boost::json;

constexpr std::size_t kShownValue = 60;  // longer values are cut in error texts
constexpr std::size_t kMaxCredential = 255;  // RFC 1929 ULEN / PLEN

// How a value reads after "got ": JSON text for scalars, its kind otherwise.
// A secret shows its kind only.
std::string Shown(const json::value& v, bool secret = false) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  if (secret) {
    if (v.is_string()) return v.as_string().empty() ? "an empty text" : "a text";
    if (v.is_bool()) return "a bool";
    if (v.is_null()) return "null";
    return "a number";
  }
  std::string text = json::serialize(v);
  if (text.size() > kShownValue) text = text.substr(0, kShownValue) + "...";
  return text;
}

class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  Failure Expected(std::string_view key, std::string_view what, const json::value& got,
                   bool secret = false) const {
    return Failure::Text(
        fmt::format("{}: \"{}\": expected {}, got {}", source_, key, what, Shown(got, secret)));
  }
  Failure Problem(std::string_view text) const {
    return Failure::Text(fmt::format("{}: {}", source_, text));
  }

  Outcome<std::string> Text(std::string_view key, const json::value& v, std::string_view what,
                            bool secret = false) const {
    if (!v.is_string()) return Expected(key, what, v, secret);
    return std::string(v.as_string());
  }

  Outcome<std::string> NonEmptyText(std::string_view key, const json::value& v,
                                    std::string_view what, bool secret = false) const {
    if (!v.is_string() || v.as_string().empty()) return Expected(key, what, v, secret);
    return std::string(v.as_string());
  }

  Outcome<bool> Bool(std::string_view key, const json::value& v) const {
    if (!v.is_bool()) return Expected(key, "true or false", v);
    return v.as_bool();
  }

  Outcome<std::string> ListenAddr(std::string_view key, const json::value& v) const {
    if (!v.is_string() || !ValidListenAddr(v.as_string())) {
      return Expected(key, "text host:port", v);
    }
    return std::string(v.as_string());
  }

  Outcome<std::string> Remote(const json::value& v) const {
    if (!v.is_string() || v.as_string().empty()) {
      return Expected("remote", "text ws://host:port or wss://host:port", v);
    }
    if (auto url = net::ParseServerUrl(v.as_string()); !url) {
      return Problem(fmt::format("\"remote\": {}", url.error().text));
    }
    return std::string(v.as_string());
  }

  Outcome<int> Tunnels(const json::value& v) const {
    const auto what = fmt::format("an integer from 1 to {}", kMaxTunnels);
    std::int64_t n = 0;
    if (v.is_int64()) {
      n = v.as_int64();
    } else if (v.is_uint64()) {
      n = kMaxTunnels + 1;
    } else {
      return Expected("tunnels", what, v);
    }
    if (n < 1 || n > kMaxTunnels) return Expected("tunnels", what, v);
    return static_cast<int>(n);
  }

  Outcome<std::vector<std::pair<std::string, std::string>>> Headers(const json::value& v) const {
    constexpr std::string_view kWhat = "an object of header names and texts";
    if (!v.is_object()) return Expected("ws_header", kWhat, v);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name_view, value] : v.as_object()) {
      const std::string name(name_view);
      const std::string key = "ws_header." + name;
      if (!net::ValidHeaderName(name)) {
        return Problem(fmt::format("\"ws_header\": {} is not a valid header name",
                                   json::serialize(json::string(name_view))));
      }
      auto add = [&](const json::value& item) -> Outcome<void> {
        if (!item.is_string() || !net::ValidHeaderValue(item.as_string())) {
          return Expected(key, "text without line breaks, or a list of such texts", item);
        }
        out.emplace_back(name, std::string(item.as_string()));
        return {};
      };
      if (value.is_array()) {
        for (const auto& item : value.as_array()) {
          if (auto added = add(item); !added) return added.error();
        }
      } else if (auto added = add(value); !added) {
        return added.error();
      }
    }
    return out;
  }

  Outcome<proxy::ProxyAuth> Auth(const json::value& v) const {
    constexpr std::string_view kWhat = R"(an object {"user": text, "password": text})";
    if (!v.is_object()) return Expected("auth", kWhat, v);
    const auto& o = v.as_object();
    for (const auto& [k, ignored] : o) {
      if (k != "user" && k != "password") {
        return Problem(fmt::format("\"auth\": unknown key {}, expected \"user\" and \"password\"",
                                   json::serialize(json::string(k))));
      }
    }
    const auto what_user = fmt::format("text of 1 to {} bytes without ':'", kMaxCredential);
    const auto what_password = fmt::format("text of 1 to {} bytes", kMaxCredential);
    const json::value* user = o.if_contains("user");
    const json::value* password = o.if_contains("password");
    if (user == nullptr) return Problem("\"auth.user\": missing, expected " + what_user);
    if (password == nullptr) {
      return Problem("\"auth.password\": missing, expected " + what_password);
    }
    if (!user->is_string() || user->as_string().empty() ||
        user->as_string().size() > kMaxCredential ||
        std::string_view(user->as_string()).find(':') != std::string_view::npos) {
      return Expected("auth.user", what_user, *user);
    }
    if (!password->is_string() || password->as_string().empty() ||
        password->as_string().size() > kMaxCredential) {
      return Expected("auth.password", what_password, *password, true);
    }
    return proxy::ProxyAuth{std::string(user->as_string()), std::string(password->as_string())};
  }

  Outcome<std::chrono::nanoseconds> Duration(std::string_view key, const json::value& v) const {
    constexpr std::string_view kWhat = "a duration such as \"5s\" or \"0\"";
    if (!v.is_string()) return Expected(key, kWhat, v);
    auto d = ParseDuration(v.as_string());
    if (!d) return Expected(key, kWhat, v);
    return *d;
  }

  Outcome<std::uint64_t> ByteSize(std::string_view key, const json::value& v) const {
    constexpr std::string_view kWhat = "a byte count such as \"2G\", \"512M\" or 0";
    if (v.is_uint64()) return v.as_uint64();
    if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
    if (!v.is_string()) return Expected(key, kWhat, v);
    auto n = ParseByteSize(v.as_string());
    if (!n) return Expected(key, kWhat, v);
    return *n;
  }

  Outcome<std::vector<std::string>> Bypass(const json::value& v) const {
    constexpr std::string_view kWhat = "a list of texts or one comma-separated text";
    std::vector<std::string> out;
    if (v.is_string()) {
      out = proxy::SplitBypassList(v.as_string());
    } else if (v.is_array()) {
      for (const auto& item : v.as_array()) {
        if (!item.is_string()) return Expected("bypass", kWhat, item);
        for (auto& entry : proxy::SplitBypassList(item.as_string())) {
          out.push_back(std::move(entry));
        }
      }
    } else {
      return Expected("bypass", kWhat, v);
    }
    // A bad entry is the file's to name, like every other bad value.
    if (auto routes = proxy::BypassList::Parse(out); !routes) {
      return Problem(fmt::format("\"bypass\": {}", routes.error().text));
    }
    return out;
  }

 private:
  std::string_view source_;
};

// Line and column (from 1) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> Position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const auto last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? offset + 1
                                                                  : offset - last_break;
  return {line, column};
}

constexpr std::array<std::string_view, 19> kKeys = {
    "addr",        "auth",        "bypass",      "ca_file",         "early_reply",
    "http",        "http_addr",   "idle_limit",  "key",             "key_file",
    "reconnect",   "remote",      "skip_tls_verify", "spill_dir",   "spill_limit",
    "stall_limit", "status_addr", "tunnels",     "ws_header"};

// The known key `key` was probably meant as ("" when none is close): the same with '_' for '-'
// or upper case, or one at most two edits away.
std::string_view ClosestKey(std::string_view key) {
  std::string plain(key);
  for (char& c : plain) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view best;
  std::size_t best_distance = 3;
  for (const std::string_view known : kKeys) {
    // Levenshtein distance over one row.
    std::vector<std::size_t> row(known.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= plain.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= known.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                           diagonal + (plain[i - 1] == known[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    // Short keys need a closer match: "ab" is not a misspelt "key".
    const std::size_t distance = row.back();
    if (distance < best_distance && distance * 3 <= known.size()) {
      best = known;
      best_distance = distance;
    }
  }
  return best;
}

// The first line of file `path` (without its line break), or why not; `what`
// names the file's role in the error.
Outcome<std::string> FirstLine(const std::string& path, std::string_view what) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failure::Text(fmt::format("{} \"{}\": cannot read it: {}", what, path,
                                     std::strerror(errno != 0 ? errno : EIO)));
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) return Failure::Text(fmt::format("{} \"{}\": cannot read it", what, path));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Outcome<void> ReadOptionFiles(Options& options) {
  if (!options.key_file.empty()) {
    auto key = ReadKeyFile(options.key_file);
    if (!key) return key.error();
    options.connection_key = *std::move(key);
  }
  if (!options.ca_file.empty()) {
    auto pem = ReadCaFile(options.ca_file);
    if (!pem) return pem.error();
    options.trusted_pem = *std::move(pem);
  }
  if (options.connection_key.empty()) options.key_source.clear();
  return {};
}

Outcome<std::string> ReadKeyFile(const std::string& path) {
  constexpr std::string_view kWhat = "key file";
  auto line = FirstLine(path, kWhat);
  if (!line) return line;
  if (line->empty()) {
    return Failure::Text(fmt::format("{} \"{}\": the first line is empty, expected the key",
                                     kWhat, path));
  }
  return line;
}

Outcome<proxy::ProxyAuth> ReadAuthFile(const std::string& path) {
  constexpr std::string_view kWhat = "auth file";
  auto line = FirstLine(path, kWhat);
  if (!line) return line.error();
  const auto colon = line->find(':');
  const std::size_t password_size = colon == std::string::npos ? 0 : line->size() - colon - 1;
  if (colon == std::string::npos || colon == 0 || colon > kMaxCredential || password_size == 0 ||
      password_size > kMaxCredential) {
    return Failure::Text(fmt::format(
        "{} \"{}\": expected user:password on the first line, each of 1 to {} bytes", kWhat,
        path, kMaxCredential));
  }
  return proxy::ProxyAuth{line->substr(0, colon), line->substr(colon + 1)};
}

Outcome<std::string> ReadCaFile(const std::string& path) {
  constexpr std::string_view kWhat = "ca file";
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Failure::Text(fmt::format("{} \"{}\": cannot read it: {}", kWhat, path,
                                     std::strerror(errno != 0 ? errno : EIO)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Failure::Text(fmt::format("{} \"{}\": cannot read it", kWhat, path));
  std::string pem = std::move(text).str();
  if (net::CountPemCertificates(pem) == 0) {
    return Failure::Text(fmt::format("{} \"{}\": expected PEM certificates (-----BEGIN "
                                     "CERTIFICATE-----), found none that parse",
                                     kWhat, path));
  }
  return pem;
}

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool ValidListenAddr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return false;
  }
  if (!host.empty() && host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           host.substr(1, host.size() - 2).find_first_of("[]") == std::string_view::npos;
  }
  return host.find_first_of(":[] \t") == std::string_view::npos;
}

Outcome<std::vector<std::string_view>> ParseClientConfig(std::string_view source,
                                                         std::string_view text, Options& options,
                                                         const GivenFlags& given) {
  const Reader r(source);

  json::parse_options relaxed;
  relaxed.allow_comments = true;
  relaxed.allow_trailing_commas = true;
  json::stream_parser parser({}, relaxed);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (!ec) parser.finish(ec);
  if (ec) {
    const auto [line, column] = Position(text, used);
    return r.Problem(fmt::format("line {}, column {}: not valid JSON: {}", line, column,
                                 ec.message()));
  }
  const json::value root = parser.release();
  if (!root.is_object()) {
    return r.Problem(fmt::format("expected an object of settings, got {}", Shown(root)));
  }

  Options next = options;
  // The flag of a key: the same name with '-' for '_'.
  auto held = [&](std::string_view key) {
    std::string flag(key);
    std::replace(flag.begin(), flag.end(), '_', '-');
    return given && given(flag);
  };
  // A relative file name is the config's neighbour.
  const std::filesystem::path folder = std::filesystem::path(source).parent_path();
  auto beside = [&](std::string path) {
    if (folder.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (folder / path).string();
  };
  std::vector<std::string_view> keys;
  std::optional<std::string> key_text;
  std::optional<std::string> key_file;
  for (const auto& [key_view, v] : root.as_object()) {
    const std::string_view key = key_view;
    if (const auto known = std::find(kKeys.begin(), kKeys.end(), key); known != kKeys.end()) {
      keys.push_back(*known);
    }
    if (key == "addr") {
      auto value = r.ListenAddr(key, v);
      if (!value) return value.error();
      if (!held(key)) next.local_socks5_addr = *std::move(value);
    } else if (key == "http") {
      auto value = r.Bool(key, v);
      if (!value) return value.error();
      if (!held(key)) next.http_enabled = *value;
    } else if (key == "http_addr") {
      auto value = r.ListenAddr(key, v);
      if (!value) return value.error();
      if (!held(key)) next.local_http_addr = *std::move(value);
    } else if (key == "remote") {
      auto value = r.Remote(v);
      if (!value) return value.error();
      if (!held(key)) next.remote = *std::move(value);
    } else if (key == "key") {
      auto value = r.NonEmptyText(key, v, "a non-empty text", true);
      if (!value) return value.error();
      key_text = *std::move(value);
    } else if (key == "key_file") {
      auto value = r.NonEmptyText(key, v, "the path of a file, as text");
      if (!value) return value.error();
      key_file = beside(*std::move(value));
    } else if (key == "ws_header") {
      auto value = r.Headers(v);
      if (!value) return value.error();
      if (!held(key)) {
        next.remote_headers.clear();
        for (auto& [name, text] : *value)
          net::AddHeader(next.remote_headers, name, std::move(text));
      }
    } else if (key == "skip_tls_verify") {
      auto value = r.Bool(key, v);
      if (!value) return value.error();
      if (!held(key)) next.skip_tls_verify = *value;
    } else if (key == "ca_file") {
      auto value = r.NonEmptyText(key, v, "the path of a file, as text");
      if (!value) return value.error();
      if (!held(key)) next.ca_file = beside(*std::move(value));
    } else if (key == "reconnect") {
      auto value = r.Bool(key, v);
      if (!value) return value.error();
      if (!held(key)) next.reconnect = *value;
    } else if (key == "tunnels") {
      auto value = r.Tunnels(v);
      if (!value) return value.error();
      if (!held(key)) next.tunnels = *value;
    } else if (key == "early_reply") {
      auto value = r.Bool(key, v);
      if (!value) return value.error();
      if (!held(key)) next.early_reply = *value;
    } else if (key == "status_addr") {
      auto value = r.ListenAddr(key, v);
      if (!value) return value.error();
      if (!held(key)) next.status_addr = *std::move(value);
    } else if (key == "auth") {
      auto value = r.Auth(v);
      if (!value) return value.error();
      if (!held("auth_file")) next.auth = *std::move(value);
    } else if (key == "bypass") {
      auto value = r.Bypass(v);
      if (!value) return value.error();
      if (!held(key)) next.bypass = *std::move(value);
    } else if (key == "stall_limit") {
      auto value = r.Duration(key, v);
      if (!value) return value.error();
      if (!held(key)) next.stall_limit = *value;
    } else if (key == "idle_limit") {
      auto value = r.Duration(key, v);
      if (!value) return value.error();
      if (!held(key)) next.IdleLimit = *value;
    } else if (key == "spill_limit") {
      auto value = r.ByteSize(key, v);
      if (!value) return value.error();
      if (!held(key)) next.spill_limit = *value;
    } else if (key == "spill_dir") {
      auto value = r.NonEmptyText(key, v, "the path of a folder, as text");
      if (!value) return value.error();
      if (!held(key)) next.spill_dir = *std::move(value);
    } else {
      std::string known;
      for (const auto k : kKeys) known += (known.empty() ? "" : ", ") + std::string(k);
      const std::string_view meant = ClosestKey(key);
      const std::string hint = meant.empty() ? "" : fmt::format(" (did you mean \"{}\"?)", meant);
      return r.Problem(fmt::format("{}: unknown key{}, expected one of {}",
                                   json::serialize(json::string(key)), hint, known));
    }
  }
  if (key_text && key_file) {
    return r.Problem("\"key\" and \"key_file\" are both given, expected one of them");
  }
  if ((key_text || key_file) && !held("key") && !held("key_file")) {
    next.connection_key = key_text.value_or("");
    next.key_file = key_file.value_or("");
    next.key_source = key_text ? fmt::format("\"key\" in {}", source)
                               : fmt::format("\"key_file\" {} of {}", *key_file, source);
  }
  options = std::move(next);
  return keys;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  if (text == "0") return nanoseconds::zero();
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longest names first, so "ms" is not read as "m".
  constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3},     {"\u00b5s", 1e3}, {"ms", 1e6},
                             {"s", 1e9},  {"m", 60e9},     {"h", 3600e9}};
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
      ++i;
    }
    const std::string number(text.substr(0, i));
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return std::nullopt;
    }
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    total += std::strtod(number.c_str(), nullptr) * unit->ns;
  }
  if (total > static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string suffix;
  for (char c : text.substr(i)) suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (!suffix.empty() && suffix != "B") {
    const std::string_view units = "KMGT";
    const auto at = units.find(suffix[0]);
    const std::string_view rest = std::string_view(suffix).substr(1);
    if (at == std::string_view::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
      return std::nullopt;
    }
    shift = 10 * static_cast<int>(at + 1);
  }
  if (shift > 0 && n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace vantrel::client
