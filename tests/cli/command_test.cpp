// The command framework: the usage text of a command with the client's flags,
// the repeatable list flag and the dispatcher.
#include "cli/command.hpp"
#include "support/client_flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

// Installed by StreamsTest::SetUp and printed in the usage line of a command. The path is kept
// whole there, not cut down to its last component.
constexpr const char* kProgram = "/usr/local/bin/vantrel";

// The flags of the client command, defined as the command defines them.
struct ClientFlags {
  explicit ClientFlags(FlagSet& flags) {
    flags.StringVar(address, "addr", "127.0.0.1:1080", "listen address of socks5 proxy.");
    flags.StringVar(auth_file, "auth-file", "",
                    "file holding user:password that the local proxies then require.");
    flags.StringVar(bypass, "bypass", "",
                    "comma-separated hosts, domain suffixes (.example.com), IP addresses and "
                    "CIDR ranges that are connected directly instead of through the server.");
    flags.StringVar(ca_file, "ca-file", "",
                    "also trust the certificates of this PEM file (a private CA, or the server's "
                    "own self-signed certificate) when checking the server's certificate.");
    flags.StringVar(config, "config", "",
                    "read the settings from this JSON file; flags win over it.");
    flags.BoolVar(early_reply, "early-reply", false,
                  "answer SOCKS5 and CONNECT requests at once instead of waiting for the server: "
                  "one round trip less per new connection; a target that cannot be reached then "
                  "shows as a reset connection.");
    flags.BoolVar(http, "http", false, "enable http and https proxy.");
    flags.StringVar(http_addr, "http-addr", "127.0.0.1:1086",
                    "listen address of http proxy (if enabled).");
    flags.StringVar(remote, "remote", "",
                    "server address and port(e.g: ws://example.com:1088).");
    flags.StringVar(key, "key", "", "connection key.");
    flags.StringVar(key_file, "key-file", "",
                    "read the connection key from the first line of this file.");
    flags.BoolVar(reconnect, "reconnect", false,
                  "keep the local proxy running and reconnect when the connection to the server "
                  "is lost.");
    flags.Var(headers, "ws-header",
              "list of user defined http headers in websocket request. \n"
              "(e.g: --ws-header \"X-Custom-Header=some-value\" "
              "--ws-header \"X-Second-Header=another-value\")");
    flags.StringVar(idle_limit, "idle-limit", "60s",
                    "a connection with data waiting either way that moves none of it for this "
                    "long is reset; 0 never resets one.");
    flags.BoolVar(skip_tls_verify, "skip-tls-verify", false,
                  "skip verification of the server's certificate chain and host name.");
    flags.StringVar(spill_dir, "spill-dir", "",
                    "folder for the bytes a slow local application cannot take yet (default "
                    "$XDG_RUNTIME_DIR/vantrel, else the system's temporary folder).");
    flags.StringVar(spill_limit, "spill-limit", "2G",
                    "most bytes kept on disk for slow local applications, with K, M or G; 0 "
                    "keeps none.");
    flags.StringVar(stall_limit, "stall-limit", "5s",
                    "a local application that takes no data for this long is reset once its "
                    "bytes are in the way of other connections; 0 never resets one.");
    flags.StringVar(status_addr, "status-addr", "",
                    "listen address of the status page, /status.json, /metrics and /proxy.pac "
                    "(off if empty).");
    flags.IntVar(tunnels, "tunnels", 1,
                 "number of WebSocket connections to the server, each on its own thread; new "
                 "local connections go to the least busy one.");
  }
  int tunnels = 0;
  std::string spill_dir, spill_limit, stall_limit, idle_limit;
  std::string address;
  std::string bypass;
  std::string ca_file;
  bool early_reply = false;
  bool http = false;
  std::string http_addr;
  std::string remote;
  ListValue headers;
  std::string key;
  std::string key_file;
  std::string auth_file;
  std::string config;
  bool skip_tls_verify = false;
  bool reconnect = false;
  std::string status_addr;
};

