// The `vantrel client` command as a user runs it: its usage text, the flag
// errors, what reaches the server in the handshake and the version exchange,
// how it judges the server's version record, and the log lines it writes.
#include "program_fixtures.hpp"
#include "support/client_flags.hpp"
#include "support/tls_cert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantrel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Stream = ChildProcess::Stream;

// Upper bound for one wait, not a delay: a wait ends as soon as its condition holds, so a passing
// test does not spend this time. RunToEnd turns an overrun into status -1.
constexpr Millis kLimit{10000};

// A port nothing listens on: the flag errors must come before any dial.
constexpr std::string_view kUnusedRemote = "ws://127.0.0.1:9";

// Compared byte for byte with the first message the server receives, so the field order, the
// missing spaces and the final newline are all part of the expectation.
constexpr std::string_view kClientVersionRecord =
    "{\"version\":\"0.5.0-rc.3\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n";

// The flag listing, on standard error.
constexpr std::string_view kFlagListing = testing::kClientFlagListing;

// One record in the non-terminal format: time="RFC 3339" level=L msg="..." then fields.
const std::string kTime = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";
// The message part takes either a plain character or a backslash with the character after it, so
// an escaped quote inside the message does not end it. What follows the message is left open here;
// single tests pin the fields. kTime must stay defined above this line, because namespace-scope
// objects of one file are initialised in order of definition.
const std::regex kRecordLine("^" + kTime + R"( level=(info|warning|error) msg="([^"\\]|\\.)*"(.*)$)");

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb\n" gives two
// lines, while a blank line in the middle is kept. Empty text gives an empty vector, on which
// back() must not be called.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The one line of `text` with msg="`msg`", or "" when there is none.
std::string RecordWithMessage(const std::string& text, std::string_view msg) {
  // Both quotes belong to the key, so the whole message must match and not a part of it: "server
  // version" does not find a record whose message merely contains these words. `msg` is not
  // escaped here, so it has to be written the way the log shows it.
  const std::string key = "msg=\"" + std::string(msg) + "\"";
  for (const auto& line : Lines(text)) {
    if (line.find(key) != std::string::npos) return line;
  }
  // An empty result needs no check of its own in most callers: WithoutTime leaves it empty, and
  // the comparison with the expected record then fails.
  return "";
}

// The record without its time, which the test cannot know.
std::string WithoutTime(const std::string& line) {
  // Built once, on the first call. The pattern is anchored and takes the space after the time too,
  // so the result starts at "level=". A line without a leading time comes back unchanged.
  static const std::regex kLeadingTime("^" + kTime + " ");
  return std::regex_replace(line, kLeadingTime, "");
}

// Turns the event's array of [name, value] pairs into a vector instead of a map, so that repeated
// headers survive and stay in the order they are listed.
std::vector<std::pair<std::string, std::string>> HandshakeHeaders(const boost::json::object& event) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : event.at("headers").as_array()) {
    const auto& pair = h.as_array();
    headers.emplace_back(std::string(pair.at(0).as_string()), std::string(pair.at(1).as_string()));
  }
  return headers;
}

// The name is compared with its case, although HTTP header names ignore case. Tests rely on this
// to check the exact spelling that was sent. A missing header gives an empty vector.
std::vector<std::string> ValuesOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (n == name) values.push_back(v);
  }
  return values;
}

// The messages the server received, in order.
std::vector<boost::json::object> Messages(const LoopbackProcess& server) {
  // Looks at the events there are at the time of the call, so a test that needs a message first
  // waits for a "message" event.
  std::vector<boost::json::object> messages;
  for (auto& e : server.Events()) {
    if (e.at("event").as_string() == "message") messages.push_back(e);
  }
  return messages;
}

// `name` becomes the last part of the test's name, so it may hold only letters, digits and
// underscores. The same goes for the other case structs used with INSTANTIATE_TEST_SUITE_P.
struct UsageCase {
  const char* name;
  std::string flag;
  int status;
  std::string err_before_listing;  // what standard error holds before the flag listing
};

class ClientUsage : public ::testing::TestWithParam<UsageCase> {};

// The usage text goes to standard output, the flag listing to standard error.
TEST_P(ClientUsage, PrintsTheUsageOnStdoutAndTheFlagsOnStderr) {
  const auto& c = GetParam();
  const RunResult r = RunToEnd({VantrelProgram(), "client", c.flag}, kLimit);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "run as client program.\n\nUsage of command \"client\":\n\n\t" + VantrelProgram() +
                       " client [options]\n\nOptions:\n\n");
  // The whole stream is compared: an error line comes directly before the listing, and nothing may
  // follow it.
  EXPECT_EQ(r.err, c.err_before_listing + std::string(kFlagListing));
}

