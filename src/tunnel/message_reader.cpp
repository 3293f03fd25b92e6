// The piecewise message reader: Boost.JSON's event parser, whose handler
// keeps only what decides the message (a few short strings and states) and
// base64-decodes the payload string as the parser hands it over in parts.
#include "tunnel/message_reader.hpp"

#include "common/base64.hpp"
#include "common/conn_id.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/messages.hpp"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

#include <cstring>

namespace vantrel::tunnel {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// An id longer than a connection id names no stream; a type longer than this is
// none the reader takes.
constexpr std::size_t kIdMost = ConnId::kTextSize + 1;
constexpr std::size_t kTypeMost = 16;
constexpr std::size_t kKeyMost = 7;  // longer than every key that matters

bool JsonWhitespace(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

// Base64 text in parts of any size, four characters a group across parts.
class Base64Parts {
 public:
  void Reset() {
    carried_ = 0;
    padded_ = false;
  }
  // Appends the bytes of every whole group so far to `out`; false once the text
  // is not base64.
  bool Add(std::string_view part, std::vector<std::uint8_t>& out) {
    if (carried_ > 0) {
      const std::size_t take = std::min(4 - carried_, part.size());
      std::memcpy(carry_ + carried_, part.data(), take);
      carried_ += take;
      part.remove_prefix(take);
      if (carried_ < 4) return true;
      carried_ = 0;
      if (!Append(std::string_view(carry_, 4), out)) return false;
    }
    const std::size_t whole = part.size() / 4 * 4;
    if (whole > 0 && !Append(part.substr(0, whole), out)) return false;
    carried_ = part.size() - whole;
    std::memcpy(carry_, part.data() + whole, carried_);
    // Nothing may follow a padded group, not even the start of one.
    return !(padded_ && carried_ > 0);
  }
  // Whether the text so far ends with a whole group.
  bool Whole() const { return carried_ == 0; }

 private:
  bool Append(std::string_view groups, std::vector<std::uint8_t>& out) {
    if (padded_) return false;
    if (out.empty()) {
      if (!base64::DecodeTo(groups, out)) return false;
    } else {
      if (!base64::DecodeTo(groups, scratch_)) return false;
      out.insert(out.end(), scratch_.begin(), scratch_.end());
    }
    padded_ = groups.back() == '=';
    return true;
  }

  char carry_[4] = {};
  std::size_t carried_ = 0;
  bool padded_ = false;
  std::vector<std::uint8_t> scratch_;
};

// Whose value the parser is about to hand over.
enum class Field { none, id, type, data, tag, base64, other };

}  // namespace

// The parser's handler. Depth 1 is the envelope's object, depth 2 in the data
// object its payload; whatever lies deeper or elsewhere is only checked as
// JSON. Every key that matters keeps its last value, as the whole-message
// decode does.
struct ReadingHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  enum class DataKind { absent, null, object, other };
  enum class TagState { absent, ok, bad };
  enum class TextState { absent, text, bad_text, bad_base64 };

  explicit ReadingHandler(MessageReader& reader) : r(reader) {}

  MessageReader& r;
  std::vector<std::uint8_t>* out = nullptr;  // the payload of the current Feed

  std::size_t depth = 0;
  bool top_object = false;
  bool id_bad = false, type_bad = false;  // neither string nor null
  Field field = Field::none;
  Field string_field = Field::none;  // whose string is being read
  char key[kKeyMost + 1] = {};
  std::size_t key_size = 0;
  bool seen_id = false, seen_type = false, seen_data = false;
  bool id_is_text = false;

  // The payload of the last "data" key.
  DataKind data_kind = DataKind::absent;
  bool data_open = false;  // inside the data object (at depth 2)
  bool seen_tag = false, seen_base64 = false;
  TagState tag_state = TagState::absent;
  std::int64_t tag = 0;
  TextState text_state = TextState::absent;
  Base64Parts text;
  std::vector<std::uint8_t> held;
  bool overflowed = false;  // payload beyond the hold came before the message was routed

  // Ends a routed message as bad; stops the parser.
  bool Bad(error_code why, error_code& ec) {
    r.verdict_ = MessageReader::Verdict::bad_data;
    r.error_ = why;
    ec = why;
    return false;
  }

  // Routes the message once everything that decides its payload is known.
  bool MaybeRoute(error_code& ec) {
    if (r.routed_ || id_bad || type_bad || !id_is_text || r.type_ != kTypeData) return true;
    if (data_kind != DataKind::object || tag_state == TagState::bad) return true;
    if (tag_state == TagState::absent && data_open) return true;  // the tag may come yet
    if (text_state == TextState::bad_text || text_state == TextState::bad_base64) return true;
    return Route(ec);
  }

