// Headless Chromium through the running `vantrel client` and the loopback tunnel server program:
// one page with 20 sub-resources (10 scripts, 10 images) through the SOCKS5 proxy, through
// CONNECT on the SOCKS5 port and on the HTTP proxy port (HTTPS with a test certificate, trusted by
// its key's hash alone) and through the plain HTTP proxy, from a keep-alive origin; and once more through the plain HTTP
// proxy from Python's stock http.server. The page writes into its DOM which sub-resources failed;
// Chromium stops loading a page after 10 s.
//
// The test process first moves into user and network namespaces of its own, whose only interface
// is loopback: the browser's background requests reach nothing, and everything the test starts
// (origins, the loopback server, vantrel, Chromium) runs in there with it. The test is skipped,
// loudly, only when the namespaces cannot be made or Chromium cannot start in them.
#include "program_fixtures.hpp"
#include "status_fixtures.hpp"
#include "support/tls_cert.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#ifndef VANTREL_E2E_CHROMIUM
#error "VANTREL_E2E_CHROMIUM must name chromium (empty when it was not found)"
#endif
#ifndef VANTREL_E2E_PYTHON
#error "VANTREL_E2E_PYTHON must name python3"
#endif
#ifndef VANTREL_E2E_PAGE_ORIGIN
#error "VANTREL_E2E_PAGE_ORIGIN must name page_origin.py"
#endif
#ifndef VANTREL_E2E_SCREENSHOT
#error "VANTREL_E2E_SCREENSHOT must name where the status page's screenshot goes"
#endif