// Help that was asked for ends with 0, an unknown flag with 2. The error names the flag with one
// dash even when it was given with two: "--bogus" is reported as "-bogus".
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUsage,
    ::testing::Values(UsageCase{"ShortHelp", "-h", 0, ""}, UsageCase{"LongHelp", "--help", 0, ""},
                      UsageCase{"UnknownFlag", "--bogus", 2,
                                "flag provided but not defined: -bogus\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// `vantrel version` prints the version alone; the program's command list shows both commands
// the way it lists every command.
TEST(VersionCommand, PrintsTheClientVersionAndIsListed) {
  // The bare word and both dash forms must behave alike; the trace tells which spelling failed.
  for (const char* word : {"version", "-version", "--version"}) {
    SCOPED_TRACE(word);
    const RunResult version = RunToEnd({VantrelProgram(), word}, kLimit);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.5.0-rc.3\n");
    EXPECT_EQ(version.err, "");
  }

  const RunResult help = RunToEnd({VantrelProgram(), "version", "-h"}, kLimit);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "print the version of the vantrel client.\n\nUsage of command \"version\":\n\n\t" +
                VantrelProgram() + " version\n\n");
  // The command takes no arguments, so an extra word is an error with status 2 and is quoted in
  // the text, not silently ignored.
  const RunResult stray = RunToEnd({VantrelProgram(), "version", "now"}, kLimit);
  EXPECT_EQ(stray.status, 2);
  EXPECT_THAT(stray.err, HasSubstr("unexpected argument \"now\""));

  // Without a command the list counts as an error: it goes to standard error with status 2 and
  // leaves standard output empty, unlike the help texts above.
  const RunResult list = RunToEnd({VantrelProgram()}, kLimit);
  EXPECT_EQ(list.status, 2);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "Usage:\n\n\t" + VantrelProgram() +
                          " <command> [options]\n\nCommands:\n\n"
                          "  client      run as client mode\n"
                          "  version     print the client version\n\n"
                          "Run \"" + VantrelProgram() +
                          " <command> -h\" for the options of a command.\n");
}

// One command line that must end in an error. `proxy_notice` also fixes how far the program got:
// an empty one means the error came before the HTTP switch was logged.
struct FlagErrorCase {
  const char* name;
  std::vector<std::string> flags;
  std::string error;        // the whole last line of standard error
  std::string proxy_notice; // the log of the HTTP switch, "" = none expected
  bool dials = false;       // whether the flags pass and the dial fails
};

class ClientFlagErrors : public ::testing::TestWithParam<FlagErrorCase> {};

TEST_P(ClientFlagErrors, EndTheProgramWithTheirText) {
  const auto& c = GetParam();
  std::vector<std::string> argv{VantrelProgram(), "client"};
  argv.insert(argv.end(), c.flags.begin(), c.flags.end());
  const RunResult r = RunToEnd(argv, kLimit);

  EXPECT_NE(r.status, 0);
  // RunToEnd gives -1 for a program it had to kill, which the check for a nonzero status would let
  // pass as a failure of the program itself.
  EXPECT_NE(r.status, -1) << "still running after the limit";
  EXPECT_EQ(r.out, "");
  const auto lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  // Log records may come before the error, so only the last line is compared, but that one in
  // full.
  EXPECT_EQ(lines.back(), c.error);
  // The "connecting" record separates the two kinds of failure: it is there when the flags were
  // accepted and the dial failed, and missing when a flag was refused. The "connected" record must
  // be missing in both.
  if (c.dials) {
    EXPECT_THAT(RecordWithMessage(r.err, "connecting to vantrel server."), Not(""));
  } else {
    EXPECT_THAT(r.err, Not(HasSubstr("connecting to vantrel server.")));
  }
  EXPECT_THAT(r.err, Not(HasSubstr("connected to vantrel server.")));
  if (c.proxy_notice.empty()) {
    // This common beginning covers both the "enabled" and the "disabled" notice, so neither of
    // them may have been logged.
    EXPECT_THAT(r.err, Not(HasSubstr("http(s) proxy is")));
  } else {
    EXPECT_THAT(RecordWithMessage(r.err, c.proxy_notice), Not(""));
  }
}

