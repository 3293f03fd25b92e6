// FlagSet: definition, parsing and the listing of command-line flags.
#include "cli/flag_set.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>

namespace vantrel::cli {

namespace {

// Defines command-line flags, parses arguments into them and prints their listing. The String,
// Bool and Var forms all end in Define, which stores a Value with a snapshot of its default in a
// map ordered by name. Parse then calls ParseOne until the flags end or one fails, with pos_
// marking the next unread argument in args_. Values set before a failure keep their new contents,
// and flags must be defined before Parse runs.
constexpr std::string_view kNotDefined = "flag provided but not defined: -{}";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -{}";
constexpr std::string_view kBadSyntax = "bad flag syntax: {}";
constexpr std::string_view kInvalidValue = "invalid value {} for flag -{}: {}";
constexpr std::string_view kInvalidBoolValue = "invalid boolean value {} for -{}: {}";
constexpr std::string_view kInvalidBoolFlag = "invalid boolean flag {}: {}";
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRedefined = "{} flag redefined: {}";
constexpr std::string_view kBadName = "flag {} {}";
constexpr std::string_view kDefaultUsage = "Usage of {}:\n";
constexpr std::string_view kEntryIndent = "\n    \t";

// The accepted spellings of the two truth values.
constexpr std::array<std::string_view, 6> kTrueTexts = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalseTexts = {"0", "f", "F", "FALSE", "false", "False"};

bool OneOf(std::string_view text, const std::array<std::string_view, 6>& texts) {
  for (auto t : texts) {
    if (t == text) return true;
  }
  return false;
}

// `text` in double quotes, with backslash escapes for quotes, controls and invalid UTF-8.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 means no valid sequence starts here. That single byte is escaped and the
      // scan resumes at the next one, so a stray 0xFF becomes \xff while a valid multi-byte
      // character is copied whole.
      if (const auto n = utf8::SequenceLength(text.substr(i)); n != 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls without a short escape are written in hex: the escape character 0x1B becomes
        // \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// abort runs no destructors and need not flush streams, so the text is flushed first.
[[noreturn]] void DefinitionFault(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
  std::abort();
}

// Writes straight into the referenced string, which must outlive the flag. Any text is accepted,
// the empty one included.
class TextValue final : public Value {
 public:
  explicit TextValue(std::string& target) : target_(target) {}
  Outcome<void> Set(std::string_view text) override {
    target_.assign(text);
    return {};
  }
  std::string String() const override { return target_; }

 private:
  std::string& target_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  Outcome<void> Set(std::string_view text) override {
    if (OneOf(text, kTrueTexts)) {
      target_ = true;
    } else if (OneOf(text, kFalseTexts)) {
      target_ = false;
    } else {
      // The spelling must match exactly: "yes" or "tRUE" ends here and leaves the target as it
      // was.
      return Failure::Text(std::string(kParseError));
    }
    return {};
  }
  std::string String() const override { return target_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool& target_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int& target) : target_(target) {}
  Outcome<void> Set(std::string_view text) override {
    int parsed = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || ec != std::errc() || at != end) {
      return Failure::Text(std::string(kParseError));
    }
    target_ = parsed;
    return {};
  }
  std::string String() const override { return std::to_string(target_); }

 private:
  int& target_;
};

// Storage for the values the set owns (String and Bool without a target).
template <class T, class V>
class OwnedValue final : public Value {
 public:
  // `inner_` keeps a reference to `storage_` in the same object, so the object must stay at one
  // address. It lives on the heap, and Define moves just the pointer to it.
  OwnedValue() : inner_(storage_) {}
  T& Storage() noexcept { return storage_; }
  Outcome<void> Set(std::string_view text) override { return inner_.Set(text); }
  std::string String() const override { return inner_.String(); }
  bool IsBoolFlag() const override { return inner_.IsBoolFlag(); }

