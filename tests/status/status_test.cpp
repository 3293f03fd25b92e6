// The status numbers and their three renderings, without sockets: the monitor
// fed by hand-made streams, the JSON document, the Prometheus exposition (read
// back by a small parser of the text format, and by promtool when it is
// installed) and the PAC file's routing (run by node); and which Host fields
// the status server answers.
#include "status/monitor.hpp"

#include <gtest/gtest.h>

#include "status/formats.hpp"
#include "status/snapshot.hpp"
#include "status/status_handler.hpp"
#include "tunnel/messages.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::status {
namespace {

using tunnel::StreamEnd;

ConnId Id(std::uint8_t n) {
  ConnId::Bytes b{};
  b[19] = n;
  return ConnId(b);
}

class MonitorTest : public ::testing::Test {
 protected:
  // A stream established through tunnel `tunnel` with `up`/`down` bytes carried so far.
  std::shared_ptr<tunnel::Stream> Open(std::uint8_t n, std::int64_t proxy_type, int tunnel = 0,
                                       std::uint64_t up = 0, std::uint64_t down = 0) {
    auto s = std::make_shared<tunnel::Stream>(Id(n), "host-" + std::to_string(n) + ":443",
                                              io_.get_executor(), false);
    s->bytes()->up = up;
    s->bytes()->down = down;
    Observer(tunnel).Established(*s, proxy_type);
    streams_.push_back(s);
    return s;
  }
  tunnel::StreamObserver& Observer(int tunnel) {
    auto& o = observers_[tunnel];
    if (!o) o = monitor_->ObserverFor(tunnel);
    return *o;
  }