// The notices show the order of the checks: remote address and tunnel count are judged before the
// HTTP switch is logged, header and bypass entries after it. The tunnel counts 0 and 17 lie just
// outside the range 1 to 16. Where a good entry comes before a bad one, as "a=b" before "x-y=" or
// "a.lan" before "*.corp", the error must name the bad one alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFlagErrors,
    ::testing::Values(
        FlagErrorCase{"NoRemote", {}, "empty remote address", ""},
        FlagErrorCase{"EmptyRemote", {"--remote", ""}, "empty remote address", ""},
        // A tunnel count out of range is refused before anything is dialled.
        FlagErrorCase{"NoTunnels", {"--remote", std::string(kUnusedRemote), "-tunnels", "0"},
                      "invalid -tunnels 0: the number of tunnels must be from 1 to 16", ""},
        FlagErrorCase{"TooManyTunnels",
                      {"--remote", std::string(kUnusedRemote), "-tunnels=17"},
                      "invalid -tunnels 17: the number of tunnels must be from 1 to 16", ""},
        // A server address that is no URL says what is wrong and what was expected.
        FlagErrorCase{"RemoteWithoutScheme", {"--remote", "foo"},
                      "failed to parse url \"foo\": missing scheme, expected ws:// or wss://", ""},
        FlagErrorCase{"RemoteHostPortOnly", {"--remote", "127.0.0.1:1088"},
                      "failed to parse url \"127.0.0.1:1088\": missing scheme, expected ws:// or "
                      "wss://",
                      ""},
        FlagErrorCase{"RemoteUnclosedBracket", {"--remote", "ws://[::1"},
                      "failed to parse url \"ws://[::1\": missing \"]\" after the IPv6 address, "
                      "expected ws://[address]:port/path",
                      ""},
        // Other schemes parse, and the dial refuses them as it always did.
        FlagErrorCase{"RemoteFtp", {"--addr", "127.0.0.1:0", "--remote", "ftp://127.0.0.1:9/"},
                      "establishing connection error: unexpected url scheme: \"ftp\"",
                      "http(s) proxy is disabled.", true},
        FlagErrorCase{"HeaderWithoutEquals",
                      {"--remote", std::string(kUnusedRemote), "--ws-header", "x"},
                      "bad http header in websocket request: x",
                      "http(s) proxy is disabled."},
        FlagErrorCase{"HeaderEndingInEquals",
                      {"--remote", std::string(kUnusedRemote), "--ws-header", "a=b", "--ws-header",
                       "x-y="},
                      "bad http header in websocket request: x-y=",
                      "http(s) proxy is disabled."},
        FlagErrorCase{"BadHeaderWithHttpOn",
                      {"--http", "--remote", std::string(kUnusedRemote), "--ws-header", "x"},
                      "bad http header in websocket request: x",
                      "http(s) proxy is enabled."},
        // A bad direct route is named before anything is dialled.
        FlagErrorCase{"BadBypassEntry",
                      {"--remote", std::string(kUnusedRemote), "--bypass", "a.lan, *.corp"},
                      "bad bypass entry \"*.corp\": write a domain suffix as \".corp\"",
                      "http(s) proxy is disabled."},
        // An empty header name passes the flag check; the handshake refuses it.
        FlagErrorCase{"HeaderWithEmptyName",
                      {"--addr", "127.0.0.1:0", "--remote", std::string(kUnusedRemote),
                       "--ws-header", "=v"},
                      "establishing connection error: invalid header field name \"\"",
                      "http(s) proxy is disabled.",
                      true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Covers what the flags turn into on the wire. A header flag is split at its first "=", so
// "x-custom-header=a=b" has the value "a=b". The "key=old" header competes with the -key flag, and
// the flag must win.
TEST(ClientHandshake, CarriesTheHeaderFlagsTheKeyAndTheDeflateOffer) {
  LoopbackProcess server({"--key", "new"});
  auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url("ws", "/tunnel"),
                             "--ws-header", "x-custom-header=a=b", "--ws-header", "X-Two=first",
                             "--ws-header", "x-two=second", "--ws-header", "key=old", "--key",
                             "new"});
  // The server refuses any handshake whose "Key" is not exactly "new".
  ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();

  const auto handshake = server.WaitForEvent("handshake", kLimit);
  // Must be an ASSERT: the event is dereferenced right below, and it is empty when the wait ran
  // out.
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->at("target").as_string(), "/tunnel");
  const auto headers = HandshakeHeaders(*handshake);
  EXPECT_THAT(ValuesOf(headers, "X-Custom-Header"), ::testing::ElementsAre("a=b"));
  // "X-Two" and "x-two" were given as separate flags. Both values arrive under one spelling, in
  // the order of the flags, so a repeated name adds a value and does not replace the earlier one.
  EXPECT_THAT(ValuesOf(headers, "X-Two"), ::testing::ElementsAre("first", "second"));
  // Exactly one value: the -key flag replaced the "key=old" header, even though that was given
  // first and in lower case.
  EXPECT_THAT(ValuesOf(headers, "Key"), ::testing::ElementsAre("new"));
  // ValuesOf respects case, so this shows that the lower-case spelling of the flag was not sent as
  // well.
  EXPECT_THAT(ValuesOf(headers, "x-two"), ::testing::IsEmpty());

  // permessage-deflate offered without context takeover on either side.
  const auto extensions = ValuesOf(headers, "Sec-WebSocket-Extensions");
  // The size is asserted because element 0 is read next. One header must carry the whole offer.
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_THAT(extensions[0], ::testing::StartsWith("permessage-deflate"));
  EXPECT_THAT(extensions[0], HasSubstr("client_no_context_takeover"));
  EXPECT_THAT(extensions[0], HasSubstr("server_no_context_takeover"));
  EXPECT_THAT(ValuesOf(headers, "Sec-WebSocket-Protocol"), ::testing::IsEmpty());

  // The first message is the client's version record, as a text message. The
  // server sends its own record before it reads this one, so the client may be
  // up before the server has logged it.
  ASSERT_TRUE(server.WaitForEvent("message", kLimit));
  const auto messages = Messages(server);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].at("data").as_string(), kClientVersionRecord);
  EXPECT_TRUE(messages[0].at("text").as_bool());
}