  bool Route(error_code& ec) {
    r.tag_ = tag_state == TagState::ok ? tag : 0;
    if (overflowed) {
      r.verdict_ = MessageReader::Verdict::dropped;
      r.error_ = Errc::data_too_early;
      ec = r.error_;
      return false;
    }
    r.routed_ = true;
    out->insert(out->end(), held.begin(), held.end());
    held = {};
    return true;
  }

  // The value of `field` begins; what kind of value it is decides the envelope
  // or payload.
  enum class Kind { string, integer, other_scalar, null, object, array };
  bool Value(Kind kind, std::int64_t number, error_code& ec) {
    if (depth == 0) {
      top_object = kind == Kind::object;
      return true;
    }
    const Field f = field;
    field = Field::none;
    switch (f) {
      case Field::id:
      case Field::type: {
        // Routed before its type came (on trust), the message must turn out
        // "data".
        if (r.routed_ && kind != Kind::string) return Bad(Errc::data_not_object, ec);
        std::string& dest = f == Field::id ? r.id_ : r.type_;
        (f == Field::id ? id_bad : type_bad) = kind != Kind::string && kind != Kind::null;
        if (f == Field::id) id_is_text = false;  // until the string is whole
        if (kind != Kind::string) dest.clear();
        return true;
      }
      case Field::data:
        data_kind = kind == Kind::object ? DataKind::object
                    : kind == Kind::null ? DataKind::null
                                         : DataKind::other;
        if (kind == Kind::object) data_open = true;
        return true;
      case Field::tag:
        // Routed before its tag came (on trust), the message must have the tag it
        // was given.
        if (r.routed_ && (kind != Kind::integer || number != r.tag_)) {
          return Bad(Errc::data_bad_tag, ec);
        }
        if (kind == Kind::integer && number >= 0) {
          tag_state = TagState::ok;
          tag = number;
        } else {
          tag_state = TagState::bad;
        }
        return MaybeRoute(ec);
      case Field::base64:
        if (kind == Kind::null) {
          text_state = TextState::absent;
          return true;
        }
        if (kind == Kind::string) {
          text_state = TextState::text;
          text.Reset();
          return true;
        }
        text_state = TextState::bad_text;
        if (r.routed_) return Bad(Errc::data_bad_text, ec);
        return true;
      case Field::none:
      case Field::other: return true;
    }
    return true;
  }

  // A part of a string value; `first` for its first part, `end` for its last.
  bool StringPart(std::string_view s, bool first, bool end, error_code& ec) {
    if (first) {
      string_field = depth == 0 ? Field::none : field;
      if (!Value(Kind::string, 0, ec)) return false;
    }
    switch (string_field) {
      case Field::id:
      case Field::type: {
        std::string& dest = string_field == Field::id ? r.id_ : r.type_;
        const std::size_t most = string_field == Field::id ? kIdMost : kTypeMost;
        if (first) dest.clear();
        dest.append(s.substr(0, most - std::min(most, dest.size())));
        if (!end) return true;
        if (string_field == Field::id) id_is_text = true;
        if (r.routed_ && string_field == Field::type && r.type_ != kTypeData) {
          return Bad(Errc::data_not_object, ec);
        }
        return MaybeRoute(ec);
      }
      case Field::base64: return TextPart(s, end, ec);
      default: return true;
    }
  }

  bool TextPart(std::string_view s, bool end, error_code& ec) {
    if (text_state != TextState::text) return true;
    if (r.routed_) {
      if (!text.Add(s, *out) || (end && !text.Whole())) return Bad(Errc::data_bad_base64, ec);
      return true;
    }
    if (overflowed) return true;  // the message is dropped if it turns out to be "data"
    if (!text.Add(s, held) || (end && !text.Whole())) {
      text_state = TextState::bad_base64;
      held = {};
      return true;
    }
    if (held.size() > kHeldPayloadMost) {
      // Past the hold a message that named its stream goes there on trust: a
      // type or tag that comes later must be what was taken for granted
      // ("data", tag 0). One that did not name its stream is dropped.
      if (Trusted()) return Route(ec);
      overflowed = true;
      held = {};
    }
    return true;
  }

  bool Trusted() const {
    return id_is_text && !id_bad && !type_bad && (r.type_ == kTypeData || !seen_type) &&
           (tag_state == TagState::ok || !seen_tag);
  }