  boost::asio::io_context io_;
  std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>();
  std::map<int, std::shared_ptr<tunnel::StreamObserver>> observers_;
  std::vector<std::shared_ptr<tunnel::Stream>> streams_;
};

TEST_F(MonitorTest, CountsBytesOfLiveAndEndedConnectionsPerTunnel) {
  monitor_->TunnelUp(0, "ws://server/", false);
  auto a = Open(1, tunnel::kProxyTypeSocks5, 0, 100, 1000);
  auto b = Open(2, tunnel::kProxyTypeHttp, 1, 5, 50);
  auto c = Open(3, tunnel::kProxyTypeHttps, 0, 7, 70);
  a->bytes()->down += 24;  // the loop adds while the connection runs
  a->End(StreamEnd::app_closed);
  Observer(0).Settled(*a);
  Observer(0).Settled(*a);  // a second report changes nothing

  const Snapshot snap = monitor_->Take();
  EXPECT_EQ(snap.bytes_up, 112u);
  EXPECT_EQ(snap.bytes_down, 1144u);
  EXPECT_EQ(snap.connections_total, 3u);
  ASSERT_EQ(snap.tunnels.size(), 2u);
  EXPECT_EQ(snap.tunnels[0].bytes_down, 1094u);  // the ended one and the live one
  EXPECT_EQ(snap.tunnels[1].bytes_down, 50u);
  EXPECT_TRUE(snap.tunnels[0].up);
  EXPECT_TRUE(snap.tunnels[0].connected_since_ms.has_value());
  EXPECT_FALSE(snap.tunnels[1].up);
  ASSERT_EQ(snap.connections.size(), 2u);  // oldest first
  EXPECT_EQ(snap.connections[0].target, "host-2:443");
  EXPECT_EQ(snap.connections[0].front_end, FrontEnd::http);
  EXPECT_EQ(snap.connections[0].tunnel, 1);
  EXPECT_EQ(snap.connections[1].front_end, FrontEnd::connect);
  EXPECT_EQ(snap.connections[1].bytes_up, 7u);
  EXPECT_EQ(snap.open_by_front_end, (std::array<std::uint64_t, 3>{0, 1, 1}));
}

TEST_F(MonitorTest, CountsFailuresByReason) {
  const struct {
    StreamEnd end;
    bool target_failed;
    FailureCounts expected;
  } cases[] = {
      {StreamEnd::app_closed, false, {}},
      {StreamEnd::server_finished, false, {}},
      {StreamEnd::stopped, false, {}},
      {StreamEnd::stalled, false, {1, 0, 0}},
      {StreamEnd::server_finished, true, {0, 1, 0}},
      {StreamEnd::tunnel_lost, false, {0, 0, 1}},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    monitor_ = std::make_shared<Monitor>();
    observers_.clear();
    auto s = Open(++n, tunnel::kProxyTypeSocks5);
    if (c.target_failed) s->MarkTargetFailed();
    s->End(c.end);
    Observer(0).Settled(*s);
    const FailureCounts got = monitor_->Take().failed;
    EXPECT_EQ(got.stalled, c.expected.stalled);
    EXPECT_EQ(got.target_unreachable, c.expected.target_unreachable);
    EXPECT_EQ(got.tunnel_lost, c.expected.tunnel_lost);
  }
}

TEST_F(MonitorTest, HistoryHoldsPerSecondRatesForFiveMinutes) {
  auto s = Open(1, tunnel::kProxyTypeSocks5, 0, 10, 20);
  monitor_->Sample();  // the first sample is the baseline
  s->bytes()->up += 300;
  s->bytes()->down += 4000;
  monitor_->Sample();
  s->End(StreamEnd::app_closed);
  Observer(0).Settled(*s);  // bytes of an ended connection are not counted twice
  monitor_->Sample();
  Snapshot snap = monitor_->Take();
  EXPECT_EQ(snap.rate_up, (std::vector<std::uint64_t>{0, 300, 0}));
  EXPECT_EQ(snap.rate_down, (std::vector<std::uint64_t>{0, 4000, 0}));
  EXPECT_EQ(snap.open_history, (std::vector<std::uint64_t>{1, 1, 0}));

  for (std::size_t i = 0; i < kHistoryPoints + 10; ++i) monitor_->Sample();
  snap = monitor_->Take();
  EXPECT_EQ(snap.rate_up.size(), kHistoryPoints);
  EXPECT_EQ(snap.open_history.size(), kHistoryPoints);
}

// The rate "now" is the mean of the last few seconds: bursts a second apart do not read 0.
TEST_F(MonitorTest, RateNowIsTheMeanOfTheLatestPoints) {
  auto s = Open(1, tunnel::kProxyTypeSocks5);
  EXPECT_EQ(monitor_->Take().rate_down_now, 0u);  // no sample yet
  monitor_->Sample();  // the baseline: a point of 0
  const struct {
    std::uint64_t down;      // bytes in the second before the sample
    std::uint64_t mean_now;  // over the last kRatePoints points (fewer at the start)
  } seconds[] = {{1000, 500}, {0, 333}, {2000, 750}, {0, 600}, {0, 600}, {0, 400}, {0, 400}};
  for (const auto& second : seconds) {
    s->bytes()->down += second.down;
    s->bytes()->up += second.down / 10;
    monitor_->Sample();
    const Snapshot snap = monitor_->Take();
    EXPECT_EQ(snap.rate_down_now, second.mean_now) << snap.rate_down.size() << " points";
    EXPECT_EQ(snap.rate_up_now, second.mean_now / 10) << snap.rate_up.size() << " points";
    EXPECT_EQ(snap.rate_down.back(), second.down);  // the chart keeps every second
  }
}

// A direct route is listed with its front end and its own bytes, outside the tunnels' numbers.
TEST_F(MonitorTest, DirectRoutesAreListedApartFromTheTunnels) {
  auto tunnelled = Open(1, tunnel::kProxyTypeSocks5, 0, 10, 20);
  monitor_->Sample();
  const int key = 0;
  auto bytes = std::make_shared<tunnel::StreamBytes>();
  monitor_->DirectOpened(&key, "printer.lan:631", FrontEnd::http, bytes);
  bytes->up += 7;
  bytes->down += 900;
  monitor_->Sample();
  Snapshot snap = monitor_->Take();
  ASSERT_EQ(snap.connections.size(), 2u);
  const ConnView& direct = snap.connections[1];
  EXPECT_EQ(direct.target, "printer.lan:631");
  EXPECT_EQ(direct.front_end, FrontEnd::http);
  EXPECT_TRUE(direct.direct);
  EXPECT_EQ(direct.tunnel, -1);
  EXPECT_EQ(direct.bytes_up, 7u);
  EXPECT_EQ(direct.bytes_down, 900u);
  EXPECT_FALSE(snap.connections[0].direct);
  EXPECT_EQ(snap.direct_open, 1u);
  EXPECT_EQ(snap.direct_total, 1u);
  // Not the tunnels': totals, history, rates, open counts and tunnel views leave it out.
  EXPECT_EQ(snap.bytes_down, 20u);
  EXPECT_EQ(snap.rate_down.back(), 0u);
  EXPECT_EQ(snap.open_history.back(), 1u);
  EXPECT_EQ(snap.open_by_front_end, (std::array<std::uint64_t, 3>{1, 0, 0}));
  EXPECT_EQ(snap.tunnels[0].bytes_down, 20u);
  EXPECT_EQ(snap.connections_total, 1u);

  monitor_->DirectClosed(&key);
  monitor_->DirectClosed(&key);  // a second report changes nothing
  snap = monitor_->Take();
  EXPECT_EQ(snap.connections.size(), 1u);
  EXPECT_EQ(snap.direct_open, 0u);
  EXPECT_EQ(snap.direct_total, 1u);
}

TEST_F(MonitorTest, TunnelStateFollowsUpDownAndPings) {
  monitor_->TunnelUp(0, "ws://server/", false);
  monitor_->SetPingRoundTrip(0, std::chrono::microseconds(2500));
  monitor_->TunnelDown(0);
  monitor_->SetPingRoundTrip(0, std::nullopt);  // no new answer: the last round trip stays
  Snapshot snap = monitor_->Take();
  EXPECT_FALSE(snap.tunnels[0].up);
  EXPECT_FALSE(snap.tunnels[0].connected_since_ms.has_value());
  EXPECT_EQ(snap.tunnels[0].ping_ms, 2.5);
  monitor_->TunnelUp(0, "ws://server/", true);
  snap = monitor_->Take();
  EXPECT_TRUE(snap.tunnels[0].up);
  EXPECT_EQ(snap.tunnels[0].reconnects, 1u);
}

// A lost tunnel's redials and their failures show until it is up again, and every change of
// state calls the hook (which may read the monitor: the lock is not held).
TEST_F(MonitorTest, RedialsAndFailuresShowUntilTheTunnelIsBack) {
  int changes = 0;
  monitor_->SetOnChange([&] {
    ++changes;
    (void)monitor_->Take();
  });
  monitor_->TunnelUp(0, "ws://server/", false);
  monitor_->TunnelDown(0);
  monitor_->TunnelFailed(0, "error websocket read: End of file");
  const auto next = Monitor::SystemClock::time_point(std::chrono::milliseconds(1798000004000));
  monitor_->Redialling(0, 2, next);
  Snapshot snap = monitor_->Take();
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(snap.tunnels[0].retry_attempt, 2u);
  EXPECT_EQ(snap.tunnels[0].next_try_ms, 1798000004000);
  EXPECT_EQ(snap.tunnels[0].last_error, "error websocket read: End of file");
  const auto doc = boost::json::parse(StatusJson(snap)).as_object();
  EXPECT_EQ(doc.at("tunnels").at(0).at("next_try").as_int64(), 1798000004000);
  EXPECT_EQ(doc.at("tunnels").at(0).at("last_error").as_string(),
            "error websocket read: End of file");

  monitor_->TunnelUp(0, "ws://server/", true);
  snap = monitor_->Take();
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(snap.tunnels[0].retry_attempt, 0u);
  EXPECT_FALSE(snap.tunnels[0].next_try_ms.has_value());
  EXPECT_TRUE(snap.tunnels[0].last_error.empty());
}

// ---- the renderings ---------------------------------------------------------------------

Snapshot Sample() {
  Snapshot snap;
  snap.time_ms = 1798000000123;
  snap.rate_up = {0, 10};
  snap.rate_down = {0, 2000};
  snap.open_history = {1, 2};
  snap.bytes_up = 10;
  snap.bytes_down = 2000;
  snap.connections_total = 3;
  snap.failed = {1, 2, 3};
  snap.open_by_front_end = {2, 0, 0};
  snap.tunnels = {
      TunnelView{0, "wss://host/ws \"q\"", true, 1798000000000, 4, 1.25, 10, 2000, 5 << 20, 2,
                 1.5, 0, {}, ""}};
  snap.rate_up_now = 5;
  snap.rate_down_now = 1000;
  snap.direct_open = 1;
  snap.direct_total = 4;
  snap.connections = {ConnView{"example.org:443", FrontEnd::socks5, 0, 10, 2000, 1.5},
                      ConnView{"a.test:80", FrontEnd::socks5, 0, 0, 0, 0.25},
                      ConnView{"printer.lan:631", FrontEnd::http, -1, 7, 900, 0.5, true}};
  return snap;
}

TEST(StatusJson, DocumentHasTheDocumentedShape) {
  const auto doc = boost::json::parse(StatusJson(Sample())).as_object();
  EXPECT_EQ(doc.at("state").as_string(), "connected");
  EXPECT_EQ(doc.at("time").as_int64(), 1798000000123);
  EXPECT_EQ(boost::json::serialize(doc.at("history")),
            R"({"interval_seconds":1,"up":[0,10],"down":[0,2000],"connections":[1,2]})");
  EXPECT_EQ(boost::json::serialize(doc.at("rate")), R"({"seconds":5,"up":5,"down":1000})");
  EXPECT_EQ(boost::json::serialize(doc.at("totals")),
            R"({"bytes_up":10,"bytes_down":2000,"connections":3,)"
            R"("open":{"socks5":2,"connect":0,"http":0},"direct":{"open":1,"connections":4},)"
            R"("failed":{"stalled":1,"target_unreachable":2,"tunnel_lost":3}})");
  EXPECT_EQ(
      boost::json::serialize(doc.at("tunnels")),
      R"([{"index":0,"remote":"wss://host/ws \"q\"","up":true,"connected_since":1798000000000,)"
      R"("reconnects":4,"ping_ms":1.25E0,"bytes_up":10,"bytes_down":2000,)"
      R"("spilled_bytes":5242880,"spilling":2,"reader_wait_seconds":1.5E0,"retry_attempt":0,)"
      R"("next_try":null,"last_error":null}])");
  EXPECT_EQ(boost::json::serialize(doc.at("connections").at(0)),
            R"({"target":"example.org:443","front_end":"socks5","direct":false,"tunnel":0,)"
            R"("bytes_up":10,"bytes_down":2000,"age_seconds":1.5E0})");
  EXPECT_EQ(boost::json::serialize(doc.at("connections").at(2)),
            R"({"target":"printer.lan:631","front_end":"http","direct":true,"tunnel":null,)"
            R"("bytes_up":7,"bytes_down":900,"age_seconds":5E-1})");

  Snapshot empty;
  empty.tunnels = {TunnelView{}};
  const auto none = boost::json::parse(StatusJson(empty)).as_object();
  EXPECT_EQ(none.at("state").as_string(), "reconnecting");
  EXPECT_TRUE(none.at("tunnels").at(0).at("ping_ms").is_null());
  EXPECT_TRUE(none.at("tunnels").at(0).at("connected_since").is_null());
  EXPECT_TRUE(none.at("connections").as_array().empty());
}

// One sample line of the exposition: name, labels, value.
struct ExpoSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Reads the text format 0.0.4 strictly: every line is a HELP, a TYPE or a sample; each family
// gives HELP then TYPE once, before its samples; label values are quoted with escapes; values
// are numbers. Adds a failure for anything else.
std::vector<ExpoSample> ParseExposition(const std::string& text) {
  static const std::regex kHelp(R"re(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))re");
  static const std::regex kType(R"re(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped))re");
  static const std::regex kSample(
      R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*)\})? (\S+))re");
  static const std::regex kLabel(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  std::vector<ExpoSample> samples;
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
      EXPECT_FALSE(types.contains(m[1])) << "HELP after TYPE: " << line;
    } else if (std::regex_match(line, m, kType)) {
      EXPECT_TRUE(helped.contains(m[1])) << "TYPE without HELP: " << line;
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "second TYPE: " << line;
    } else if (std::regex_match(line, m, kSample)) {
      ExpoSample s{m[1], {}, 0};
      EXPECT_TRUE(types.contains(s.name)) << "sample before its TYPE: " << line;
      if (types[s.name] == "counter") {
        EXPECT_TRUE(s.name.ends_with("_total")) << line;
      }
      const std::string labels = m[3];
      for (std::sregex_iterator it(labels.begin(), labels.end(), kLabel), end; it != end; ++it) {
        EXPECT_TRUE(s.labels.emplace((*it)[1], (*it)[2]).second) << "label twice: " << line;
      }
      std::size_t used = 0;
      s.value = std::stod(m[4], &used);
      EXPECT_EQ(used, m[4].length()) << "not a number: " << line;
      samples.push_back(std::move(s));
    } else {
      ADD_FAILURE() << "not an exposition line: " << line;
    }
  }
  return samples;
}