// Two servers are needed: one without a key, where a client sending no "Key" header gets in, and
// one with a key, where a client with another key has to fail with status 1 before it reports a
// connection.
TEST(ClientHandshake, WithoutKeyFlagSendsNoKeyAndAWrongKeyIsRefused) {
  LoopbackProcess open_server;
  auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", open_server.Url()});
  ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();
  const auto handshake = open_server.WaitForEvent("handshake", kLimit);
  ASSERT_TRUE(handshake);
  EXPECT_THAT(ValuesOf(HandshakeHeaders(*handshake), "Key"), ::testing::IsEmpty());

  LoopbackProcess locked({"--key", "right"});
  const RunResult r = RunToEnd({VantrelProgram(), "client", "--addr", "127.0.0.1:0", "--remote",
                                locked.Url(), "--key", "wrong"},
                               kLimit);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Lines(r.err).back(), ::testing::StartsWith("establishing connection error: "));
  EXPECT_THAT(r.err, Not(HasSubstr("connected to vantrel server.")));
}

// A TCP server on loopback that answers every connection with `reply` (at once, or after the
// first bytes of the request) and closes it: sshd's banner, a web server's 404.
class CannedServer {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
  // writes the chosen port back into the same struct. The three calls must run in this order, and
  // the || chain stops at the first that fails.
  CannedServer(std::string reply, bool speaks_first)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens and the port is known, so the thread sees
    // finished members. The reply moves into the lambda, which owns it for as long as the thread
    // runs. Connections are served one after another.
    thread_ = std::thread([this, reply = std::move(reply), speaks_first] {
      while (true) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;  // shut down
        char request[4096];
        // A server that does not speak first waits for the request, as a web server would. One
        // read is enough: the content is ignored, and what the call returns does not matter.
        if (!speaks_first) (void)::recv(conn, request, sizeof request, 0);
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Reads after sending, so the connection is not closed with the client's request still
        // unread. TCP answers such a close with a reset, and the client could then lose the reply
        // it is meant to judge.
        if (speaks_first) (void)::recv(conn, request, sizeof request, 0);
        ::close(conn);
      }
    });
  }
  // On Linux, shutting down a listening socket wakes a blocked accept4 with an error, which is the
  // thread's way out of its loop.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close: the thread uses the descriptor until it returns, and a
    // closed number could be given to another file in the meantime.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  // In host byte order. Written before the thread starts and not changed afterwards, so it is read
  // without a lock.
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Each wrong server, and each refused key, says what came back and what to do about it.
TEST(ClientMessages, WrongServerOrKeySaysWhatCameBackAndWhatToDo) {
  LoopbackProcess plain;
  LoopbackProcess locked({"--key", "right"});
  TempDir dir;
  const auto cert = testing::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const auto cert_file = (dir.Path() / "cert.pem").string();
  const auto cert_key = (dir.Path() / "cert.key").string();
  // The stream is a temporary that is flushed and closed at the end of the statement, so the file
  // is complete before the server below is started with it.
  std::ofstream(cert_file) << cert.cert_pem;
  std::ofstream(cert_key) << cert.key_pem;
  LoopbackProcess tls({"--tls-cert", cert_file, "--tls-key", cert_key});
  CannedServer sshd("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", true);
  CannedServer web("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false);
  std::uint16_t closed = 0;
  {
    // Takes a port from the system and gives it back at the end of the block, which leaves a
    // number with no listener behind it. The number is copied out because the server ends here.
    CannedServer gone("", false);
    closed = gone.Port();
  }
  const auto key_file = (dir.Path() / "key").string();
  std::ofstream(key_file) << "wrong\n";
  const auto config = (dir.Path() / "client.json").string();
  std::ofstream(config) << R"({"key": "wrong"})";
  // Sets owner-only access explicitly, since both files hold a key and the mode they were created
  // with depends on the umask.
  for (const auto& path : {key_file, config}) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  // Builds the address for the canned servers, which know only their port.
  const auto at = [](std::uint16_t port, std::string_view scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ws";
  };
  const std::string check =
      "; check the server address (host, port and path) and its scheme (ws:// or wss://)";
  const std::string refused =
      "establishing connection error: websocket handshake failed: the server refused the "
      "connection key (HTTP 401 Unauthorized)";

  // The last line is checked from both ends. What lies between is left open, such as the detail in
  // brackets after "not HTTP at all (", so these cases do not depend on its wording.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string begins;  // the last line of standard error begins so
    std::string ends;    // and ends so
  };
  // The first five cases get the same refusal and differ in where the key came from, which the
  // ending must name. The others reach a server of the wrong kind, or none, and the ending must
  // tell the user what to change.
  const std::vector<Case> cases = {
      {"no key", {"--remote", locked.Url()}, {}, refused,
       "; no key was given (-key-file FILE, the VANTREL_KEY environment variable or \"key\" in "
       "the config file gives one)"},
      {"key flag", {"--remote", locked.Url(), "--key", "wrong"}, {}, refused,
       "; the key came from -key"},
      {"key file", {"--remote", locked.Url(), "--key-file", key_file}, {}, refused,
       "; the key came from -key-file " + key_file},
      {"environment", {"--remote", locked.Url()}, {"VANTREL_KEY=wrong"}, refused,
       "; the key came from the VANTREL_KEY environment variable"},
      {"config", {"--remote", locked.Url(), "--config", config}, {}, refused,
       "; the key came from \"key\" in " + config},
      {"ws:// to a TLS server", {"--remote", tls.Url("ws", "/ws")}, {},
       "establishing connection error: websocket handshake failed: the server closed the "
       "connection without an HTTP answer",
       check},
      {"ws:// to sshd", {"--remote", at(sshd.Port())}, {},
       "establishing connection error: websocket handshake failed: the server's answer is not "
       "HTTP at all (",
       check},
      {"ws:// to a web server", {"--remote", at(web.Port())}, {},
       "establishing connection error: websocket handshake failed: the server answered HTTP 404 "
       "Not Found, not a WebSocket upgrade",
       check},
      {"wss:// to a plain server", {"--remote", plain.Url("wss", "/ws")}, {},
       "establishing connection error: tls handshake with 127.0.0.1: the other side does not "
       "speak TLS (",
       "); for a server without TLS use ws://"},
      {"https:// to a plain server", {"--remote", plain.Url("https", "/ws")}, {},
       "establishing connection error: tls handshake with 127.0.0.1: the other side does not "
       "speak TLS (",
       "); for a server without TLS use http://"},
      {"nothing listening", {"--remote", at(closed)}, {},
       "establishing connection error: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connection refused",
       " (is the server up? with -reconnect the client keeps trying until it is)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags{"--addr", "127.0.0.1:0"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto client = StartClient(flags, c.env);
    const auto status = client->WaitExit(kLimit);
    // Must be an ASSERT, since the status is dereferenced next. It leaves the whole test, so later
    // cases do not run after a client that hangs.
    ASSERT_TRUE(status) << "still running: " << client->Err();
    EXPECT_EQ(*status, 1);
    const auto lines = Lines(client->Err());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.begins));
    EXPECT_THAT(lines.back(), ::testing::EndsWith(c.ends));
    // This word is the key that the cases hand over, so its absence shows that the key's value is
    // not printed. For the same reason no expected message may contain the word.
    EXPECT_THAT(client->Err(), Not(HasSubstr("wrong")));
  }
}

