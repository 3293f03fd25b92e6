// The process-wide levelled, structured logger.
//
// A record is a message plus named fields. Records at or above the threshold
// (info by default; trace is below it) are formatted and written to the
// current output, standard error unless replaced (the terminal view replaces
// it while a client runs on a terminal). Two formats: a coloured one when the
// output is a terminal, key=value text otherwise. Safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantrel::log {

enum class Level { Fatal = 0, Error = 1, Warning = 2, Info = 3, Trace = 4 };

struct Field {
  std::string key;
  std::string value;
};

// A field whose value is the text form of `v` (bools as true/false).
template <class T>
Field F(std::string key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return {std::move(key), v ? "true" : "false"};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::move(key), std::string(std::string_view(v))};
  } else {
    return {std::move(key), fmt::format("{}", v)};
  }
}

using Fields = std::vector<Field>;

// Where formatted records go.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one formatted record (it ends in a line feed).
  virtual void Write(std::string_view record) = 0;
  // Whether the records should use the coloured terminal format.
  virtual bool IsTerminal() const = 0;
};

// Replaces the output; nullptr restores standard error. Returns the previous output.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> output);
void SetLevel(Level level);
Level GetLevel();

// Formats one record. `since_start` is the time since the process started.
std::string Format(Level level, std::string_view msg, const Fields& fields, bool terminal,
                   std::chrono::system_clock::time_point now,
                   std::chrono::steady_clock::duration since_start);

void Log(Level level, std::string_view msg, Fields fields = {});
inline void Error(std::string_view msg, Fields fields = {}) { Log(Level::Error, msg, std::move(fields)); }
inline void Warn(std::string_view msg, Fields fields = {}) { Log(Level::Warning, msg, std::move(fields)); }
inline void Info(std::string_view msg, Fields fields = {}) { Log(Level::Info, msg, std::move(fields)); }
inline void Trace(std::string_view msg, Fields fields = {}) { Log(Level::Trace, msg, std::move(fields)); }

// Writes the record straight to standard error, without taking any lock (so it
// cannot wait on a lock its caller holds), and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {});

}  // namespace vantrel::log