// Covers only the part of the help that goes to the standard output stream. It stops after the
// "Options:" heading, since the flag listing is written to the flag set's own output.
constexpr const char* kClientUsageOut =
    "run as client program.\n"
    "\n"
    "Usage of command \"client\":\n"
    "\n"
    "\t/usr/local/bin/vantrel client [options]\n"
    "\n"
    "Options:\n"
    "\n";

// The other half of the client help, compared with what the flag set writes and not with out_.
constexpr std::string_view kClientListing = testing::kClientFlagListing;

// Records what the dispatcher asked of it and answers as configured.
class FakeRunner final : public CommandRunner {
 public:
  // Counts before answering, so a PreRun that fails is still seen as called once.
  Outcome<void> PreRun() override {
    ++pre_runs;
    return pre_run_error;
  }
  // The count goes up before the throw, which is why a throwing run still reports one call. With
  // throw_in_run set, run_error is never looked at.
  Outcome<void> Run() override {
    ++runs;
    if (throw_in_run) throw std::runtime_error("thrown in run");
    return run_error;
  }
  // A default-constructed Outcome means success, so a test sets only the step it wants to fail.
  Outcome<void> pre_run_error;
  Outcome<void> run_error;
  bool throw_in_run = false;
  int pre_runs = 0;
  int runs = 0;
};

// The registry only grows, so the dispatcher tests register two records once
// and point them at the fixture's flag set and runner for each test.
Command& ProbeCommand() {
  // The flag set and runner start out null because they belong to a fixture that does not exist
  // yet. DispatchTest::SetUp fills them in and TearDown clears them.
  static Command command{"probe", "probe summary", "probe description.", false, true,
                         nullptr, nullptr};
  return command;
}
Command& PlainCommand() {
  static Command command{"plain-command", "no flags", "plain description.", false, false,
                         nullptr, nullptr};
  return command;
}
// The lambda runs once, during static initialization. Its order matters: kCommandList expects
// probe ahead of plain-command, which is the order of registration and not of the alphabet.
const bool kRegistered = [] {
  Register(ProbeCommand());
  Register(PlainCommand());
  return true;
}();

class StreamsTest : public ::testing::Test {
 protected:
  // The streams and program name are set through free functions, not held by a command, so each
  // test has to install its own.
  void SetUp() override {
    SetStandardStreams(&out_, &err_);
    SetProgramName(kProgram);
  }
  // out_ and err_ die with the fixture, so the pointers to them must be dropped first.
  void TearDown() override { SetStandardStreams(nullptr, nullptr); }

  std::ostringstream out_;
  std::ostringstream err_;
};

class ClientUsageTest : public StreamsTest {
 protected:
  // Usage text and flag listing are captured in separate streams, so a test can tell which part
  // went where. Routing the set's usage callback to the command lets a help flag found in Parse
  // print the same text as a direct Usage call.
  ClientUsageTest() {
    flags_.SetOutput(&listing_);
    flags_.SetUsage([this] { command_.Usage(); });
  }
  // Declared before client_, whose constructor defines its flags on this set. Members are built in
  // declaration order, so swapping the two would use the set before it exists.
  FlagSet flags_{"client"};
  ClientFlags client_{flags_};
  FakeRunner runner_;
  Command command_{"client", "run as client mode", "run as client program.", false, true,
                   &flags_, &runner_};
  std::ostringstream listing_;
};

TEST_F(ClientUsageTest, UsageTextIsExactOnBothStreams) {
  command_.Usage();
  EXPECT_EQ(out_.str(), kClientUsageOut);
  EXPECT_EQ(listing_.str(), kClientListing);
  EXPECT_EQ(err_.str(), "");
}

// The value before --help is well formed, so the help code comes from the flag itself and not from
// a parse error.
TEST_F(ClientUsageTest, HelpFlagPrintsUsage) {
  EXPECT_EQ(flags_.Parse({"-remote", "ws://x", "--help"}).error().code, Errc::help);
  EXPECT_EQ(out_.str(), kClientUsageOut);
  EXPECT_EQ(listing_.str(), kClientListing);
}