// The key given any way but -key reaches the handshake and is in neither the
// command line other users can read nor any log line.
TEST(ClientKey, KeyFileEnvironmentAndConfigReachTheHandshakeOutOfSight) {
  // Unusual enough not to turn up by chance in a command line or a log, which the searches below
  // depend on.
  constexpr std::string_view kSecret = "s3cret-Key-77";
  LoopbackProcess server({"--key", std::string(kSecret)});
  TempDir dir;
  const auto key_file = (dir.Path() / "key").string();
  // The newline is not part of the key: the server compares the exact text, so the client has to
  // drop it.
  std::ofstream(key_file) << kSecret << "\n";
  const auto config = (dir.Path() / "client.json").string();
  // The values are pasted into the JSON without escaping, so neither the address nor the key may
  // contain a quote or a backslash.
  std::ofstream(config) << R"({"addr": "127.0.0.1:0", "remote": ")" << server.Url()
                        << R"(", "key": ")" << kSecret << "\"}";
  for (const auto& path : {key_file, config}) std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
  };
  // One case for each source of the key. The last passes nothing but the config file, so the
  // listening address and the remote come from there as well.
  const std::vector<Case> cases = {
      {{"--addr", "127.0.0.1:0", "--remote", server.Url(), "--key-file", key_file}, {}},
      {{"--addr", "127.0.0.1:0", "--remote", server.Url()},
       {"VANTREL_KEY=" + std::string(kSecret)}},
      {{"--config", config}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    auto client = StartClient(c.flags, c.env);
    ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();
    // Read while the client is running, because /proc shows an empty command line once a process
    // has ended. The arguments are separated by NUL bytes, so the file is read as raw bytes and
    // not by words or lines.
    std::ifstream cmdline_file("/proc/" + std::to_string(client->Pid()) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)),
                              std::istreambuf_iterator<char>());
    // Guards the next check: an empty or unreadable file would also lack the key and let it pass
    // for the wrong reason.
    EXPECT_THAT(cmdline, HasSubstr("client"));
    EXPECT_THAT(cmdline, Not(HasSubstr(kSecret)));
    client->Signal(SIGINT);
    // The collected output is complete only after the exit, so the checks below also cover what
    // the client writes while shutting down.
    ASSERT_TRUE(client->WaitExit(kLimit));
    EXPECT_THAT(client->Err(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(client->Err(), Not(HasSubstr("level=warning")));
  }
  // Each client was let in: the server refuses any other key.
  std::size_t handshakes = 0;
  for (const auto& event : server.Events()) {
    if (event.at("event").as_string() != "handshake") continue;
    ++handshakes;
    EXPECT_THAT(ValuesOf(HandshakeHeaders(event), "Key"), ::testing::ElementsAre(kSecret));
  }
  // One handshake per client, so three in all: none was skipped, and none of the clients connected
  // twice.
  EXPECT_EQ(handshakes, cases.size());
}

