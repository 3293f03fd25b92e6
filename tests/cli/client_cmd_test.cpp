// The `client` command's settings: which of command line, VANTREL_KEY and
// config file wins, the key and credential files, and the warnings they give.
#include "cli/client_cmd.hpp"
#include "support/log_capture.hpp"
#include "support/tls_cert.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

using Capture = testing::LogCapture;

class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vantrel-client-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    previous_ = log::SetOutput(capture_);
    ::unsetenv(kKeyVariable);
  }
  void TearDown() override {
    ::unsetenv(kKeyVariable);
    log::SetOutput(previous_);
    fs::remove_all(dir_);
  }
  // Writes `text` to file `name` in the test folder with `mode`; its path.
  std::string File(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Parses `args` and runs PreRun on a fresh runner.
  Outcome<vantrel::client::Options> Settle(std::vector<std::string> args) {
    cli::FlagSet flags("client");
    std::ostringstream ignored;
    flags.SetOutput(&ignored);
    ClientRunner runner(flags);
    if (auto parsed = flags.Parse(std::move(args)); !parsed) return parsed.error();
    if (auto ready = runner.PreRun(); !ready) return ready.error();
    return runner.Settings();
  }

  fs::path dir_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<log::Output> previous_;
};

TEST_F(ClientSettingsTest, CommandLineBeatsEnvironmentBeatsConfigFile) {
  const std::string config = File("client.json", R"({
      "addr": "127.0.0.1:2", "http": true, "http_addr": ":3", "remote": "ws://file:1",
      "key": "file-key", "ws_header": {"X-File": "f"}, "reconnect": true, "tunnels": 4,
      "auth": {"user": "fu", "password": "fp"}, "bypass": "a.example"})");
  const std::string key_file = File("key", "flag-file-key\n");
  const std::string auth_file = File("auth", "au:ap\r\n");
  struct Case {
    std::vector<std::string> args;
    const char* env_key;
    std::string addr;
    bool http;
    std::string remote;
    std::string key;
    std::string header;  // name=value of the only handshake header
    std::string user;
  };
  const std::vector<Case> cases = {
      {{"-remote", "ws://flag:1"}, nullptr, "127.0.0.1:1080", false, "ws://flag:1", "", "", ""},
      {{"-config", config}, nullptr, "127.0.0.1:2", true, "ws://file:1", "file-key", "X-File=f",
       "fu"},
      // A flag given wins even when it repeats the default.
      {{"-config", config, "-addr", ":1080", "-http=false", "-remote", "ws://flag:1"},
       nullptr, ":1080", false, "ws://flag:1", "file-key", "X-File=f", "fu"},
      {{"-config", config}, "env-key", "127.0.0.1:2", true, "ws://file:1", "env-key",
       "X-File=f", "fu"},
      {{"-config", config, "-key-file", key_file}, "env-key", "127.0.0.1:2", true,
       "ws://file:1", "flag-file-key", "X-File=f", "fu"},
      {{"-key", "flag-key", "-remote", "ws://flag:1"}, "env-key", "127.0.0.1:1080", false,
       "ws://flag:1", "flag-key", "", ""},
      {{"-config", config, "-ws-header", "X-Flag=1", "-auth-file", auth_file}, nullptr,
       "127.0.0.1:2", true, "ws://file:1", "file-key", "X-Flag=1", "au"},
      // An empty variable is no key.
      {{"-config", config}, "", "127.0.0.1:2", true, "ws://file:1", "file-key", "X-File=f",
       "fu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env_key ? c.env_key : "unset"));
    if (c.env_key) ::setenv(kKeyVariable, c.env_key, 1); else ::unsetenv(kKeyVariable);
    const auto settings = Settle(c.args);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->local_socks5_addr, c.addr);
    EXPECT_EQ(settings->http_enabled, c.http);
    EXPECT_EQ(settings->remote, c.remote);
    EXPECT_EQ(settings->connection_key, c.key);
    std::string header;
    for (const auto& [name, values] : settings->remote_headers) {
      for (const auto& value : values) header += name + "=" + value;
    }
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(settings->auth ? settings->auth->user : "", c.user);
  }
}