namespace vantrel::e2e {
namespace {

using ::testing::HasSubstr;
using Stream = ChildProcess::Stream;

constexpr Millis kStartLimit{10000};
// Chromium's own limit for one page; the process gets this much more to start and stop.
constexpr int kPageLimitMs = 10000;
constexpr Millis kBrowserLimit{kPageLimitMs + 30000};
constexpr int kScripts = 10;
constexpr int kImages = 10;
constexpr std::string_view kAllLoaded = "<p id=\"result\">all 20 loaded</p>";

// ---- the isolated network ------------------------------------------------------------------

std::string WriteProcFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  return written ? "" : "write " + path + ": " + std::strerror(saved);
}

// Moves this process (it must have a single thread) into new user and network namespaces and
// brings their loopback interface up. The user keeps its ids inside: root stays root, anyone else
// stays themself. Returns what failed, "" on success.
std::string EnterLoopbackNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
  }
  // A group map needs setgroups switched off first unless the parent namespace grants CAP_SETGID,
  // which root in a container often lacks.
  std::string err = WriteProcFile("/proc/self/setgroups", "deny");
  if (err.empty()) {
    err = WriteProcFile("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1");
  }
  if (err.empty()) {
    err = WriteProcFile("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (!err.empty()) return err;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  if (up) {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  }
  const int saved = errno;
  ::close(fd);
  if (!up) return std::string("bringing up lo: ") + std::strerror(saved);
  return "";
}

// Enters the namespace and probes Chromium once per process: why the browser tests cannot run,
// or "" when they can.
const std::string& Unusable();

// ---- the page ------------------------------------------------------------------------------

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// index.html with 10 scripts and 10 images. Once the page has loaded, it names in
// <p id="result"> what did not load, or says "all 20 loaded".
void WritePage(const std::filesystem::path& dir) {
  std::string scripts, images;
  for (int i = 0; i < kScripts; ++i) {
    const std::string name = "s" + std::to_string(i);
    scripts += "<script src=\"" + name + ".js\"></script>\n";
    WriteFile(dir / (name + ".js"), "ran[\"" + name + "\"] = true;\n");
  }
  for (int i = 0; i < kImages; ++i) {
    const std::string name = "i" + std::to_string(i) + ".svg";
    images += "<img src=\"" + name + "\" alt=\"" + name + "\">\n";
    WriteFile(dir / name,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
              "<rect width=\"4\" height=\"4\" fill=\"#" + std::to_string(100 + i * 7) +
                  "\"/></svg>\n");
  }
  WriteFile(dir / "index.html", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>twenty</title>
<script>var ran = {};</script>
)" + scripts + R"(</head><body>
)" + images + R"(<p id="result">not loaded</p>
<script>
window.addEventListener("load", function () {
  var missing = [];
  for (var i = 0; i < )" + std::to_string(kScripts) + R"(; i++) {
    if (!ran["s" + i]) missing.push("s" + i + ".js");
  }
  for (var i = 0; i < document.images.length; i++) {
    var img = document.images[i];
    if (!(img.complete && img.naturalWidth > 0)) missing.push(img.getAttribute("src"));
  }
  document.getElementById("result").textContent =
      missing.length ? "missing " + missing.join(" ") : "all 20 loaded";
});
</script>
</body></html>
)");
}

// The base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium's
// --ignore-certificate-errors-spki-list wants it.
std::string SpkiHash(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("cannot read the test certificate");
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (size <= 0) throw std::runtime_error("cannot encode the certificate's public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(size), digest);
  OPENSSL_free(der);
  unsigned char text[2 * SHA256_DIGEST_LENGTH];
  const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// ---- the origins ---------------------------------------------------------------------------

// A Python origin on 127.0.0.1; its port is read from what it prints.
class PythonOrigin {
 public:
  PythonOrigin(std::vector<std::string> args, const std::regex& port_line) {
    std::vector<std::string> argv{VANTREL_E2E_PYTHON, "-u"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = ChildProcess::Start(std::move(argv));
    std::smatch match;
    const bool up = proc_->WaitForOutput(
        Stream::kOut,
        [&](std::string_view text) {
          const std::string copy(text);
          if (!std::regex_search(copy, match, port_line)) return false;
          port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
          return true;
        },
        kStartLimit);
    if (!up) throw std::runtime_error("the Python origin did not come up: " + proc_->Err());
  }
  std::string Url(std::string_view scheme) const {
    return std::string(scheme) + "://" + Address() + "/index.html";
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return proc_->Err(); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

// ---- the browser ---------------------------------------------------------------------------

struct PageLoad {
  int status = -1;  // -1: killed after kBrowserLimit
  std::string dom;
  std::string log;
};

// Runs headless Chromium on `url` with `flags` and a fresh profile (and home: it keeps things
// there too), and gives the DOM it dumped once the page loaded or the page limit passed.
PageLoad RunChromium(const std::vector<std::string>& flags, const std::string& url,
                     bool dump_dom = true) {
  TempDir profile;
  std::vector<std::string> argv{VANTREL_E2E_CHROMIUM,
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + (profile.Path() / "profile").string(),
                                "--timeout=" + std::to_string(kPageLimitMs)};
  if (dump_dom) argv.push_back("--dump-dom");
  // Chromium refuses to run as root with its sandbox.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(url);
  const std::string home = profile.Path().string();
  auto browser = ChildProcess::Start(argv, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                            "XDG_CACHE_HOME=" + home + "/cache"});
  PageLoad load;
  if (auto status = browser->WaitExit(kBrowserLimit)) load.status = *status;
  load.dom = browser->Out();
  load.log = browser->Err();
  return load;
}

// Why Chromium cannot be used here, or "" when it starts and renders a page.
std::string ProbeChromium() {
  const std::string chromium = VANTREL_E2E_CHROMIUM;
  if (chromium.empty()) return "chromium was not found when the build was configured";
  PageLoad probe;
  try {
    probe = RunChromium({}, "data:text/html,<p id=\"probe\">ready</p>");
  } catch (const std::exception& e) {
    return chromium + " cannot be started: " + e.what();
  }
  if (probe.status == 0 && probe.dom.find("<p id=\"probe\">ready</p>") != std::string::npos) {
    return "";
  }
  return chromium + " did not render a page (exit status " + std::to_string(probe.status) +
         "): " + probe.log.substr(probe.log.size() > 2000 ? probe.log.size() - 2000 : 0);
}

// ---- the fixture ---------------------------------------------------------------------------

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Unusable().empty()) {
      GTEST_SKIP() << "\n*** BROWSER TEST SKIPPED: " << Unusable() << " ***\n";
    }
    WritePage(site_.Path());
    const auto cert = testing::MakeSelfSignedCert();
    WriteFile(site_.Path() / "cert.pem", cert.cert_pem);
    WriteFile(site_.Path() / "key.pem", cert.key_pem);
    spki_ = SpkiHash(cert.cert_pem);

    const std::regex first_line(R"(^(\d+)\n)");
    keep_alive_ = std::make_unique<PythonOrigin>(
        std::vector<std::string>{VANTREL_E2E_PAGE_ORIGIN, "--directory", site_.Path().string()},
        first_line);
    tls_ = std::make_unique<PythonOrigin>(
        std::vector<std::string>{VANTREL_E2E_PAGE_ORIGIN, "--directory", site_.Path().string(),
                                 "--tls-cert", (site_.Path() / "cert.pem").string(), "--tls-key",
                                 (site_.Path() / "key.pem").string()},
        first_line);
    stock_ = std::make_unique<PythonOrigin>(
        std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 site_.Path().string(), "0"},
        std::regex(R"(Serving HTTP on \S+ port (\d+))"));

    server_ = std::make_unique<LoopbackProcess>();
    client_ = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                           "--remote", server_->Url()});
    const auto ports = WaitListening(*client_, kStartLimit);
    ASSERT_EQ(ports.size(), 2u) << client_->Err();
    socks_ = Socks5PortOf(ports);
    ASSERT_NE(socks_, 0) << "no SOCKS5 port among the client's";
    http_ = ports[0] == socks_ ? ports[1] : ports[0];
  }

  // The proxy types of the "est" messages for `addr` the server got, from the `from`th event on
  // (the browser's own background requests go through the proxy too).
  std::vector<std::int64_t> EstTypes(std::size_t from, const std::string& addr) const {
    std::vector<std::int64_t> types;
    for (const auto& est : server_->Established(from)) {
      if (est.addr == addr) types.push_back(est.proxy_type);
    }
    return types;
  }

  TempDir site_;
  std::string spki_;
  std::unique_ptr<PythonOrigin> keep_alive_, tls_, stock_;
  std::unique_ptr<LoopbackProcess> server_;
  std::unique_ptr<ChildProcess> client_;
  std::uint16_t socks_ = 0;
  std::uint16_t http_ = 0;
};