struct RefusedVersion {
  const char* name;
  std::string answer;
};

class ClientRefusesVersion : public ::testing::TestWithParam<RefusedVersion> {};

TEST_P(ClientRefusesVersion, ClosesTheWebSocketAndFails) {
  // The server sends this text in place of its own version record; everything else about it is
  // normal, so a refusal can only come from the record.
  LoopbackProcess server({"--version-answer", GetParam().answer});
  const RunResult r =
      RunToEnd({VantrelProgram(), "client", "--addr", "127.0.0.1:0", "--remote", server.Url()}, kLimit);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).back(), "incompatible protocol version of client and server");
  // The record is judged before the client announces its listeners, so no program can start using
  // a proxy that is about to end.
  EXPECT_THAT(r.err, Not(HasSubstr(kListeningText)));
  // The server's version is logged before the verdict, so the user can see what was refused.
  EXPECT_THAT(RecordWithMessage(r.err, "server version"), Not(""));
  // The client closed the WebSocket with a normal close frame before it ended.
  const auto closed = server.WaitForEvent("closed", kLimit);
  ASSERT_TRUE(closed);
  // Code 1000 is a normal closure in the WebSocket protocol. A client that simply exited would
  // drop the connection without sending any code.
  EXPECT_EQ(closed->at("code").as_int64(), 1000);
}