TEST_F(ClientUsageTest, ParsedFlagsReachTheFields) {
  ASSERT_TRUE(flags_.Parse({"-addr", "127.0.0.1:1", "-http", "--http-addr=:2", "-remote",
                             "ws://h:1088", "-key", "k", "-ws-header", "A=1", "--ws-header=b=2=3",
                             "-ws-header", "A=4", "-skip-tls-verify", "-tunnels", "4"}));
  EXPECT_EQ(client_.tunnels, 4);
  EXPECT_EQ(client_.address, "127.0.0.1:1");
  EXPECT_TRUE(client_.http);
  EXPECT_EQ(client_.http_addr, ":2");
  EXPECT_EQ(client_.remote, "ws://h:1088");
  EXPECT_EQ(client_.key, "k");
  EXPECT_EQ(client_.headers.Items(), (std::vector<std::string>{"A=1", "b=2=3", "A=4"}));
  EXPECT_TRUE(client_.skip_tls_verify);
  EXPECT_EQ(client_.headers.String(), "my string representation");
}

TEST(ListFlags, AppendsEveryTextAndNeverFails) {
  ListValue list;
  for (const char* text : {"", "x=1", "x=1", "=", "no equals"}) EXPECT_TRUE(list.Set(text));
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"", "x=1", "x=1", "=", "no equals"}));
  EXPECT_EQ(list.String(), "my string representation");
  EXPECT_FALSE(list.IsBoolFlag());
}

TEST_F(StreamsTest, CommandWithoutOptionsHasShortUsage) {
  PlainCommand().Usage();
  EXPECT_EQ(out_.str(),
            "plain description.\n\nUsage of command \"plain-command\":\n\n"
            "\t/usr/local/bin/vantrel plain-command\n\n");
}

class DispatchTest : public StreamsTest {
 protected:
  void SetUp() override {
    StreamsTest::SetUp();
    ASSERT_TRUE(kRegistered);
    flags_.SetOutput(&err_);
    flags_.SetUsage([] { ProbeCommand().Usage(); });
    ProbeCommand().flag_set = &flags_;
    ProbeCommand().runner = &runner_;
    PlainCommand().runner = &runner_;
  }
  void TearDown() override {
    ProbeCommand().flag_set = nullptr;
    ProbeCommand().runner = nullptr;
    PlainCommand().runner = nullptr;
    StreamsTest::TearDown();
  }

  // Takes the strings by value because argv needs writable characters that live until Dispatch
  // returns. argc is read before the closing null is added: {"probe", "-h"} gives argc 3 and four
  // entries in argv.
  int Run(std::vector<std::string> args) {
    std::string program = "./vantrel";
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    return Dispatch(argc, argv.data());
  }

  FlagSet flags_{"probe"};
  // Refers to storage handed out by flags_, so it has to be declared after the set.
  std::string& remote_ = flags_.String("remote", "", "server address.");
  FakeRunner runner_;
};

constexpr const char* kCommandList =
    "Usage:\n"
    "\n"
    "\t./vantrel <command> [options]\n"
    "\n"
    "Commands:\n"
    "\n"
    "  probe             probe summary\n"
    "  plain-command     no flags\n"
    "\n"
    "Run \"./vantrel <command> -h\" for the options of a command.\n";

// Shows "./vantrel", the argv[0] passed by Run, although SetUp installed kProgram: Dispatch
// replaces the program name.
constexpr const char* kProbeUsageOut =
    "probe description.\n\nUsage of command \"probe\":\n\n"
    "\t./vantrel probe [options]\n\nOptions:\n\n";
constexpr const char* kProbeListing = "  -remote string\n    \tserver address.\n";