double ValueOf(const std::vector<ExpoSample>& samples, std::string_view name,
               std::map<std::string, std::string> labels = {}) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s.labels.contains(k) && s.labels.at(k) == v;
    if (match) return s.value;
  }
  ADD_FAILURE() << "no sample " << name;
  return -1;
}

TEST(PrometheusText, EveryFamilyIsWellFormedAndCarriesTheNumbers) {
  const auto samples = ParseExposition(PrometheusText(Sample()));
  const struct {
    const char* name;
    std::map<std::string, std::string> labels;
    double value;
  } expected[] = {
      {"vantrel_open_connections", {{"front_end", "socks5"}}, 2},
      {"vantrel_open_connections", {{"front_end", "http"}}, 0},
      {"vantrel_bytes_total", {{"direction", "up"}}, 10},
      {"vantrel_bytes_total", {{"direction", "down"}}, 2000},
      {"vantrel_connections_total", {}, 3},
      {"vantrel_connections_failed_total", {{"reason", "stalled"}}, 1},
      {"vantrel_connections_failed_total", {{"reason", "target_unreachable"}}, 2},
      {"vantrel_connections_failed_total", {{"reason", "tunnel_lost"}}, 3},
      {"vantrel_tunnel_up", {{"tunnel", "0"}}, 1},
      {"vantrel_tunnel_reconnects_total", {{"tunnel", "0"}}, 4},
      {"vantrel_tunnel_ping_seconds", {{"tunnel", "0"}}, 0.00125},
      {"vantrel_tunnel_connected_since_seconds",
       {{"remote", R"(wss://host/ws \"q\")"}},
       1798000000},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_DOUBLE_EQ(ValueOf(samples, e.name, e.labels), e.value);
  }
  // Nothing measured yet: those families stay, without samples.
  Snapshot fresh;
  fresh.tunnels = {TunnelView{}};
  const auto none = ParseExposition(PrometheusText(fresh));
  for (const auto& s : none) EXPECT_NE(s.name, "vantrel_tunnel_ping_seconds");
}