TEST_F(ClientSettingsTest, FilesNamedInConfigAreFoundNextToIt) {
  File("key", "next-to-config\nsecond line\n");
  const std::string pem = testing::MakeSelfSignedCert().cert_pem;
  File("ca.pem", pem);
  const auto settings = Settle({"-config", File("client.json", R"({"remote": "ws://h:1",
      "key_file": "key", "ca_file": "ca.pem"})")});
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->connection_key, "next-to-config");
  EXPECT_EQ(settings->ca_file, (dir_ / "ca.pem").string());
  EXPECT_EQ(settings->trusted_pem, pem);
}

TEST_F(ClientSettingsTest, FailuresNameWhatIsWrong) {
  const std::string empty_key = File("empty", "\n");
  const std::string bad_auth = File("auth", "no-colon\n");
  const std::string missing = (dir_ / "missing.json").string();
  const std::string bad_config = File("bad.json", R"({"addr": 1080})");
  const std::string not_pem = File("not.pem", "just text\n");
  const std::string cut_pem = File(
      "cut.pem", testing::MakeSelfSignedCert().cert_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-key", "k", "-key-file", empty_key, "-remote", "ws://h:1"},
       "-key and -key-file are both given; use one of them"},
      {{"-key-file", empty_key, "-remote", "ws://h:1"},
       "key file \"" + empty_key + "\": the first line is empty, expected the key"},
      {{"-key-file", missing, "-remote", "ws://h:1"},
       "key file \"" + missing + "\": cannot read it: No such file or directory"},
      {{"-config", missing}, "config file \"" + missing + "\": cannot read it: No such file or directory"},
      {{"-config", bad_config}, bad_config + ": \"addr\": expected text host:port, got 1080"},
      {{"-auth-file", bad_auth, "-remote", "ws://h:1"},
       "auth file \"" + bad_auth +
           "\": expected user:password on the first line, each of 1 to 255 bytes"},
      {{"-ca-file", missing, "-remote", "ws://h:1"},
       "ca file \"" + missing + "\": cannot read it: No such file or directory"},
      {{"-ca-file", not_pem, "-remote", "ws://h:1"},
       "ca file \"" + not_pem +
           "\": expected PEM certificates (-----BEGIN CERTIFICATE-----), found none that parse"},
      {{"-ca-file", cut_pem, "-remote", "ws://h:1"},
       "ca file \"" + cut_pem +
           "\": expected PEM certificates (-----BEGIN CERTIFICATE-----), found none that parse"},
      {{}, "empty remote address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto settings = Settle(c.args);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().text, c.error);
  }
}

TEST_F(ClientSettingsTest, WarnsAboutKeyOnCommandLineAndReadableFilesNeverShowingTheKey) {
  const std::string open_key = File("key", "s3cret-file-key\n", 0644);
  const std::string open_config = File("client.json", R"({"remote": "ws://h:1"})", 0640);
  const std::string open_secrets =
      File("secrets.json", R"({"remote": "ws://h:1", "auth": {"user": "u", "password": "p"}})",
           0644);
  const std::string open_ca = File("ca.pem", testing::MakeSelfSignedCert().cert_pem, 0644);
  ASSERT_TRUE(Settle({"-config", open_config, "-key-file", open_key, "-ca-file", open_ca}));
  ASSERT_TRUE(Settle({"-config", open_secrets}));
  ASSERT_TRUE(Settle({"-remote", "ws://h:1", "-key", "s3cret-flag-key"}));
  const std::string logged = capture_->Text();
  EXPECT_NE(logged.find("file=" + open_key), std::string::npos) << logged;
  EXPECT_NE(logged.find("file=" + open_secrets), std::string::npos) << logged;
  // Files without a secret may be read by anyone.
  EXPECT_EQ(logged.find("file=" + open_config), std::string::npos) << logged;
  EXPECT_EQ(logged.find("file=" + open_ca), std::string::npos) << logged;
  EXPECT_NE(logged.find("chmod 600"), std::string::npos);
  EXPECT_NE(logged.find("-key can be read by other local users"), std::string::npos);
  EXPECT_NE(logged.find("-key-file FILE, the VANTREL_KEY environment variable"),
            std::string::npos);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;

  // Private files and a key from the environment: no warning at all.
  const auto before = capture_->Text().size();
  ::setenv(kKeyVariable, "s3cret-env", 1);
  ASSERT_TRUE(Settle({"-config", File("private.json", R"({"remote": "ws://h:1"})")}));
  const std::string after = capture_->Text().substr(before);
  EXPECT_EQ(after.find("level=warning"), std::string::npos) << after;
}

}  // namespace
}  // namespace vantrel::cli