 private:
  // Declared before `inner_` because members are built in this order and `inner_` is bound to it.
  T storage_{};
  V inner_;
};

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Output() const noexcept { return output_ ? *output_ : std::cerr; }

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::Define(std::unique_ptr<Value> owned, Value& value, std::string name,
                     std::string help, std::string zero_text, bool is_text) {
  // ParseOne strips at most two dashes and rejects a third, so a name with a leading dash could
  // not be reached from the command line.
  if (name.starts_with('-')) {
    DefinitionFault(Output(), fmt::format(kBadName, Quote(name), "begins with -"));
  }
  // ParseOne cuts the argument at the first "=", so a name containing one would not be found.
  if (name.find('=') != std::string::npos) {
    DefinitionFault(Output(), fmt::format(kBadName, Quote(name), "contains ="));
  }
  if (flags_.contains(name)) {
    DefinitionFault(Output(), fmt::format(kRedefined, name_, name));
  }
  Flag flag;
  flag.help = std::move(help);
  flag.value = &value;
  flag.owned = std::move(owned);
  // Taken now, so the listing shows the original default even after parsing has changed the value.
  flag.default_text = value.String();
  flag.zero_text = std::move(zero_text);
  flag.is_text = is_text;
  flags_.emplace(std::move(name), std::move(flag));
}

std::string& FlagSet::String(std::string name, std::string default_value, std::string help) {
  auto owned = std::make_unique<OwnedValue<std::string, TextValue>>();
  auto& storage = owned->Storage();
  // Stored before Define, which reads the value's text as the default.
  storage = std::move(default_value);
  // Taken before the move below: in the call itself `owned` could already be empty when it is
  // dereferenced.
  Value& value = *owned;
  Define(std::move(owned), value, std::move(name), std::move(help), "", true);
  return storage;
}

void FlagSet::StringVar(std::string& target, std::string name, std::string default_value,
                        std::string help) {
  target = std::move(default_value);
  auto owned = std::make_unique<TextValue>(target);
  Value& value = *owned;
  Define(std::move(owned), value, std::move(name), std::move(help), "", true);
}

bool& FlagSet::Bool(std::string name, bool default_value, std::string help) {
  auto owned = std::make_unique<OwnedValue<bool, BoolValue>>();
  auto& storage = owned->Storage();
  storage = default_value;
  Value& value = *owned;
  // "false" is the zero text, so a default of false is not listed while true shows as "(default
  // true)".
  Define(std::move(owned), value, std::move(name), std::move(help), "false", false);
  return storage;
}

void FlagSet::BoolVar(bool& target, std::string name, bool default_value, std::string help) {
  target = default_value;
  auto owned = std::make_unique<BoolValue>(target);
  Value& value = *owned;
  Define(std::move(owned), value, std::move(name), std::move(help), "false", false);
}

void FlagSet::IntVar(int& target, std::string name, int default_value, std::string help) {
  target = default_value;
  auto owned = std::make_unique<IntValue>(target);
  Value& value = *owned;
  const std::string key = name;
  Define(std::move(owned), value, std::move(name), std::move(help), "0", false);
  flags_.at(key).is_int = true;
}

void FlagSet::Var(Value& value, std::string name, std::string help, std::string zero_text) {
  // The null owner leaves the value's lifetime to the caller. Not being text, it is listed as
  // "value" with its default unquoted.
  Define(nullptr, value, std::move(name), std::move(help), std::move(zero_text), false);
}

void FlagSet::CallUsage() {
  if (usage_) {
    usage_();
    return;
  }
  Output() << fmt::format(kDefaultUsage, name_);
  PrintDefaults();
}

// Prints the error above the usage and returns the same text, so a caller that prints it again
// would show it twice.
Failure FlagSet::Fail(std::string text) {
  Output() << text << '\n';
  CallUsage();
  return Failure::Text(std::move(text));
}

Outcome<void> FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  given_.clear();
  args_ = std::move(args);
  pos_ = 0;
  Outcome<void> parsed;
  for (bool done = false; !done && parsed;) {
    parsed = ParseOne(done);
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  return parsed;  // ContinueOnError, the only mode: the caller decides what a failure means
}

Outcome<void> FlagSet::ParseOne(bool& done) {
  if (pos_ >= args_.size()) {
    done = true;
    return {};
  }
  const std::string& arg = args_[pos_];
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;  // the first argument that is not a flag
    return {};
  }
  std::size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++pos_;
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format(kBadSyntax, arg));
  }
  ++pos_;

  std::string_view value;
  bool has_value = false;
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  const auto it = flags_.find(std::string(name));
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      CallUsage();
      return Failure(Errc::help);
    }
    return Fail(fmt::format(kNotDefined, name));
  }
  Value& target = *it->second.value;
  given_.insert(it->first);

  if (target.IsBoolFlag()) {
    if (has_value) {
      if (auto set = target.Set(value); !set) {
        return Fail(fmt::format(kInvalidBoolValue, Quote(value), name, set.error().text));
      }
    } else if (auto set = target.Set("true"); !set) {
      return Fail(fmt::format(kInvalidBoolFlag, name, set.error().text));
    }
    return {};
  }

  if (!has_value && pos_ < args_.size()) {
    value = args_[pos_++];
    has_value = true;
  }
  if (!has_value) {
    return Fail(fmt::format(kNeedsArgument, name));
  }
  if (auto set = target.Set(value); !set) {
    return Fail(fmt::format(kInvalidValue, Quote(value), name, set.error().text));
  }
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return given_.contains(name); }

void FlagSet::PrintDefaults() const {
  std::string listing;
  for (const auto& [name, flag] : flags_) {
    listing += "  -";
    listing += name;
    if (flag.is_text) {
      listing += " string";
    } else if (flag.is_int) {
      listing += " int";
    } else if (!flag.value->IsBoolFlag()) {
      listing += " value";
    }
    listing += kEntryIndent;
    for (char c : flag.help) {
      if (c == '\n') {
        listing += kEntryIndent;
      } else {
        listing += c;
      }
    }
    if (flag.default_text != flag.zero_text) {
      listing += " (default ";
      listing += flag.is_text ? Quote(flag.default_text) : flag.default_text;
      listing += ')';
    }
    listing += '\n';
  }
  Output() << listing;
  Output().flush();
}

}  // namespace vantrel::cli