// Each case changes one number of a record that would be accepted. Compatible version 5 is above
// the client's own version code 4, and version code 3 is below what the client takes.
// ClientOtherVersion shows the accepted side of the limit, with 4 for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRefusesVersion,
    ::testing::Values(
        RefusedVersion{"CompatibleVersion5",
                       R"({"version":"0.5.0-rc.3","comp_version":5,"version_code":4,"status_page":false})"},
        RefusedVersion{"VersionCode3",
                       R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":3,"status_page":false})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct OtherVersion {
  const char* name;
  std::string json;    // the version text as a JSON string
  std::string logged;  // how the log writes it
};

class ClientOtherVersion : public ::testing::TestWithParam<OtherVersion> {};

// A different version text only warns; the log quotes a value that needs it.
TEST_P(ClientOtherVersion, OnlyWarns) {
  const auto& c = GetParam();
  // The compatible version 4 equals the client's version code, the highest value that still
  // passes: 5 is refused above. The version text is the only thing left that may cause a warning.
  LoopbackProcess server({"--version-answer", "{\"version\":" + c.json +
                                                  ",\"comp_version\":4,\"version_code\":4,"
                                                  "\"status_page\":false}"});
  auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url()});
  ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();
  const std::string err = client->Err();
  EXPECT_EQ(WithoutTime(RecordWithMessage(err, "server version")),
            "level=info msg=\"server version\" compatible version code=4 version code=4 "
            "version number=" + c.logged);
  EXPECT_EQ(WithoutTime(RecordWithMessage(err, "different version of client and server vantrel")),
            "level=warning msg=\"different version of client and server vantrel\" "
            "client vantrel version=0.5.0-rc.3 server vantrel version=" + c.logged);
  // The answer says "status_page":false, so no endpoint may be announced.
  EXPECT_THAT(err, Not(HasSubstr("server status is available")));
}

