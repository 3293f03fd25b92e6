// The process-wide logger and its two record formats.
#include "common/log.hpp"

#include "common/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vantrel::log {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();
constexpr std::size_t kMessageWidth = 44;

class StderrOutput final : public Output {
 public:
  void Write(std::string_view record) override {
    while (!record.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
      if (n <= 0) return;
      record.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool IsTerminal() const override { return ::isatty(STDERR_FILENO) == 1; }
};

struct Logger {
  std::mutex mu;
  std::shared_ptr<Output> output = std::make_shared<StderrOutput>();
  Level level = Level::Info;
};

Logger& TheLogger() {
  static Logger logger;
  return logger;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::Fatal: return "FATA";
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Info: return "INFO";
    case Level::Trace: return "TRAC";
  }
  return "UNKN";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::Fatal:
    case Level::Error: return 31;  // red
    case Level::Warning: return 33;  // yellow
    case Level::Info: return 36;  // cyan
    case Level::Trace: return 37;  // grey
  }
  return 0;
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

void AppendHexEscape(std::string& out, unsigned char c) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
}

// Appends the non-ASCII character at `text[i]` and gives its length: a byte
// that does not begin well-formed UTF-8 goes as "\xNN", so raw bytes from the
// network (a refused target, say) never reach the log as such.
std::size_t AppendNonAscii(std::string& out, std::string_view text, std::size_t i) {
  const std::size_t n = utf8::WellFormedLength(text.substr(i));
  if (n == 0) {
    AppendHexEscape(out, static_cast<unsigned char>(text[i]));
    return 1;
  }
  out.append(text.substr(i, n));
  return n;
}

// Appends `text` with every byte outside well-formed UTF-8 escaped.
void AppendUtf8(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      i += AppendNonAscii(out, text, i);
    } else {
      out.push_back(text[i++]);
    }
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      i += AppendNonAscii(out, text, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          AppendHexEscape(out, byte);
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}


std::string Rfc3339(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = buf;
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    text += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
  }
  return text;
}

Fields Sorted(Fields fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  return fields;
}

}  // namespace

std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output) {
  auto& logger = TheLogger();
  if (!output) output = std::make_shared<StderrOutput>();
  std::lock_guard lock(logger.mu);
  std::swap(logger.output, output);
  return output;
}

void SetLevel(Level level) {
  auto& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.level = level;
}

Level GetLevel() {
  auto& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  return logger.level;
}

std::string Format(Level level, std::string_view msg, const Fields& unsorted, bool terminal,
                   std::chrono::system_clock::time_point now,
                   std::chrono::steady_clock::duration since_start) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const Fields fields = Sorted(unsorted);
  std::string out;
  out.reserve(96 + msg.size());
  if (terminal) {
    const int color = LevelColor(level);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04d}] ", color, LevelTag(level),
                   seconds);
    const std::size_t at = out.size();
    AppendUtf8(out, msg);
    const std::size_t width = utf8::CharCount(std::string_view(out).substr(at));
    if (width < kMessageWidth) out.append(kMessageWidth - width, ' ');
    for (const auto& field : fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", color, field.key);
      AppendValue(out, field.value);
    }
  } else {
    out += "time=";
    AppendQuoted(out, Rfc3339(now));
    out += " level=";
    out += LevelName(level);
    out += " msg=";
    AppendQuoted(out, msg);
    for (const auto& field : fields) {
      out += ' ';
      out += field.key;
      out += '=';
      AppendValue(out, field.value);
    }
  }
  out += '\n';
  return out;
}

void Log(Level level, std::string_view msg, Fields fields) {
  if (level == Level::Fatal) Fatal(msg, std::move(fields));
  auto& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (level > logger.level) return;
  const std::string record =
      Format(level, msg, fields, logger.output->IsTerminal(), std::chrono::system_clock::now(),
             std::chrono::steady_clock::now() - kProcessStart);
  logger.output->Write(record);
}

void Fatal(std::string_view msg, Fields fields) {
  const std::string record =
      Format(Level::Fatal, msg, fields, ::isatty(STDERR_FILENO) == 1,
             std::chrono::system_clock::now(), std::chrono::steady_clock::now() - kProcessStart);
  StderrOutput().Write(record);
  std::_Exit(1);
}

}  // namespace vantrel::log
