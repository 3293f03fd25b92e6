// Every front end refuses the same bad setting before anything is dialled, with the text of the
// one check or of the bind: the command's flags, its config file, the C API's JSON and its flat
// start. Where the config parser judges a key first, its text is the same one behind
// "FILE: " (the command's file) or "config: " (the C API's JSON).
#include "cli/client_cmd.hpp"
#include "support/log_capture.hpp"

#include "common/log.hpp"
#include "vantrel/control_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

// Nothing listens there: a case that wrongly passed every check would fail its dial at once.
constexpr const char* kClosedRemote = "ws://127.0.0.1:1/";

// The command with `args`: PreRun, then Run when PreRun passes.
std::string CommandError(const std::vector<std::string>& args) {
  cli::FlagSet flags("client");
  std::ostringstream ignored;
  flags.SetOutput(&ignored);
  ClientRunner runner(flags);
  if (auto parsed = flags.Parse(args); !parsed) return parsed.error().text;
  if (auto ready = runner.PreRun(); !ready) return ready.error().text;
  if (auto ran = runner.Run(); !ran) return ran.error().text;
  return "";
}

std::string Taken(char* text) {
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

struct Case {
  const char* name;
  std::vector<std::string> flags;  // after "-addr 127.0.0.1:0" (a later -addr wins)
  std::string json;                // the same setting as config keys
  // The flat start's local SOCKS5 and server address; none: it cannot say this.
  std::optional<std::pair<std::string, std::string>> flat;
  std::string error;  // what the flags, and the flat start, end with
  // The config parser's own text for the key, behind the source; empty: `error` itself.
  std::string config_error;
};

class FrontEndSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-front-ends-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    previous_ = log::SetOutput(capture_);
    ::unsetenv(kKeyVariable);
  }
  void TearDown() override {
    log::SetOutput(previous_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::shared_ptr<testing::LogCapture> capture_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<log::Output> previous_;
};

TEST_F(FrontEndSettings, RefuseTheSameBadSettingWithTheSameText) {
  const std::string remote = std::string("\"remote\": \"") + kClosedRemote + "\"";
  const std::vector<Case> cases = {
      {"no server address", {}, "{}", std::pair{"127.0.0.1:0", ""}, "empty remote address", ""},
      {"server address without a scheme",
       {"-remote", "foo"},
       R"({"remote": "foo"})",
       std::pair{"127.0.0.1:0", "foo"},
       "failed to parse url \"foo\": missing scheme, expected ws:// or wss://",
       "\"remote\": failed to parse url \"foo\": missing scheme, expected ws:// or wss://"},
      {"no tunnels",
       {"-remote", kClosedRemote, "-tunnels", "0"},
       "{" + remote + R"(, "tunnels": 0})",
       std::nullopt,
       "invalid -tunnels 0: the number of tunnels must be from 1 to 16",
       "\"tunnels\": expected an integer from 1 to 16, got 0"},
      {"too many tunnels",
       {"-remote", kClosedRemote, "-tunnels", "17"},
       "{" + remote + R"(, "tunnels": 17})",
       std::nullopt,
       "invalid -tunnels 17: the number of tunnels must be from 1 to 16",
       "\"tunnels\": expected an integer from 1 to 16, got 17"},
      {"bad direct route",
       {"-remote", kClosedRemote, "-bypass", "a.lan,*.corp"},
       "{" + remote + R"(, "bypass": "a.lan,*.corp"})",
       std::nullopt,
       "bad bypass entry \"*.corp\": write a domain suffix as \".corp\"",
       "\"bypass\": bad bypass entry \"*.corp\": write a domain suffix as \".corp\""},
      {"listen address without a port",
       {"-remote", kClosedRemote, "-addr", "127.0.0.1"},
       "{" + remote + R"(, "addr": "127.0.0.1"})",
       std::pair{"127.0.0.1", kClosedRemote},
       "-addr: listen tcp 127.0.0.1: missing port in address",
       "\"addr\": expected text host:port, got \"127.0.0.1\""},
  };
  const uintptr_t handle = NewClientHandles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-addr", "127.0.0.1:0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(CommandError(args), c.error);

    const std::string file = (dir_ / "client.json").string();
    std::ofstream(file, std::ios::trunc) << c.json;
    const auto from = [&](const std::string& source) {
      return c.config_error.empty() ? c.error : source + ": " + c.config_error;
    };
    EXPECT_EQ(CommandError({"-addr", "127.0.0.1:0", "-config", file}), from(file))
        << "config file " << c.json;
    // The JSON leaves "addr" at its default unless the case sets it: ask for a free port.
    std::string json = c.json;
    if (json.find("\"addr\"") == std::string::npos) {
      json.insert(1, json == "{}" ? R"("addr": "127.0.0.1:0")" : R"("addr": "127.0.0.1:0", )");
    }
    EXPECT_EQ(Taken(StartClientWithConfig(handle, json.c_str())), from("config"))
        << "C API JSON " << json;
    if (c.flat) {
      EXPECT_EQ(Taken(StartClientWrapper(handle, c.flat->first.c_str(), c.flat->second.c_str(),
                                         "127.0.0.1:0", 0, 0, 0, 0, 0, "", "", "")),
                c.error);
    }
  }
  // Nothing was dialled: every refusal came before the first connection attempt.
  EXPECT_EQ(capture_->Count("connecting to vantrel server."), 0u) << capture_->Text();
}

}  // namespace
}  // namespace vantrel::cli