// Asking for help gives status 0, while a missing or unknown command gives 2. In all three cases
// the list goes to the error stream and the output stream stays empty.
TEST_F(DispatchTest, MissingOrUnknownCommandListsCommands) {
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(err_.str(), kCommandList);

  err_.str("");
  EXPECT_EQ(Run({"nope", "-remote", "x"}), 2);
  EXPECT_EQ(err_.str(), std::string("unknown command \"nope\"\n\n") + kCommandList);

  err_.str("");
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(err_.str(), kCommandList);

  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(runner_.pre_runs, 0);
}

// The usage text goes to out_ and the listing to err_, with status 0 and no call to the runner.
TEST_F(DispatchTest, HelpAfterCommandPrintsItsUsage) {
  EXPECT_EQ(Run({"probe", "-h"}), 0);
  EXPECT_EQ(out_.str(), kProbeUsageOut);
  EXPECT_EQ(err_.str(), kProbeListing);
  EXPECT_EQ(runner_.pre_runs, 0);
}

TEST_F(DispatchTest, BadArgumentsStopBeforePreRun) {
  EXPECT_EQ(Run({"probe", "-bogus"}), 2);
  EXPECT_EQ(err_.str(), std::string("flag provided but not defined: -bogus\n") + kProbeListing);
  EXPECT_EQ(out_.str(), kProbeUsageOut);

  err_.str("");
  out_.str("");
  // Parsing stops at "stray", the first argument that is neither a flag nor a flag's value. The
  // second -remote is therefore left over too, but only the first leftover is named in the
  // message.
  EXPECT_EQ(Run({"probe", "-remote", "ws://x", "stray", "-remote", "y"}), 2);
  EXPECT_EQ(err_.str(), std::string("unexpected argument \"stray\"\n") + kProbeListing);
  EXPECT_EQ(out_.str(), kProbeUsageOut);
  EXPECT_EQ(runner_.pre_runs, 0);
}

TEST_F(DispatchTest, RunsPreRunThenRunAndReportsErrors) {
  struct Case {
    const char* name;
    Outcome<void> pre_run_error;
    Outcome<void> run_error;
    bool throw_in_run;
    int status;
    int runs;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"Success", {}, {}, false, 0, 1, ""},
      {"PreRunFails", Failure::Text("empty remote address"), {}, false, 1, 0,
       "empty remote address\n"},
      {"RunFails", {}, Failure::Text("dial failed"), false, 1, 1, "dial failed\n"},
      {"RunThrows", {}, {}, true, 1, 1, "thrown in run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.pre_run_error = c.pre_run_error;
    runner.run_error = c.run_error;
    runner.throw_in_run = c.throw_in_run;
    ProbeCommand().runner = &runner;
    err_.str("");

    EXPECT_EQ(Run({"probe", "-remote", "ws://h:1"}), c.status);
    EXPECT_EQ(remote_, "ws://h:1");
    EXPECT_EQ(runner.pre_runs, 1);
    EXPECT_EQ(runner.runs, c.runs);
    EXPECT_EQ(err_.str(), c.err);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DispatchTest, CommandWithoutFlagSetStillHandlesHelpAndStrayFlags) {
  // With no flag set there is no listing, and the error line stands alone without the usage text
  // that probe prints.
  EXPECT_EQ(Run({"plain-command", "-x"}), 2);
  EXPECT_EQ(err_.str(), "flag provided but not defined: -x\n");
  EXPECT_EQ(runner_.pre_runs, 0);

  out_.str("");
  err_.str("");
  EXPECT_EQ(Run({"plain-command", "--help"}), 0);
  EXPECT_EQ(out_.str(),
            "plain description.\n\nUsage of command \"plain-command\":\n\n"
            "\t./vantrel plain-command\n\n");

  EXPECT_EQ(Run({"plain-command"}), 0);
  // Exactly one run in total, since the stray flag and the help request before it never reached
  // the shared runner.
  EXPECT_EQ(runner_.runs, 1);
}

}  // namespace
}  // namespace vantrel::cli
