#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;

class Capture final : public Output {
 public:
  explicit Capture(bool terminal) : terminal_(terminal) {}
  void Write(std::string_view record) override { text += record; }
  bool IsTerminal() const override { return terminal_; }
  std::string text;

 private:
  bool terminal_;
};

std::chrono::system_clock::time_point At(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 20;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(LogFormat, TextRecordsQuoteWhatNeedsItAndSortFields) {
  struct Case {
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Level::Info, "connected to vantrel server.", {F("remote", "ws://127.0.0.1:1088/")},
       R"(time="2026-12-20T05:15:31Z" level=info msg="connected to vantrel server." remote="ws://127.0.0.1:1088/")"},
      {Level::Warning, "different version of client and server vantrel",
       {F("server vantrel version", "0.5.0"), F("client vantrel version", "0.5.0-rc.3")},
       R"(time="2026-12-20T05:15:31Z" level=warning msg="different version of client and server vantrel" client vantrel version=0.5.0-rc.3 server vantrel version=0.5.0)"},
      {Level::Error, "error websocket read:EOF", {},
       R"(time="2026-12-20T05:15:31Z" level=error msg="error websocket read:EOF")"},
      {Level::Info, "server version",
       {F("version code", 4), F("compatible version code", 0), F("version number", "")},
       R"(time="2026-12-20T05:15:31Z" level=info msg="server version" compatible version code=0 version code=4 version number="")"},
      {Level::Trace, "quote \"me\"\n", {F("address", "a b\tc"), F("ok", true)},
       R"(time="2026-12-20T05:15:31Z" level=trace msg="quote \"me\"" address="a b\tc" ok=true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.level, c.msg, c.fields, false, At(5, 15, 31), 0s), c.want + "\n") << c.msg;
  }
}

// Bytes that are not UTF-8 (a refused target, raw from the network) are escaped in both
// formats; well-formed UTF-8 stays as it is.
TEST_F(LogFormat, BytesOutsideUtf8AreEscapedWherever) {
  const std::string raw = "reply error: bad target \"h\xff\xfe.\xc3\xa9\xe2\x82\"";
  const Fields fields{F("address", "\xc0\xaf:443"), F("name", "caf\xc3\xa9")};
  EXPECT_EQ(Format(Level::Error, raw, fields, false, At(5, 15, 31), 0s),
            R"(time="2026-12-20T05:15:31Z" level=error msg="reply error: bad target \"h\xff\xfe.)"
            "\xc3\xa9"
            R"(\xe2\x82\"" address="\xc0\xaf:443" name="caf)"
            "\xc3\xa9\"\n");
  const std::string shown = Format(Level::Error, "t\xff", fields, true, At(0, 0, 0), 0s);
  EXPECT_EQ(shown.substr(0, 20 + 44), "\x1b[31mERRO\x1b[0m[0000] t\\xff" + std::string(39, ' '))
      << "padded to the width of what is shown";
  EXPECT_NE(shown.find("address\x1b[0m=\"\\xc0\\xaf:443\""), std::string::npos) << shown;
}

TEST_F(LogFormat, TerminalRecordsAreColouredAndPadded) {
  EXPECT_EQ(Format(Level::Info, "listening on local address for incoming proxy requests.",
                   {F("socks5 listen address", "127.0.0.1:1080")}, true, At(0, 0, 0), 7s),
            "\x1b[36mINFO\x1b[0m[0007] listening on local address for incoming proxy requests."
            " \x1b[36msocks5 listen address\x1b[0m=\"127.0.0.1:1080\"\n");
  EXPECT_EQ(Format(Level::Error, "short", {}, true, At(0, 0, 0), 12345s),
            "\x1b[31mERRO\x1b[0m[12345] short" + std::string(39, ' ') + "\n");
  EXPECT_EQ(Format(Level::Warning, "w", {F("k", "v")}, true, At(0, 0, 0), 0s),
            "\x1b[33mWARN\x1b[0m[0000] w" + std::string(43, ' ') + " \x1b[33mk\x1b[0m=v\n");
  EXPECT_EQ(Format(Level::Trace, "t", {}, true, At(0, 0, 0), 0s).substr(0, 16), "\x1b[37mTRAC\x1b[0m[00");
}

TEST(Log, ThresholdIsInfoAndOutputIsSwappable) {
  auto capture = std::make_shared<Capture>(false);
  auto previous = SetOutput(capture);
  EXPECT_EQ(GetLevel(), Level::Info);
  Trace("hidden");
  Info("shown", {F("n", 1)});
  SetOutput(previous);
  EXPECT_EQ(capture->text.find("hidden"), std::string::npos);
  EXPECT_NE(capture->text.find(R"(level=info msg="shown" n=1)"), std::string::npos);
}

TEST(Log, FatalWritesTheRecordAndEndsTheProcess) {
  EXPECT_EXIT(Fatal("bad connection size"), ::testing::ExitedWithCode(1), "bad connection size");
}

}  // namespace
}  // namespace vantrel::log
