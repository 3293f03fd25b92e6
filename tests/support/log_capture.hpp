// LogCapture: a log output that keeps every record in memory, for tests that
// read what was logged. Any thread may write; Text and Count take a copy, and
// WaitUntil lets a test wait for a record instead of polling for it.
#pragma once

#include "common/log.hpp"
#include "support/change_signal.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::testing {

class LogCapture final : public log::Output {
 public:
  void Write(std::string_view record) override {
    {
      std::lock_guard lock(mu_);
      text_ += record;
    }
    changed_.Notify();
  }
  bool IsTerminal() const override { return false; }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // How many times `needle` appears in what was logged.
  std::size_t Count(std::string_view needle) {
    const std::string text = Text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Whether `cond` held before `limit`, checked again after every record.
  bool WaitUntil(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return changed_.WaitUntil(cond, limit);
  }

 private:
  std::mutex mu_;
  std::string text_;
  ChangeSignal changed_;
};

}  // namespace vantrel::testing