const std::string& Unusable() {
  static const std::string why = [] {
    const std::string entered = EnterLoopbackNamespace();
    if (!entered.empty()) return "no loopback-only network namespace: " + entered;
    return ProbeChromium();
  }();
  return why;
}

std::string Tail(const std::string& text, std::size_t n = 3000) {
  return text.size() > n ? "..." + text.substr(text.size() - n) : text;
}

TEST_F(BrowserTest, ThePageLoadsWholeThroughEveryProxy) {
  const std::string socks = "127.0.0.1:" + std::to_string(socks_);
  const std::string http = "127.0.0.1:" + std::to_string(http_);
  const struct {
    const char* name;
    std::string proxy;
    std::string url;
    const PythonOrigin& origin;
    std::int64_t type;          // of every tunnelled connection
    std::size_t tunnels_least;  // tunnelled connections at least
  } cases[] = {
      {"SOCKS5", "socks5://" + socks, keep_alive_->Url("http"), *keep_alive_, 0, 1},
      {"CONNECT on the SOCKS5 port", "http://" + socks, tls_->Url("https"), *tls_, 2, 1},
      {"CONNECT on the HTTP proxy port", "http://" + http, tls_->Url("https"), *tls_, 2, 1},
      // One tunnelled connection per request: the page and its 20 sub-resources.
      {"plain HTTP proxy", "http://" + http, keep_alive_->Url("http"), *keep_alive_, 1, 21},
      {"plain HTTP proxy to Python's http.server", "http://" + http, stock_->Url("http"), *stock_,
       1, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = server_->Events().size();
    const PageLoad load = RunChromium({"--proxy-server=" + c.proxy,
                                       // Loopback targets are proxied too (never by default).
                                       "--proxy-bypass-list=<-loopback>",
                                       "--ignore-certificate-errors-spki-list=" + spki_},
                                      c.url);
    EXPECT_EQ(load.status, 0) << "chromium: " << Tail(load.log);
    EXPECT_THAT(load.dom, HasSubstr(kAllLoaded))
        << "chromium: " << Tail(load.log) << "\norigin: " << Tail(c.origin.Log())
        << "\nvantrel: " << Tail(client_->Err());
    const auto types = EstTypes(mark, c.origin.Address());
    EXPECT_GE(types.size(), c.tunnels_least) << "the page did not go through the tunnel";
    for (const auto type : types) EXPECT_EQ(type, c.type);
  }
}

// ---- the status page ----------------------------------------------------------------------

// A loopback origin that sends one connection a steady stream of bytes until stopped.
class StreamingOrigin {
 public:
  StreamingOrigin() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("origin: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      Socket conn(::accept(listen_, nullptr, nullptr));
      const std::vector<std::uint8_t> chunk(64 * 1024, 0x42);
      while (!stop_ && conn.WriteAll(chunk)) std::this_thread::sleep_for(Millis(20));
    });
  }
  ~StreamingOrigin() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The JSON in `attribute` of the element with `id` in a dumped DOM.