// A plain text is logged bare. One with spaces, quotes or a backslash is quoted and escaped, here
// the same way as in JSON, which is why both columns look alike. An empty text is written as a
// pair of quotes, so that the field does not look cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientOtherVersion,
    ::testing::Values(OtherVersion{"Plain", R"("0.5.0")", "0.5.0"},
                      OtherVersion{"NeedsQuotes", R"("0.5 \"beta\"\\x")", R"("0.5 \"beta\"\\x")"},
                      OtherVersion{"Empty", R"("")", R"("")"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Differs from the client's own record only in "status_page", so the versions agree and the
// endpoint record is the one thing that changes.
constexpr std::string_view kStatusAnswer =
    R"({"version":"0.5.0-rc.3","comp_version":0,"version_code":4,"status_page":true})";
constexpr std::string_view kStatusLog =
    "server status is available, you can visit the endpoint to get status.";

TEST(ClientVersion, StatusPageLogsTheHttpEndpoint) {
  LoopbackProcess server({"--version-answer", std::string(kStatusAnswer)});
  auto client = StartClient({"--addr", "127.0.0.1:0", "--remote", server.Url("ws", "/ws")});
  ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();
  // The endpoint is derived from the remote address: the scheme becomes http, host and port stay,
  // and "/status" is added to the path, so "/ws" gives "/ws/status".
  EXPECT_EQ(WithoutTime(RecordWithMessage(client->Err(), kStatusLog)),
            "level=info msg=\"" + std::string(kStatusLog) + "\" endpoint=\"" +
                server.Url("http", "/ws/status") + "\"");
  EXPECT_THAT(client->Err(), Not(HasSubstr("Warning: you have skipped")));
}

TEST(ClientVersion, StatusPageOfATlsServerIsStillHttp) {
  TempDir dir;
  const auto cert = testing::MakeSelfSignedCert({"localhost"}, {"127.0.0.1"});
  const auto cert_file = dir.Path() / "cert.pem";
  const auto key_file = dir.Path() / "key.pem";
  std::ofstream(cert_file) << cert.cert_pem;
  std::ofstream(key_file) << cert.key_pem;
  LoopbackProcess server({"--version-answer", std::string(kStatusAnswer), "--tls-cert",
                          cert_file.string(), "--tls-key", key_file.string()});

  // The certificate is trusted by nobody: only --skip-tls-verify gets through.
  auto client = StartClient(
      {"--addr", "127.0.0.1:0", "--remote", server.Url("wss", "/ws"), "--skip-tls-verify"});
  ASSERT_FALSE(WaitListening(*client, kLimit).empty()) << client->Err();
  const std::string err = client->Err();
  // The tunnel itself runs over wss here, yet the expected endpoint has the scheme http, just as
  // for a server without TLS.
  EXPECT_EQ(WithoutTime(RecordWithMessage(err, kStatusLog)),
            "level=info msg=\"" + std::string(kStatusLog) + "\" endpoint=\"" +
                server.Url("http", "/ws/status") + "\"");
  EXPECT_THAT(RecordWithMessage(err, "Warning: you have skipped verification of the server's "
                                     "certificate chain and host name. Then client will accepts any "
                                     "certificate presented by the server and any host name in that "
                                     "certificate. In this mode, TLS is susceptible to "
                                     "man-in-the-middle attacks."),
              ::testing::HasSubstr("level=warning"));

  // The counterpart: the same server and address without the flag must fail, which proves that the
  // first client got in through the flag and not because the certificate was accepted.
  const RunResult verified =
      RunToEnd({VantrelProgram(), "client", "--addr", "127.0.0.1:0", "--remote", server.Url("wss", "/ws")},
               kLimit);
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(Lines(verified.err).back(), ::testing::StartsWith("establishing connection error: "));
}

TEST(ClientLog, RecordsUseTheKeyValueFormatWithSortedQuotedFields) {
  LoopbackProcess server;
  // A fixed offset without a time zone database: UTC+05:30.
  auto client = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                             "--remote", server.Url("ws", "/ws")},
                            {"TZ=IST-5:30"});
  // One port for SOCKS5 and one for HTTP. Waiting for both makes sure that both listening records
  // can be expected below.
  ASSERT_EQ(WaitListening(*client, kLimit).size(), 2u) << client->Err();
  client->Signal(SIGINT);
  // An interrupt is a regular end with status 0. If the wait runs out, the result is empty, which
  // does not equal 0 either. The output is read only after this, when it is complete.
  ASSERT_EQ(client->WaitExit(kLimit), 0);
  const std::string err = client->Err();

  // Every line of standard error has to be a record, so a stray line printed past the logger fails
  // here.
  for (const auto& line : Lines(err)) {
    EXPECT_TRUE(std::regex_match(line, kRecordLine)) << line;
  }
  const std::string url = server.Url("ws", "/ws");
  // The address is quoted because of its characters, the version number is not. Compatible version
  // code 0 comes from the server's own record, as no other answer was set.
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {"http(s) proxy is enabled.", "level=info msg=\"http(s) proxy is enabled.\""},
      {"connecting to vantrel server.",
       "level=info msg=\"connecting to vantrel server.\" remote=\"" + url + "\""},
      {"connected to vantrel server.",
       "level=info msg=\"connected to vantrel server.\" remote=\"" + url + "\""},
      {"server version",
       "level=info msg=\"server version\" compatible version code=0 version code=4 "
       "version number=0.5.0-rc.3"},
      {"press CTRL+C to force exit", "level=info msg=\"press CTRL+C to force exit\""},
  };
  // Each message is looked up by itself, so the order of the records is not checked.
  for (const auto& [msg, line] : expected) {
    EXPECT_EQ(WithoutTime(RecordWithMessage(err, msg)), line);
  }
  // Two listening records: the HTTP address, then the SOCKS5 one with both fields sorted.
  std::vector<std::string> listening;
  // RecordWithMessage would return only the first match, and this message is logged twice. The
  // addresses appear as the flags gave them, with port 0, not with the ports the system chose.
  for (const auto& line : Lines(err)) {
    if (line.find(kListeningText) != std::string::npos) listening.push_back(WithoutTime(line));
  }
  EXPECT_THAT(listening,
              ::testing::UnorderedElementsAre(
                  "level=info msg=\"" + std::string(kListeningText) +
                      "\" http listen address=\"127.0.0.1:0\"",
                  "level=info msg=\"" + std::string(kListeningText) +
                      "\" https listen address=\"127.0.0.1:0\" socks5 listen address=\"127.0.0.1:0\""));

  // The time is the local time with its offset, and it is now.
  const std::string first = Lines(err).front();
  // The match keeps iterators into the searched string, so that string has to be a named variable
  // that lives as long as the match is used.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m,
                                std::regex(R"re(^time="(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\+05:30")re")))
      << first;
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. The pattern has
  // already made sure that each group is all digits, so the conversions cannot fail.
  std::tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  // timegm reads the parts as UTC although they are local time, so the result is too large by the
  // offset of 19800 seconds. Taking that off gives the true time: 12:00:00+05:30 is 06:30:00 UTC.
  const auto logged = static_cast<long long>(timegm(&parts)) - (5 * 3600 + 30 * 60);
  const auto now = static_cast<long long>(std::time(nullptr));
  // A minute either way leaves room for a slow run, yet is far below the half hour or more by
  // which a wrongly applied offset would miss.
  EXPECT_LE(std::llabs(now - logged), 60) << first;
}

}  // namespace
}  // namespace vantrel::e2e
