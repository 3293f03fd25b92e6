// The event loop keeps running when a completion handler throws.
#include "common/event_loop.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

namespace vantrel {
namespace {

namespace asio = boost::asio;

// Collects log records in memory. Both methods take the lock, and Text returns a copy, so the
// caller never reads the string while Write appends to it.
class Records final : public log::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
  }
  bool IsTerminal() const override { return false; }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(RunLoop, AFailingHandlerIsLoggedAndTheOthersStillRun) {
  auto records = std::make_shared<Records>();
  auto previous = log::SetOutput(records);
  asio::io_context ctx;
  int ran = 0;
  asio::post(ctx, [] { throw std::length_error("field value too large"); });
  asio::post(ctx, [&ran] { ++ran; });
  // An int is not a std::exception, so a loop catching only that type would let this one escape.
  asio::post(ctx, [] { throw 7; });
  asio::post(ctx, [&ran] { ++ran; });
  // No work guard is held, so this returns once the four queued handlers have run, two of them by
  // throwing.
  RunLoop(ctx);
  // Restored before the checks, so a failed one cannot leave later tests logging into this buffer.
  log::SetOutput(previous);
  EXPECT_EQ(ran, 2);
  EXPECT_NE(records->Text().find(
                "msg=\"event loop handler failed\" error=\"field value too large\""),
            std::string::npos)
      << records->Text();
  const std::string text = records->Text();
  std::size_t failures = 0;
  for (auto at = text.find("level=error"); at != std::string::npos;
       at = text.find("level=error", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << text;
}

}  // namespace
}  // namespace vantrel
