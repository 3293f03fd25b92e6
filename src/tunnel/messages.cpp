// Tunnel message codec.
#include "tunnel/messages.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "tunnel/errors.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <bit>
#include <charconv>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTREL_MESSAGES_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::tunnel {
namespace {

namespace json = boost::json;

void AppendId(std::string& out, const ConnId& id) {
  const auto at = out.size();
  out.resize(at + ConnId::kTextSize);
  id.WriteText(out.data() + at);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string Envelope(const ConnId& id, std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(48 + data.size());
  out += R"({"id":")";
  AppendId(out, id);
  out += R"(","type":")";
  out += type;
  out += R"(","data":)";
  out += data;
  out += "}\n";
  return out;
}

// --- hand-written fast path for the shapes a server sends -------------------

bool Consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Length of the run of `n` bytes at `p` before the first byte that ends or
// breaks a plain string literal ('"', '\\' or a control character); `n` when none.
// One pass over the text: 32 bytes a step with AVX2 (checked at run time), 16
// with SSE2 (always there on x86-64), else byte by byte.
#ifdef VANTREL_MESSAGES_AVX2
__attribute__((target("avx2"))) std::size_t PlainRunAvx2(const char* p, std::size_t n) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(v, control_max), control_max));
    if (const int mask = _mm256_movemask_epi8(stop); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
  return i;
}

bool HasAvx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

std::size_t PlainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#ifdef VANTREL_MESSAGES_AVX2
  // It stops at the byte or before the last 32; either way the loops below go on
  // from there (and find a byte it stopped at again at once).
  if (HasAvx2()) i = PlainRunAvx2(p, n);
#endif
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

// A string literal without escapes; leaves `s` after the closing quote. Text that is not UTF-8
// is left to the full parser, which refuses the whole message for it.
bool ConsumeSimpleString(std::string_view& s, std::string_view& value) {
  if (s.empty() || s.front() != '"') return false;
  const char* begin = s.data() + 1;
  const std::size_t len = PlainRun(begin, s.size() - 1);
  if (len == s.size() - 1 || begin[len] != '"') return false;
  if (!utf8::Valid(std::string_view(begin, len))) return false;
  value = std::string_view(begin, len);
  s.remove_prefix(len + 2);
  return true;
}

bool ConsumeInt(std::string_view& s, std::int64_t& value) {
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc() || res.ptr == s.data()) return false;
  const std::size_t n = static_cast<std::size_t>(res.ptr - s.data());
  // JSON forbids leading zeros and "+"; from_chars accepts neither "+", but does accept "01".
  const std::size_t digits_at = s.front() == '-' ? 1 : 0;
  if (n > digits_at + 1 && s[digits_at] == '0') return false;
  s.remove_prefix(n);
  return !s.empty() && s.front() != '.' && s.front() != 'e' && s.front() != 'E';
}

bool OnlyWhitespace(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

// A tag: an integer that is not negative.
bool ConsumeTag(std::string_view& s, std::int64_t& tag) { return ConsumeInt(s, tag) && tag >= 0; }

// {"tag":<int>,"base64":"<text>"} exactly.
bool FastProxyData(std::string_view s, std::int64_t& tag, std::string_view& b64) {
  return Consume(s, R"({"tag":)") && ConsumeTag(s, tag) && Consume(s, R"(,"base64":)") &&
         ConsumeSimpleString(s, b64) && s == "}";
}

// {"tag":<int>,"base64":"<text>"} taken apart by its frame only: the text is
// all between the opening quote and the closing `"}`. Valid only when the text
// then decodes as base64, which admits no quote, backslash or control
// character, so the decoder's own check replaces a scan for them.
bool FramedProxyData(std::string_view s, std::int64_t& tag, std::string_view& b64) {
  if (!Consume(s, R"({"tag":)") || !ConsumeTag(s, tag) || !Consume(s, R"(,"base64":")") ||
      !s.ends_with("\"}")) {
    return false;
  }
  b64 = s.substr(0, s.size() - 2);
  return true;
}

// {"id":"..","type":"..","data":null|<fast ProxyData>} followed by whitespace.
bool FastEnvelope(std::string_view s, std::string_view& id, std::string_view& type,
                  std::string_view& data) {
  if (!Consume(s, R"({"id":)") || !ConsumeSimpleString(s, id) || !Consume(s, R"(,"type":)") ||
      !ConsumeSimpleString(s, type) || !Consume(s, R"(,"data":)")) {
    return false;
  }
  const auto close = s.find_last_of('}');
  if (close == std::string_view::npos || !OnlyWhitespace(s.substr(close + 1))) return false;
  data = s.substr(0, close);
  if (data == "null") return true;
  std::int64_t tag;
  std::string_view b64;
  return FastProxyData(data, tag, b64);
}

// {"id":"..","type":"data","data":<framed ProxyData>} followed by whitespace.
// Like FramedProxyData, sound only once the payload decodes.
bool FramedDataEnvelope(std::string_view s, std::string_view& id, std::string_view& data) {
  std::string_view type;
  if (!Consume(s, R"({"id":)") || !ConsumeSimpleString(s, id) || !Consume(s, R"(,"type":)") ||
      !ConsumeSimpleString(s, type) || type != kTypeData || !Consume(s, R"(,"data":)")) {
    return false;
  }
  const auto close = s.find_last_of('}');
  if (close == std::string_view::npos || !OnlyWhitespace(s.substr(close + 1))) return false;
  data = s.substr(0, close);
  return true;
}

// --- general path -------------------------------------------------------------

std::optional<json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// A string field: absent or null -> "", a string -> its text, else a type error.
bool StringField(const json::object& obj, std::string_view key, std::string& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // Messages go out as WebSocket text, which must be UTF-8: a peer fails the whole
      // connection on a stray byte, so each one becomes U+FFFD.
      const std::size_t n = utf8::WellFormedLength(text.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
      }
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string EncodeEst(const ConnId& id, std::int64_t proxy_type, std::string_view addr,
                      const std::optional<std::span<const std::uint8_t>>& first) {
  std::string data;
  data.reserve(64 + addr.size() + (first ? base64::EncodedSize(first->size()) : 0));
  data += R"({"proxy_type":)";
  AppendInt(data, proxy_type);
  data += R"(,"addr":)";
  AppendJsonString(data, addr);
  data += first ? R"(,"with_data":true,"base64":")" : R"(,"with_data":false,"base64":")";
  if (first) base64::EncodeTo(*first, data);
  data += "\"}";
  return Envelope(id, kTypeEst, data);
}

void AppendData(std::string& out, const ConnId& id, std::int64_t tag,
                std::span<const std::uint8_t> payload) {
  out.reserve(out.size() + 80 + base64::EncodedSize(payload.size()));
  out += R"({"id":")";
  AppendId(out, id);
  out += R"(","type":"data","data":{"tag":)";
  AppendInt(out, tag);
  out += R"(,"base64":")";
  base64::EncodeTo(payload, out);
  out += "\"}}\n";
}