  // --- the parser's events

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (!Value(Kind::object, 0, ec)) return false;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) {
    const bool closes_data = data_open && depth == 2;
    --depth;
    if (!closes_data) return true;
    data_open = false;
    return MaybeRoute(ec);
  }
  bool on_array_begin(error_code& ec) {
    if (!Value(Kind::array, 0, ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t n, error_code&) {
    AddKey(s, n);
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, error_code& ec) {
    AddKey(s, n);
    const std::string_view k(key, key_size);
    field = Field::other;
    if (depth == 1) {
      if (k == "id") return Key(Field::id, seen_id, ec);
      if (k == "type") return Key(Field::type, seen_type, ec);
      if (k == "data") return Key(Field::data, seen_data, ec);
    } else if (depth == 2 && data_open) {
      if (k == "tag") return Key(Field::tag, seen_tag, ec);
      if (k == "base64") return Key(Field::base64, seen_base64, ec);
    }
    return true;
  }
  void AddKey(std::string_view s, std::size_t n) {
    if (n == s.size()) key_size = 0;  // the key's first part
    const std::size_t take = std::min(s.size(), kKeyMost + 1 - key_size);
    std::memcpy(key + key_size, s.data(), take);
    key_size += take;
  }
  // A key that matters. Given again once the message is routed, its first
  // value may already have decided what the stream got.
  bool Key(Field f, bool& seen, error_code& ec) {
    if (seen && r.routed_) return Bad(Errc::data_not_object, ec);
    seen = true;
    field = f;
    if (f == Field::data) {
      data_kind = DataKind::absent;
      seen_tag = seen_base64 = false;
      tag_state = TagState::absent;
      text_state = TextState::absent;
      held.clear();
    } else if (f == Field::base64) {
      text_state = TextState::absent;
      held.clear();
    }
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t n, error_code& ec) {
    return StringPart(s, n == s.size(), false, ec);
  }
  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    return StringPart(s, n == s.size(), true, ec);
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, std::string_view, error_code& ec) {
    return Value(Kind::integer, i, ec);
  }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) {
    return Value(Kind::other_scalar, 0, ec);
  }
  bool on_double(double, std::string_view, error_code& ec) {
    return Value(Kind::other_scalar, 0, ec);
  }
  bool on_bool(bool, error_code& ec) { return Value(Kind::other_scalar, 0, ec); }
  bool on_null(error_code& ec) { return Value(Kind::null, 0, ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

struct MessageReader::Parser {
  explicit Parser(MessageReader& r) : p(json::parse_options(), r) {}
  json::basic_parser<ReadingHandler> p;
};

MessageReader::MessageReader() : parser_(std::make_unique<Parser>(*this)) {}
MessageReader::~MessageReader() = default;

void MessageReader::Feed(std::string_view piece, bool last, std::vector<std::uint8_t>& payload) {
  if (verdict_ != Verdict::pending) return;
  auto& p = parser_->p;
  ReadingHandler& h = p.handler();
  h.out = &payload;
  // Past the end of the document only whitespace may follow, as in a whole
  // parse.
  bool broken = false;
  if (!p.done()) {
    error_code ec;
    const std::size_t n = p.write_some(true, piece.data(), piece.size(), ec);
    broken = ec || !JsonWhitespace(piece.substr(n));
    if (!broken && last && !p.done()) {
      p.write_some(false, "", 0, ec);
      broken = static_cast<bool>(ec);
    }
  } else {
    broken = !JsonWhitespace(piece);
  }
  h.out = nullptr;
  if (verdict_ != Verdict::pending) return;  // decided by the handler
  if (broken) {
    // Not JSON: the whole decode drops it, but a routed stream has part of it.
    verdict_ = routed_ ? Verdict::bad_data : Verdict::ignored;
    if (routed_) error_ = Errc::data_not_object;
    return;
  }
  if (!last) return;
  // The whole message was JSON.
  if (!h.top_object || h.id_bad || h.type_bad) {
    verdict_ = Verdict::ignored;
  } else if (routed_) {
    // Routed on trust, a message that never said its type is no "data".
    verdict_ = type_ == kTypeData ? Verdict::data : Verdict::bad_data;
    if (type_ != kTypeData) error_ = Errc::data_not_object;
  } else if (type_ == kTypeFinish) {
    verdict_ = Verdict::finish;
  } else if (type_ != kTypeData) {
    verdict_ = Verdict::ignored;
  } else {
    using H = ReadingHandler;
    verdict_ = Verdict::bad_data;
    if (h.data_kind != H::DataKind::object) {
      error_ = Errc::data_not_object;
    } else if (h.tag_state == H::TagState::bad) {
      error_ = Errc::data_bad_tag;
    } else if (h.text_state == H::TextState::bad_text) {
      error_ = Errc::data_bad_text;
    } else if (h.text_state == H::TextState::bad_base64) {
      error_ = Errc::data_bad_base64;
    } else {
      // Everything came but a stream to name (no id, or a null one).
      h.out = &payload;
      error_code ignored;
      verdict_ = h.Route(ignored) ? Verdict::data : Verdict::dropped;
      h.out = nullptr;
    }
  }
}

}  // namespace vantrel::tunnel
