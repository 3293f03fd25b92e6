// The RFC 6265 cookie store: Set-Cookie parsing (section 5.2), the cookie-date
// algorithm (5.1.1), storage (5.3) and retrieval (5.4), without a public-suffix list.
#include "net/cookie_jar.hpp"

#include <boost/url/host_type.hpp>
#include <boost/url/scheme.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace vantrel::net {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::seconds;

// ---- small text helpers --------------------------------------------------------------------

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimWsp(std::string_view s) {
  while (!s.empty() && IsWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWsp(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A control character other than HTAB: such a name or value is refused as a whole.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// ---- time ----------------------------------------------------------------------------------

std::int64_t MaxSeconds() {
  return std::chrono::duration_cast<seconds>(TimePoint::max().time_since_epoch()).count();
}

std::int64_t MinSeconds() {
  return std::chrono::duration_cast<seconds>(TimePoint::min().time_since_epoch()).count();
}

// Seconds since the epoch as a time point, clamped to what the clock can represent.
TimePoint FromEpochSeconds(std::int64_t s) {
  if (s >= MaxSeconds()) return TimePoint::max();
  if (s <= MinSeconds()) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(s)));
}

// now + delta (delta > 0), saturating at time_point::max().
TimePoint AddSecondsSaturated(TimePoint now, std::int64_t delta) {
  delta = std::min(delta, MaxSeconds());
  if (now > TimePoint::max() - std::chrono::duration_cast<TimePoint::duration>(seconds(delta))) {
    return TimePoint::max();
  }
  return now + seconds(delta);
}

// The cookie-date delimiters: %x09 / %x20-2F / %x3B-40 / %x5B-60 / %x7B-7E.
bool IsDateDelimiter(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads 1..max_digits leading digits of `token`; the token may go on only after a non-digit.
// Returns the digits consumed (0 when the token does not fit) and stores the number.
std::size_t LeadingNumber(std::string_view token, std::size_t min_digits, std::size_t max_digits,
                          int& number) {
  std::size_t n = 0;
  number = 0;
  while (n < token.size() && IsDigit(token[n])) {
    if (n == max_digits) return 0;  // too many digits
    number = number * 10 + (token[n] - '0');
    ++n;
  }
  return n >= min_digits ? n : 0;
}

// time = hms-time ( non-digit *OCTET ); hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT.
bool ParseTimeToken(std::string_view token, int& h, int& m, int& s) {
  std::array<int*, 3> fields = {&h, &m, &s};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t n = LeadingNumber(token, 1, 2, *fields[i]);
    if (n == 0) return false;
    token.remove_prefix(n);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  return true;
}

bool ParseMonthToken(std::string_view token, int& month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return false;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsIgnoreCase(token.substr(0, 3), kMonths[i])) {
      month = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

// The cookie-date algorithm; it accepts the RFC 1123, RFC 850 and asctime forms among others.
std::optional<TimePoint> ParseCookieDate(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDateDelimiter(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsDateDelimiter(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int number = 0;
    if (!found_time && ParseTimeToken(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && LeadingNumber(token, 1, 2, number) != 0) {
      found_day = true;
      day = number;
    } else if (!found_month && ParseMonthToken(token, month)) {
      found_month = true;
    } else if (!found_year && LeadingNumber(token, 2, 4, number) != 0) {
      found_year = true;
      year = number;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;  // e.g. 30 Feb
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return FromEpochSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

// Max-Age: an optional "-" and digits. Values <= 0 mean "expired now".
std::optional<TimePoint> ParseMaxAge(std::string_view value, TimePoint now) {
  bool negative = false;
  if (!value.empty() && value.front() == '-') {
    negative = true;
    value.remove_prefix(1);
  }
  if (value.empty() || !std::all_of(value.begin(), value.end(), IsDigit)) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t delta = 0;
  for (const char c : value) {
    const int digit = c - '0';
    delta = delta > (kMax - digit) / 10 ? kMax : delta * 10 + digit;
  }
  if (negative || delta == 0) return TimePoint::min();
  return AddSecondsSaturated(now, delta);
}

// ---- request URLs --------------------------------------------------------------------------

// What the store needs of a request URL.
struct Request {
  std::string host;  // canonical: lower-case name, or the IP address without brackets
  bool host_is_ip = false;
  bool secure = false;  // https or wss
  std::string path;     // the encoded path, "/" when empty
};

std::optional<Request> DescribeRequest(boost::urls::url_view url) {
  namespace urls = boost::urls;
  Request r;
  switch (url.scheme_id()) {
    case urls::scheme::http:
    case urls::scheme::ws:
      break;
    case urls::scheme::https:
    case urls::scheme::wss:
      r.secure = true;
      break;
    default:
      return std::nullopt;
  }
  switch (url.host_type()) {
    case urls::host_type::name:
      r.host = ToLowerAscii(url.host_name());
      break;
    case urls::host_type::ipv4:
      r.host = url.host_ipv4_address().to_string();
      r.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      r.host = url.host_ipv6_address().to_string();
      r.host_is_ip = true;
      break;
    case urls::host_type::ipvfuture:
      r.host = ToLowerAscii(url.host_ipvfuture());
      r.host_is_ip = true;
      break;
    default:
      return std::nullopt;
  }
  if (r.host.empty()) return std::nullopt;
  r.path = url.encoded_path();
  if (r.path.empty() || r.path.front() != '/') r.path.assign(1, '/');
  return r;
}

// The default-path of a request path: up to, not including, its right-most "/", or "/".
std::string DefaultPath(std::string_view request_path) {
  const std::size_t slash = request_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(request_path.substr(0, slash));
}

// A host name domain-matches `domain` when equal, or when it ends in "." + domain.
bool DomainMatches(std::string_view host, bool host_is_ip, std::string_view domain) {
  if (host == domain) return true;
  return !host_is_ip && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

bool IsExpired(const std::optional<TimePoint>& expires, TimePoint now) {
  return expires && *expires <= now;
}

// A name and value that fit back into a Cookie header unchanged.
bool SendableNameValue(const Cookie& c) {
  return !c.name.empty() && !HasControl(c.name) && !HasControl(c.value) &&
         c.name.find_first_of(";=") == std::string::npos &&
         c.value.find(';') == std::string::npos;
}

}  // namespace

// ---- parsing -------------------------------------------------------------------------------

std::optional<Cookie> ParseSetCookie(std::string_view header_value, TimePoint now) {
  const std::size_t semi = header_value.find(';');
  const std::string_view pair = header_value.substr(0, semi);
  std::string_view attributes =
      semi == std::string_view::npos ? std::string_view{} : header_value.substr(semi + 1);

  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie cookie;
  cookie.name = TrimWsp(pair.substr(0, eq));
  cookie.value = TrimWsp(pair.substr(eq + 1));
  if (cookie.name.empty() || HasControl(cookie.name) || HasControl(cookie.value)) {
    return std::nullopt;
  }

  std::optional<TimePoint> max_age, expires;
  while (!attributes.empty()) {
    const std::size_t next = attributes.find(';');
    const std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view{} : attributes.substr(next + 1);

    const std::size_t av_eq = av.find('=');
    const std::string_view name = TrimWsp(av.substr(0, av_eq));
    const std::string_view value =
        av_eq == std::string_view::npos ? std::string_view{} : TrimWsp(av.substr(av_eq + 1));

    if (EqualsIgnoreCase(name, "expires")) {
      if (auto t = ParseCookieDate(value)) expires = t;
    } else if (EqualsIgnoreCase(name, "max-age")) {
      if (auto t = ParseMaxAge(value, now)) max_age = t;
    } else if (EqualsIgnoreCase(name, "domain")) {
      if (value.empty()) continue;  // an empty Domain is ignored
      cookie.domain = ToLowerAscii(value.front() == '.' ? value.substr(1) : value);
    } else if (EqualsIgnoreCase(name, "path")) {
      // A Path that is empty or relative means the default path.
      cookie.path = (!value.empty() && value.front() == '/') ? std::string(value) : "";
    } else if (EqualsIgnoreCase(name, "secure")) {
      cookie.secure = true;
    } else if (EqualsIgnoreCase(name, "httponly")) {
      cookie.http_only = true;
    }
    // SameSite and any other attribute: tolerated, without effect here.
  }
  cookie.expires = max_age ? max_age : expires;
  return cookie;
}

// ---- the store -----------------------------------------------------------------------------

struct CookieJar::Entry {
  std::string name;
  std::string value;
  std::string domain;  // the request host for host-only cookies
  std::string path;
  std::optional<TimePoint> expires;
  bool host_only = true;
  bool secure = false;
  bool http_only = false;
  std::uint64_t seq = 0;
};

CookieJar::CookieJar() : CookieJar(Clock{}) {}

CookieJar::CookieJar(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

CookieJar::~CookieJar() = default;

void CookieJar::SetCookies(boost::urls::url_view request_url, std::span<const Cookie> cookies) {
  const std::optional<Request> req = DescribeRequest(request_url);
  if (!req) return;
  const TimePoint now = now_();

  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return IsExpired(e.expires, now); });

  for (const Cookie& c : cookies) {
    if (!SendableNameValue(c)) continue;

    Entry entry;
    entry.name = c.name;
    entry.value = c.value;
    entry.expires = c.expires;
    entry.secure = c.secure;
    entry.http_only = c.http_only;
    // Parsing already took the Domain attribute's one optional leading dot off, so a dot
    // here is malformed ("Domain=..example.com") and matches no host.
    std::string domain = ToLowerAscii(c.domain);
    if (domain.empty()) {
      entry.domain = req->host;
    } else if (req->host_is_ip) {
      if (domain != req->host) continue;  // an address has no sub-domains to share with
      entry.domain = req->host;
    } else {
      if (domain.starts_with('.') || !DomainMatches(req->host, false, domain)) continue;
      entry.domain = std::move(domain);
      entry.host_only = false;
    }
    entry.path = c.path.starts_with('/') ? c.path : DefaultPath(req->path);

    const auto old = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.name == entry.name && e.domain == entry.domain && e.path == entry.path;
    });
    if (IsExpired(entry.expires, now)) {
      if (old != entries_.end()) entries_.erase(old);
      continue;
    }
    if (old != entries_.end()) {
      entry.seq = old->seq;
      *old = std::move(entry);
    } else {
      entry.seq = next_seq_++;
      entries_.push_back(std::move(entry));
    }
  }
}

void CookieJar::SetCookieHeaders(boost::urls::url_view request_url,
                                 std::span<const std::string> values) {
  const TimePoint now = now_();
  std::vector<Cookie> cookies;
  cookies.reserve(values.size());
  for (const std::string& v : values) {
    if (auto c = ParseSetCookie(v, now)) cookies.push_back(std::move(*c));
  }
  SetCookies(request_url, cookies);
}

std::vector<Cookie> CookieJar::Cookies(boost::urls::url_view request_url) const {
  const std::optional<Request> req = DescribeRequest(request_url);
  if (!req) return {};
  const TimePoint now = now_();

  std::vector<const Entry*> matching;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (IsExpired(e.expires, now)) continue;
    const bool host_ok = e.host_only ? req->host == e.domain
                                     : DomainMatches(req->host, req->host_is_ip, e.domain);
    if (!host_ok) continue;
    if (!PathMatches(req->path, e.path)) continue;
    if (e.secure && !req->secure) continue;
    matching.push_back(&e);
  }
  std::sort(matching.begin(), matching.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->seq < b->seq;
  });

  std::vector<Cookie> out;
  out.reserve(matching.size());
  for (const Entry* e : matching) {
    Cookie& c = out.emplace_back();
    c.name = e->name;
    c.value = e->value;
  }
  return out;
}

std::string CookieJar::CookieHeader(boost::urls::url_view request_url) const {
  std::string header;
  for (const Cookie& c : Cookies(request_url)) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    header += c.value;
  }
  return header;
}

}  // namespace vantrel::net