std::string EncodeData(const ConnId& id, std::int64_t tag, std::span<const std::uint8_t> payload) {
  std::string out;
  AppendData(out, id, tag, payload);
  return out;
}

std::string EncodeFinish(const ConnId& id) { return Envelope(id, kTypeFinish, "null"); }

std::string EncodeHeartBeat() { return Envelope(ConnId(), kTypeHeartBeat, "null"); }

std::optional<WebSocketMessage> DecodeEnvelope(std::string_view text) {
  WebSocketMessage msg;
  std::string_view id, type, data;
  if (FastEnvelope(text, id, type, data)) {
    msg.id.assign(id);
    msg.type.assign(type);
    msg.data_view_ = data;
    return msg;
  }
  auto v = ParseJson(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return msg;  // decodes to the zero envelope
  if (!v->is_object()) return std::nullopt;
  const auto& obj = v->get_object();
  if (!StringField(obj, "id", msg.id) || !StringField(obj, "type", msg.type)) return std::nullopt;
  if (const auto* d = obj.if_contains("data")) {
    msg.data_owned_ = json::serialize(*d);
    msg.owned_ = true;
  }
  return msg;
}

boost::system::error_code DecodeServerData(std::string_view raw, ServerData& out) {
  constexpr Errc kNotObject = Errc::data_not_object;
  constexpr Errc kBadTag = Errc::data_bad_tag;
  constexpr Errc kBadText = Errc::data_bad_text;
  constexpr Errc kBadBase64 = Errc::data_bad_base64;

  std::int64_t tag = 0;
  std::string_view b64;
  if (FramedProxyData(raw, tag, b64) && base64::DecodeTo(b64, out.data)) {
    out.tag = tag;
    return {};
  }
  // A plain string that is not base64 (the fast shape, scanned this time).
  if (FastProxyData(raw, tag, b64)) return kBadBase64;
  // Escapes, another key order, or something wrong: the full parser says which.
  auto v = ParseJson(raw);
  if (!v || !v->is_object()) return kNotObject;
  const auto& obj = v->get_object();
  // A tag is a number from 0 up: null or a negative one says nothing a stream could act on.
  if (const auto* t = obj.if_contains("tag"); t != nullptr) {
    if (!t->is_int64() || t->get_int64() < 0) return kBadTag;
    tag = t->get_int64();
  }
  std::string b64_owned;
  if (!StringField(obj, "base64", b64_owned)) return kBadText;
  if (!base64::DecodeTo(b64_owned, out.data)) return kBadBase64;
  out.tag = tag;
  return {};
}

std::optional<MessageView> DecodeMessage(std::string_view text, ServerData& data,
                                         boost::system::error_code& data_err) {
  data_err = {};
  MessageView msg;
  std::string_view raw;
  // A payload that decodes proves the whole text well-formed: the envelope
  // around it was matched byte for byte.
  if (FramedDataEnvelope(text, msg.id, raw) && !DecodeServerData(raw, data)) {
    msg.type = kTypeData;
    msg.data_ = raw;
    return msg;
  }
  if (!FastEnvelope(text, msg.id, msg.type, msg.data_)) {
    auto parsed = DecodeEnvelope(text);
    if (!parsed) return std::nullopt;
    auto owned = std::make_unique<const WebSocketMessage>(*std::move(parsed));
    msg.id = owned->id;
    msg.type = owned->type;
    msg.data_ = owned->Data();
    msg.parsed_ = std::move(owned);
  }
  if (msg.type == kTypeData) data_err = DecodeServerData(msg.data_, data);
  return msg;
}

}  // namespace vantrel::tunnel