// Runs `argv` with `input` on its standard input; its exit status and standard output.
std::pair<int, std::string> RunTool(const std::vector<std::string>& argv,
                                    const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto in = dir / ("status_test_in_" + std::to_string(::getpid()));
  const auto out = dir / ("status_test_out_" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << input;
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  command += "< '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream read(out, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(PrometheusText, PassesPromtool) {
  const std::string promtool = VANTREL_PROMTOOL;
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const auto [status, out] = RunTool({promtool, "check", "metrics"}, PrometheusText(Sample()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST(PacText, RoutesDirectHostsDirectAndTheRestThroughTheTunnel) {
  const std::string node = VANTREL_NODE;
  if (node.empty()) GTEST_SKIP() << "\n*** PAC TEST SKIPPED: node is not installed ***\n";
  const PacRoutes routes{"127.0.0.1:1080",
                         "127.0.0.1:1086",
                         {"printer.lan", ".corp.example", "192.168.1.0/24", "10.1.2.3", "fd00::/8",
                          "2001:db8::1", "localhost"}};
  const std::string tunnel = "SOCKS5 127.0.0.1:1080; PROXY 127.0.0.1:1086";
  const struct {
    const char* host;
    bool direct;
  } cases[] = {
      {"printer.lan", true},        {"PRINTER.LAN", true},
      {"printer.lan.", true},       {"x.printer.lan", false},
      {"corp.example", true},       {"a.b.corp.example", true},
      {"xcorp.example", false},     {"192.168.1.77", true},
      {"192.168.2.1", false},       {"10.1.2.3", true},
      {"10.1.2.4", false},          {"fd12:3456::1", true},
      {"[fd00::1]", true},          {"fe80::1", false},
      {"2001:db8:0:0::1", true},    {"2001:db8::2", false},
      {"localhost", true},          {"example.org", false},
      {"192.168.1.example", false}, {"::ffff:192.168.1.5", false},
  };
  std::string script = PacText(routes) + "\nvar cases = [";
  for (const auto& c : cases) script += "\"" + std::string(c.host) + "\",";
  script +=
      "];\nfor (var i = 0; i < cases.length; i++) "
      "console.log(FindProxyForURL('http://' + cases[i] + '/', cases[i]));\n";
  const auto [status, out] = RunTool({node, "-"}, script);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  for (const auto& c : cases) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, c.direct ? "DIRECT" : tunnel) << c.host;
  }

  // Without the HTTP proxy and without direct routes: SOCKS5 only, for every host.
  const auto [plain_status, plain] = RunTool(
      {node, "-"}, PacText({"[::1]:1080", "", {}}) +
                       "\nconsole.log(FindProxyForURL('http://localhost/', 'localhost'));\n");
  EXPECT_EQ(plain, "SOCKS5 [::1]:1080\n");
}

// A page served from any name can have that name turned to a loopback address
// (DNS rebinding); only the names the status server really has are answered.
TEST(StatusHost, OnlyNamesOfThisServerAreAnswered) {
  const auto v4 = boost::asio::ip::make_address("127.0.0.1");
  const auto lan = boost::asio::ip::make_address("192.168.7.9");
  const auto mapped = boost::asio::ip::make_address("::ffff:192.168.7.9");
  struct Case {
    const char* host;
    boost::asio::ip::address local;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", v4, true},
      {"127.0.0.1", v4, true},
      {"127.3.4.5:1", v4, true},  // all of 127/8 is this machine
      {"localhost:8080", v4, true},
      {"LocalHost.:8080", v4, true},
      {"app.localhost", v4, true},
      {"[::1]:8080", v4, true},
      {"[::ffff:127.0.0.1]:8080", v4, true},
      {"192.168.7.9:8080", lan, true},  // the address the connection came to
      {"192.168.7.9", mapped, true},    // the same, on a dual-stack socket
      {"192.168.7.9:8080", v4, false},
      {"evil.example:8080", v4, false},
      {"localhost.evil.example", v4, false},
      {"evillocalhost", v4, false},
      {"127.0.0.1.nip.io", v4, false},
      {"", v4, false},
      {"user@127.0.0.1", v4, false},
      {"[v1.x]", v4, false},
      {"0.0.0.0:8080", boost::asio::ip::make_address("0.0.0.0"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamesThisServer(c.host, c.local), c.answered)
        << "Host: " << c.host << " on " << c.local.to_string();
  }
}

}  // namespace
}  // namespace vantrel::status