boost::json::value DomData(const std::string& dom, const std::string& id,
                           const std::string& attribute) {
  std::smatch m;
  const std::regex element("<[^>]*id=\"" + id + "\"[^>]*" + attribute + "=\"([^\"]*)\"");
  if (!std::regex_search(dom, m, element)) return nullptr;
  std::string json = m[1];
  json = std::regex_replace(json, std::regex("&quot;"), "\"");
  json = std::regex_replace(json, std::regex("&amp;"), "&");
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  return ec ? boost::json::value(nullptr) : value;
}

TEST(StatusPageBrowserTest, ChartsShowARunningDownloadAndNothingLoadsFromElsewhere) {
  if (!Unusable().empty()) {
    GTEST_SKIP() << "\n*** BROWSER TEST SKIPPED: " << Unusable() << " ***\n";
  }
  LoopbackProcess server;
  StatusClient client = StartStatusClient(server, kStartLimit);
  StreamingOrigin origin;
  auto conn = Socks5Connect(client.socks, origin.Port(), kStartLimit);
  ASSERT_TRUE(conn.socket.Valid()) << conn.error;
  std::atomic<bool> reading{true};
  std::thread download([&] {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (reading && conn.socket.ReadExactly(buf)) {
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    Socket& s;
    ~Join() {
      flag = false;
      ::shutdown(s.Fd(), SHUT_RDWR);
      t.join();
    }
  } join{reading, download, conn.socket};
  // The page comes once the client has sampled some of the download.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto st = boost::json::parse(HttpGet(client.status, "/status.json").body);
    std::size_t busy = 0;
    for (const auto& v : st.at("history").at("down").as_array()) busy += v.as_int64() > 0;
    if (busy >= 2) break;
    std::this_thread::sleep_for(Millis(100));  // another process: nothing to await but its answer
  }

  TempDir out;
  const std::string page = "http://127.0.0.1:" + std::to_string(client.status) + "/";
  const std::string netlog = (out.Path() / "netlog.json").string();
  // Virtual time lets the page's polling run before the DOM is dumped.
  const PageLoad load =
      RunChromium({"--virtual-time-budget=4000", "--log-net-log=" + netlog}, page);
  ASSERT_EQ(load.status, 0) << Tail(load.log);

  const auto down = DomData(load.dom, "throughput", "data-series");
  ASSERT_TRUE(down.is_array()) << Tail(load.dom);
  ASSERT_EQ(down.as_array().size(), 2u);  // up, down
  std::int64_t peak = 0;
  for (const auto& v : down.at(1).as_array()) peak = std::max(peak, v.to_number<std::int64_t>());
  EXPECT_GT(peak, 64 * 1024) << "the download did not reach the chart: " << down;
  const auto open = DomData(load.dom, "connections", "data-series");
  ASSERT_TRUE(open.is_array()) << Tail(load.dom);
  std::int64_t most = 0;
  for (const auto& v : open.at(0).as_array()) most = std::max(most, v.to_number<std::int64_t>());
  EXPECT_EQ(most, 1);
  EXPECT_THAT(load.dom, HasSubstr("127.0.0.1:" + std::to_string(origin.Port())));
  EXPECT_THAT(load.dom, HasSubstr("<small id=\"state\" class=\"\">connected</small>"));
  // The header's rate is that of the last seconds: a running download never reads 0 there.
  std::smatch rate;
  const std::regex rate_down(R"(<span id="rate-down">([^<]*)</span>)");
  ASSERT_TRUE(std::regex_search(load.dom, rate, rate_down)) << Tail(load.dom);
  EXPECT_NE(rate[1].str(), "0 B/s");
  EXPECT_THAT(rate[1].str(), ::testing::EndsWith("/s"));

  // In a narrow window each chart takes the whole width and is drawn at the width it gets: the
  // window less 8 px of body margin and 9 px of chart frame a side. 500 px is the narrowest
  // window headless Chromium opens; the same rules give 386 px at 420.
  constexpr int kNarrow = 500;
  const PageLoad narrow = RunChromium(
      {"--virtual-time-budget=4000", "--window-size=" + std::to_string(kNarrow) + ",900"}, page);
  ASSERT_EQ(narrow.status, 0) << Tail(narrow.log);
  for (const char* chart : {"throughput", "connections"}) {
    SCOPED_TRACE(chart);
    const auto width = DomData(narrow.dom, chart, "width");
    ASSERT_TRUE(width.is_number()) << Tail(narrow.dom);
    EXPECT_EQ(width.to_number<int>(), kNarrow - 2 * 8 - 2 * 9);
    EXPECT_TRUE(DomData(narrow.dom, chart, "data-series").is_array());
  }

  // Every request made for the page went to the status server. (The browser's own background
  // requests carry no page in their isolation key; the namespace stops them anyway.)
  std::ifstream log_file(netlog);
  const std::string log((std::istreambuf_iterator<char>(log_file)),
                        std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  const auto net = boost::json::parse(log, ec);
  ASSERT_FALSE(ec) << "net log: " << ec.message();
  const auto start_job = net.at("constants").at("logEventTypes").at("URL_REQUEST_START_JOB");
  std::set<std::string> urls;
  for (const auto& e : net.at("events").as_array()) {
    if (e.at("type") != start_job || !e.as_object().contains("params")) continue;
    const auto& params = e.at("params").as_object();
    if (!params.contains("url") || params.at("network_isolation_key") == "null null") continue;
    urls.insert(std::string(params.at("url").as_string()));
  }
  EXPECT_TRUE(urls.contains(page + "status.json")) << "the page never polled";
  for (const auto& url : urls) EXPECT_EQ(url.rfind(page, 0), 0u) << "outside request: " << url;

  // A picture of it for the documentation.
  const PageLoad shot = RunChromium({"--virtual-time-budget=4000", "--window-size=1100,640",
                                     "--hide-scrollbars", "--screenshot=" VANTREL_E2E_SCREENSHOT},
                                    page, false);
  EXPECT_EQ(shot.status, 0) << Tail(shot.log);
  std::ifstream png(VANTREL_E2E_SCREENSHOT, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace vantrel::e2e
