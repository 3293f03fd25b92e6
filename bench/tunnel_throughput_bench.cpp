// Tunnel throughput on loopback, end to end through the real code:
//
//   upload    WebSocketClient --"data" (32 KiB payloads)--> LoopbackServer --TCP--> sink
//   download  source --TCP--> LoopbackServer --"data"--> WebSocketClient
//
// The client, the server and the TCP peers each run on an event loop of their
// own (three threads). Every run checks the byte count and a CRC-32C digest of
// what arrived against what was sent, so a fast run that lost or corrupted
// bytes fails instead of counting.
//
// A second part measures what outgoing compression would cost: a plain Beast
// client speaking the same protocol to the same server uploads the same bytes
// with permessage-deflate off and with every message compressed (Beast's
// defaults, as the product would use them), for random and for text payloads.
//
//   tunnel_throughput_bench [--mib N] [--compress-mib N] [--runs R] [--no-compress]
#include "common/event_loop.hpp"
#include "common/conn_id.hpp"
#include "net/http_client.hpp"
#include "tools/loopback/loopback_server.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"
#include "tunnel/tunnel_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BENCH_CRC_SSE42 1
#include <nmmintrin.h>
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace vantrel;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completions arrive as a tuple whose first element is the error code, so a failed socket
// operation does not throw here. A caller that needs to know must look at that element itself.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPayload = 32 * 1024;  // what a relay sends per "data" message
// Uploads wait for these ten bytes before the clock starts, and downloads cut them off the front
// before counting, so both depend on this exact length.
constexpr std::size_t kSocksReply = 10;       // the server's SOCKS5 reply comes first
// 512 MiB, handed both to the product client's reader and to Beast's read_message_max.
constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 29;
constexpr auto kStepLimit = 300s;  // no single run may hang the benchmark

// Ends the whole process with status 1 from whichever thread calls it, so callers need no error
// path after it. The precision in `%.*s` is needed because a string_view need not end in a null
// byte.
[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "tunnel_throughput_bench: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

// --- what is sent, and the check of what arrived ----------------------------

// CRC-32C (Castagnoli), streaming: the same value whatever the chunking.
class Crc32c {
 public:
  void Update(std::span<const std::uint8_t> data) {
#ifdef BENCH_CRC_SSE42
    // Both paths keep `crc_` in the same un-complemented form, so the choice affects speed and not
    // the value. UpdateSse42 may run only behind this check, because it contains instructions that
    // an older x86-64 processor would fault on.
    if (Sse42()) {
      crc_ = UpdateSse42(crc_, data.data(), data.size());
      return;
    }
#endif
    for (const std::uint8_t b : data) crc_ = Table()[(crc_ ^ b) & 0xFF] ^ (crc_ >> 8);
  }
  // The register starts as all ones and is complemented here on a copy, so reading the value does
  // not disturb it and Update can go on afterwards.
  std::uint32_t Value() const { return ~crc_; }

 private:
  // Built on first use by a function-local static, whose initialisation C++ guarantees to be
  // thread-safe. That matters because the digests are computed on the peers' loop and on the main
  // thread.
  static const std::array<std::uint32_t, 256>& Table() {
    static const auto table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // 0x82F63B78 is the Castagnoli polynomial in bit-reversed form. It pairs with shifting
        // right and feeding the low bit first, which is also how the SSE4.2 instruction works; the
        // unreflected constant would give a different checksum.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    return table;
  }
#ifdef BENCH_CRC_SSE42
  static bool Sse42() {
    static const bool yes = __builtin_cpu_supports("sse4.2") != 0;
    return yes;
  }
  // The target attribute enables SSE4.2 for this one function, so the rest of the program can be
  // built for baseline x86-64.
  __attribute__((target("sse4.2"))) static std::uint32_t UpdateSse42(std::uint32_t crc,
                                                                     const std::uint8_t* p,
                                                                     std::size_t n) {
    std::uint64_t c = crc;
    // Takes eight bytes per step and leaves the tail to the byte loop: a 20-byte chunk is two
    // words and then four single bytes. memcpy does the load because `p` may have any alignment,
    // for instance after the SOCKS5 reply has been cut off the front of a buffer.
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      c = _mm_crc32_u64(c, word);
    }
    // Nothing is lost in the narrowing: the 64-bit instruction leaves its 32-bit result in the low
    // half and zeroes the upper half.
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
    return c32;
  }
#endif
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

struct Digest {
  std::uint64_t bytes = 0;
  std::uint32_t crc = 0;
  bool operator==(const Digest&) const = default;
};

std::string Show(const Digest& d) { return fmt::format("{} bytes, crc32c {:08x}", d.bytes, d.crc); }

// The stream sent in every run: byte i is pattern[i % period]. The period is
// not a multiple of the message size, so messages start at shifting offsets,
// and the buffer repeats its head so any window up to 64 KiB is contiguous.
class Pattern {
 public:
  // The largest piece At can return, and the length of the repeated head behind the period. The
  // two must stay equal, or a window starting near the end of the period would run past the
  // buffer.
  static constexpr std::size_t kWindow = 64 * 1024;

  enum class Kind { kRandom, kText };

  explicit Pattern(Kind kind) : bytes_(kPeriod + kWindow) {
    // The seed is fixed and the output of mt19937_64 is laid down by the C++ standard, so repeated
    // invocations send the same random bytes and their results can be compared.
    std::mt19937_64 rng(20140513);
    if (kind == Kind::kRandom) {
      for (std::size_t i = 0; i < kPeriod; ++i) bytes_[i] = static_cast<std::uint8_t>(rng());
    } else {
      // Words of a small vocabulary with spaces and line breaks: roughly what
      // deflate finds in markup or logs.
      std::vector<std::string> words;
      for (int w = 0; w < 400; ++w) {
        std::string word;
        // Word lengths run from 2 to 10, since `rng() % 9` gives 0 to 8.
        const std::size_t len = 2 + rng() % 9;
        while (word.size() < len) word.push_back(static_cast<char>('a' + rng() % 26));
        words.push_back(word);
      }
      std::size_t i = 0;
      while (i < kPeriod) {
        const std::string& word = words[rng() % words.size()];
        for (const char c : word) {
          // The bound is checked per character because the last word seldom ends exactly at the
          // period; it is cut there instead of spilling into the area reserved for the repeated
          // head.
          if (i < kPeriod) bytes_[i++] = static_cast<std::uint8_t>(c);
        }
        if (i < kPeriod) bytes_[i++] = rng() % 12 == 0 ? '\n' : ' ';
      }
    }
    // Must come after the period is filled, as it copies the finished first 64 KiB behind it. A
    // window that crosses the end then reads the same bytes as one that wrapped round.
    std::copy_n(bytes_.begin(), kWindow, bytes_.begin() + kPeriod);
  }

  // A request above kWindow is shortened, so callers must go by the size of the returned span. The
  // highest start is kPeriod - 1, and kWindow bytes from there still end one byte short of the end
  // of the buffer. The span points into this object and must not outlive it.
  std::span<const std::uint8_t> At(std::uint64_t offset, std::size_t n) const {
    return {bytes_.data() + offset % kPeriod, std::min(n, kWindow)};
  }

  // Recomputes the expected checksum from the pattern in 64 KiB steps, with a shorter last one:
  // 100000 bytes are hashed as 65536 and then 34464. It need not match the chunks used for
  // sending, because the checksum does not depend on them. The callers run it after the end time
  // has been taken, so its cost stays out of the result.
  Digest DigestOf(std::uint64_t total) const {
    Crc32c crc;
    for (std::uint64_t off = 0; off < total; off += kWindow) {
      crc.Update(At(off, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, total - off))));
    }
    return {total, crc.Value()};
  }

 private:
  // 1048589 bytes. Message 32 starts at 1048576, takes the last 13 bytes of the period and
  // continues in the repeated head; message 33 then starts at 32755 instead of 32768. Data shifted
  // by whole messages therefore does not look the same to the checksum.
  static constexpr std::size_t kPeriod = (1u << 20) + 13;
  std::vector<std::uint8_t> bytes_;
};

// --- local TCP peers ------------------------------------------------------------

tcp::acceptor LocalAcceptor(const asio::any_io_executor& ex) {
  // Port 0 lets the system pick a free port. This constructor also binds and listens, so the
  // address can be handed out, and a connection can queue, before the owner's Run has reached
  // async_accept.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor;
}

// Accepts one connection and reads it to the end; says when `expect` bytes have
// arrived (the end of an upload) and, after end of stream, what arrived.
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  Sink(const asio::any_io_executor& ex, std::uint64_t expect)
      : acceptor_(LocalAcceptor(ex)), expect_(expect) {}

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Reached and Done may each be called once per object, because a promise hands out its future a
  // single time and throws on a second request.
  std::future<Clock::time_point> Reached() { return reached_.get_future(); }
  std::future<Digest> Done() { return done_.get_future(); }

  asio::awaitable<void> Run() {
    // Keeps the object alive while the coroutine is suspended. An asio awaitable does not start
    // until it is resumed, so this line has not yet run when Run() returns; the caller must hold
    // its own pointer until then.
    auto self = shared_from_this();
    auto [aec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (aec) Fail("sink accept: " + aec.message());
    std::vector<std::uint8_t> buf(256 * 1024);
    Crc32c crc;
    std::uint64_t got = 0;
    bool reached = false;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
      // End of stream and a broken connection both end the loop here. The digest tells them apart,
      // since a cut-off transfer comes up short.
      if (ec) break;
      crc.Update({buf.data(), n});
      got += n;
      // A read can carry the count past `expect_`, hence the comparison with >=. Reading goes on
      // afterwards, so surplus bytes also enter the digest and make the comparison fail.
      if (!reached && got >= expect_) {
        reached = true;
        reached_.set_value(Clock::now());
      }
    }
    // A transfer that ended early still releases whoever waits on Reached. The caller then gets as
    // far as the digest check and reports the byte counts, instead of sitting out the step limit.
    if (!reached) reached_.set_value(Clock::now());
    done_.set_value({got, crc.Value()});
  }

 private:
  tcp::acceptor acceptor_;
  std::uint64_t expect_;
  std::promise<Clock::time_point> reached_;
  std::promise<Digest> done_;
};

// Accepts one connection, writes `total` bytes of the pattern and closes.
class Source : public std::enable_shared_from_this<Source> {
 public:
  Source(const asio::any_io_executor& ex, const Pattern& pattern, std::uint64_t total)
      : acceptor_(LocalAcceptor(ex)), pattern_(pattern), total_(total) {}

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    auto [aec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (aec) Fail("source accept: " + aec.message());
    for (std::uint64_t off = 0; off < total_;) {
      const auto piece = pattern_.At(
          off, static_cast<std::size_t>(std::min<std::uint64_t>(Pattern::kWindow, total_ - off)));
      // async_write completes when the whole piece is written or an error occurs, so `n` equals
      // the piece size once the error check has passed.
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()),
                                                kUseTuple);
      if (ec) Fail("source write: " + ec.message());
      off += n;
    }
    boost::system::error_code ignored;
    // Closes the sending direction alone: the peer reads the remaining bytes and then end of
    // stream, while this side can still receive.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the server to close its side, so no byte is cut off by a reset.
    std::array<char, 64> drain{};
    co_await socket.async_read_some(asio::buffer(drain), kUseTuple);
  }

 private:
  tcp::acceptor acceptor_;
  // Held by reference, so the pattern must outlive the coroutine. The patterns belong to main and
  // stay in scope across the runs that use them.
  const Pattern& pattern_;
  std::uint64_t total_;
};

template <class T>
T Await(std::future<T> f, std::string_view what) {
  // On a timeout the process ends instead of returning, since the coroutine that should have
  // fulfilled the promise may still hold references into the caller's frame.
  if (f.wait_for(kStepLimit) != std::future_status::ready) Fail(std::string(what) + ": timed out");
  return f.get();
}

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The clock is per thread, so the reading has to be taken by a coroutine running on the loop's own
// thread. A single value means little; callers subtract two readings to get the CPU time spent in
// between.
std::chrono::nanoseconds LoopCpu(EventLoop& loop) {
  return RunSync<std::chrono::nanoseconds>(
      loop, []() -> asio::awaitable<std::chrono::nanoseconds> { co_return ThreadCpu(); });
}

// One measured transfer.
struct Sample {
  double mb_per_s = 0;
  double client_cpu = 0;  // share of one core the client's loop used
  double server_cpu = 0;  // the same for the server's loop
};

Sample MakeSample(std::uint64_t bytes, Clock::duration wall, std::chrono::nanoseconds client_cpu,
                  std::chrono::nanoseconds server_cpu) {
  const double seconds = std::chrono::duration<double>(wall).count();
  // Rates use decimal megabytes although run sizes are given in MiB. 256 MiB in 0.5 s is 268435456
  // / 1e6 / 0.5, about 537 MB/s; 0.4 s of client CPU in that time gives 0.8, which Measure prints
  // as 80%.
  return {static_cast<double>(bytes) / 1e6 / seconds,
          std::chrono::duration<double>(client_cpu).count() / seconds,
          std::chrono::duration<double>(server_cpu).count() / seconds};
}

void CheckDigest(std::string_view what, const Digest& got, const Digest& want) {
  if (got != want) {
    Fail(fmt::format("{}: received {}, sent {}", what, Show(got), Show(want)));
  }
}

// --- the product's client -------------------------------------------------------

struct Loops {
  EventLoop server;
  EventLoop client;
  EventLoop peers;
};

using ClientPtr = std::shared_ptr<tunnel::TunnelMux>;

ClientPtr DialProduct(Loops& loops, std::uint16_t port) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  // The lambda is a coroutine that captures by reference. That works because RunSync blocks this
  // thread until the result is there, so the captured locals outlive it. The other RunSync calls
  // rely on the same thing.
  return RunSync<ClientPtr>(loops.client, [&]() -> asio::awaitable<ClientPtr> {
    net::HttpClient http;
    auto ex = loops.client.executor();
    auto dialled = co_await tunnel::TunnelMux::Dial(url, http, {}, 10s);
    if (!dialled) Fail("dial: " + dialled.error().text);
    std::shared_ptr<tunnel::TunnelMux> mux = *dialled;
    // Finished before the reader below is spawned, so the handshake and Run do not both handle
    // incoming messages.
    auto version = co_await tunnel::ExchangeVersion(mux->socket(), 10s);
    if (!version) Fail("version exchange: " + version.error().message());
    // The pointer is passed as a parameter, not captured: parameters are copied into the coroutine
    // frame, whereas captures live in the lambda object, a temporary that is gone once this
    // statement ends. The copy also keeps the mux alive for as long as Run is going.
    Spawn(ex, [](ClientPtr c) -> asio::awaitable<void> {
      co_await c->Run(kReadLimit);
    }(mux), "bench reader");
    co_return mux;
  });
}

// Waits until `ready` holds, woken by the stream; at most `limit`.
asio::awaitable<bool> WaitFor(tunnel::Stream& s, std::function<bool()> ready,
                              std::chrono::seconds limit) {
  // The deadline is fixed once, so wake-ups that leave `ready` false do not extend the wait.
  const auto until = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is tested before the deadline, both on entry and after a wake-up. If it already
  // holds, the call returns without suspending, and if it comes true just as time runs out it
  // still counts as success.
  while (!ready()) {
    if (Clock::now() >= until) co_return false;
    timer.expires_at(until);
    // Expiry wakes the stream so that the Wait below returns and the loop can notice the deadline;
    // without it a silent stream would suspend the coroutine for good. A cancelled timer reports
    // an error and so causes no wake-up.
    timer.async_wait([&s](boost::system::error_code ec) {
      if (!ec) s.Wake();
    });
    co_await s.Wait();
    timer.cancel();
  }
  co_return true;
}

// Client -> server -> sink: `total` bytes in data messages of kPayload bytes.
Sample UploadProduct(Loops& loops, const ClientPtr& mux, const Pattern& pattern,
                     std::uint64_t total) {
  auto sink = std::make_shared<Sink>(loops.peers.executor(), total);
  auto reached = sink->Reached();
  auto done = sink->Done();
  Spawn(loops.peers.executor(), sink->Run(), "bench sink");
  const std::string target = sink->Address();

  const auto server_cpu0 = LoopCpu(loops.server);
  std::promise<void> download_done;
  auto download_result = download_done.get_future();
  struct Started {
    Clock::time_point at;
    std::chrono::nanoseconds cpu;
    std::shared_ptr<tunnel::Stream> stream;
  };
  const Started started = RunSync<Started>(loops.client, [&]() -> asio::awaitable<Started> {
    auto opened = mux->Open(target, false);
    if (!opened) Fail("open: " + opened.error().message());
    auto s = *opened;
    if (auto e = mux->Establish(*s, std::nullopt, tunnel::kProxyTypeSocks5, target)) {
      Fail("est: " + e.message());
    }
    const bool replied = co_await WaitFor(*s, [&] { return s->InboundBytes() >= kSocksReply; }, 10s);
    if (!replied) Fail("no SOCKS5 reply from the server");
    Started st{Clock::now(), ThreadCpu(), s};
    for (std::uint64_t off = 0; off < total; off += kPayload) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPayload, total - off));
      if (auto e = mux->SendData(s->id(), tunnel::kTagData, pattern.At(off, n))) {
        Fail("write: " + e.message());
      }
      co_await mux->socket().WaitForRoom();
    }
    co_return st;
  });
  const Clock::time_point end = Await(std::move(reached), "upload");
  const auto client_cpu = LoopCpu(loops.client) - started.cpu;
  const auto server_cpu = LoopCpu(loops.server) - server_cpu0;
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> {
    started.stream->End(tunnel::StreamEnd::app_closed);
    mux->Settle(*started.stream);
    co_return;
  });
  CheckDigest("upload", Await(std::move(done), "upload end"), pattern.DigestOf(total));
  return MakeSample(total, end - started.at, client_cpu, server_cpu);
}

// Source -> server -> client -> a local application: `total` bytes, checked as
// the application receives them.
Sample DownloadProduct(Loops& loops, const ClientPtr& mux, const Pattern& pattern,
                       std::uint64_t total) {
  auto source = std::make_shared<Source>(loops.peers.executor(), pattern, total);
  Spawn(loops.peers.executor(), source->Run(), "bench source");
  const std::string target = source->Address();
  const auto server_cpu0 = LoopCpu(loops.server);
  struct Outcome {
    Clock::duration wall;
    std::chrono::nanoseconds cpu;
    Digest got;
  };
  // The application: the far end of a local connection, read on the peers' loop.
  auto app = std::make_shared<tcp::socket>(loops.peers.executor());
  tcp::socket local(loops.client.executor());
  {
    tcp::acceptor acceptor(loops.client.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    app->connect(acceptor.local_endpoint());
    acceptor.accept(local);
  }
  std::promise<std::pair<Clock::time_point, Digest>> app_done;
  auto app_result = app_done.get_future();
  Spawn(loops.peers.executor(), [](std::shared_ptr<tcp::socket> sock, std::uint64_t want,
                                   std::promise<std::pair<Clock::time_point, Digest>>& out) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t skipped = 0;
    std::uint64_t got = 0;
    Crc32c crc;
    while (got < want) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      std::span<const std::uint8_t> bytes(buf.data(), n);
      const auto reply = std::min<std::uint64_t>(kSocksReply - skipped, bytes.size());
      skipped += reply;
      bytes = bytes.subspan(static_cast<std::size_t>(reply));
      crc.Update(bytes);
      got += bytes.size();
    }
    out.set_value({Clock::now(), Digest{got, crc.Value()}});
  }(app, total, app_done), "bench application");

  std::promise<void> download_done;
  auto download_result = download_done.get_future();
  struct Started {
    Clock::time_point at;
    std::chrono::nanoseconds cpu;
    std::shared_ptr<tunnel::Stream> stream;
  };
  const Started started = RunSync<Started>(loops.client, [&]() -> asio::awaitable<Started> {
    auto opened = mux->Open(target, false);
    if (!opened) Fail("open: " + opened.error().message());
    auto s = *opened;
    Started st{Clock::now(), ThreadCpu(), s};
    Spawn(loops.client.executor(),
          [](std::shared_ptr<tunnel::TunnelMux> m, std::shared_ptr<tunnel::Stream> stream,
             tcp::socket& sock, std::promise<void>& done) -> asio::awaitable<void> {
            co_await m->Download(*stream, sock);
            done.set_value();
          }(mux, s, local, download_done),
          "bench download");
    if (auto e = mux->Establish(*s, std::nullopt, tunnel::kProxyTypeSocks5, target)) {
      Fail("est: " + e.message());
    }
    co_return st;
  });
  auto [last, got] = Await(std::move(app_result), "download");
  const auto client_cpu = LoopCpu(loops.client) - started.cpu;
  const auto server_cpu = LoopCpu(loops.server) - server_cpu0;
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> {
    auto& s = *started.stream;
    const bool finished = co_await WaitFor(s, [&] { return s.ended(); }, 10s);
    if (!finished) Fail("download: no finish after the last byte");
    mux->Settle(s);
    co_return;
  });
  Await(std::move(download_result), "download's end");
  RunSync<void>(loops.peers, [&]() -> asio::awaitable<void> {
    app->close();
    co_return;
  });
  CheckDigest("download", got, pattern.DigestOf(total));
  return MakeSample(total, last - started.at, client_cpu, server_cpu);
}

// --- a plain Beast client, for the compression comparison -------------------------

// The client side of the protocol on Beast's stream directly, with
// permessage-deflate set as asked. Loop-bound, like the product's client.
class BeastTunnel {
 public:
  explicit BeastTunnel(const asio::any_io_executor& ex) : ws_(ex) {}

  // `write_buffer` is Beast's write_buffer_bytes: the size of the frames a message
  // is cut into (and masked in); 0 keeps Beast's default (4096), as the product does.
  asio::awaitable<void> Open(std::uint16_t port, bool compress_all, std::size_t write_buffer) {
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    auto [cec] = co_await tcp_stream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
    if (cec) Fail("beast connect: " + cec.message());
    // Turns off Nagle's algorithm, so a short last segment of a message is not held back until
    // earlier data has been acknowledged.
    tcp_stream.socket().set_option(tcp::no_delay(true));
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    // Messages below the threshold go out uncompressed: 0 compresses them all, the maximum none.
    // The extension is negotiated either way, so both variants go through the same handshake and
    // the check below applies to both.
    pmd.msg_size_threshold = compress_all ? 0 : std::numeric_limits<std::size_t>::max();
    // The extension is offered in the upgrade request, so this has to be set before
    // async_handshake.
    ws_.set_option(pmd);
    ws_.read_message_max(kReadLimit);
    if (write_buffer != 0) ws_.write_buffer_bytes(write_buffer);
    websocket::response_type answer;
    auto [hec] = co_await ws_.async_handshake(answer, "127.0.0.1:" + std::to_string(port), "/ws",
                                              kUseTuple);
    if (hec) Fail("beast handshake: " + hec.message());
    // A missing header reads as an empty value, in which the search finds nothing, so a server
    // that ignored the offer fails here too.
    const auto ext = answer[beast::http::field::sec_websocket_extensions];
    if (ext.find("permessage-deflate") == std::string_view::npos) {
      Fail("the server did not accept permessage-deflate");
    }
    ws_.text(true);
    co_await Read();  // the server's version record
    co_await Write(tunnel::EncodeVersion(tunnel::ClientVersion()));
  }

  asio::awaitable<std::string_view> Read() {
    // async_read appends to the buffer, so the previous message is dropped first. The returned
    // view points into `buffer_` and is valid until the next Read.
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, kUseTuple);
    if (ec) Fail("beast read: " + ec.message());
    co_return std::string_view(static_cast<const char*>(buffer_.cdata().data()), buffer_.size());
  }

  // Takes a view, so the text must live until the write completes. Passing a temporary inside the
  // co_await expression is fine, as it lasts until that whole expression has finished. Beast
  // allows one write at a time, which awaiting each call ensures.
  asio::awaitable<void> Write(std::string_view text) {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kUseTuple);
    if (ec) Fail("beast write: " + ec.message());
  }

  asio::awaitable<void> Close() {
    co_await ws_.async_close(websocket::close_code::normal, kUseTuple);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// The product's message loop (EncodeData per message) over the Beast client.
Sample UploadBeast(Loops& loops, std::uint16_t port, bool compress_all, std::size_t write_buffer,
                   const Pattern& pattern, std::uint64_t total) {
  auto sink = std::make_shared<Sink>(loops.peers.executor(), total);
  auto reached = sink->Reached();
  auto done = sink->Done();
  Spawn(loops.peers.executor(), sink->Run(), "bench sink");
  const std::string target = sink->Address();
  BeastTunnel tunnel(loops.client.executor());
  const ConnId id = NewConnId().value();
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> {
    co_await tunnel.Open(port, compress_all, write_buffer);
    co_await tunnel.Write(tunnel::EncodeEst(id, tunnel::kProxyTypeSocks5, target, std::nullopt));
    co_await tunnel.Read();  // the SOCKS5 reply
  });
  const auto server_cpu0 = LoopCpu(loops.server);
  const auto client_cpu0 = LoopCpu(loops.client);
  const auto start = Clock::now();
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> {
    for (std::uint64_t off = 0; off < total; off += kPayload) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPayload, total - off));
      co_await tunnel.Write(tunnel::EncodeData(id, tunnel::kTagData, pattern.At(off, n)));
    }
  });
  const Clock::time_point end = Await(std::move(reached), "beast upload");
  const auto client_cpu = LoopCpu(loops.client) - client_cpu0;
  const auto server_cpu = LoopCpu(loops.server) - server_cpu0;
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> {
    co_await tunnel.Write(tunnel::EncodeFinish(id));
    co_await tunnel.Close();
  });
  CheckDigest("beast upload", Await(std::move(done), "beast upload end"),
              pattern.DigestOf(total));
  return MakeSample(total, end - start, client_cpu, server_cpu);
}

// Data messages through deflate with a fresh context each (no context
// takeover), a 32 KiB window and the given level and memory level: their size
// as a share of the text, and the payload bytes per second one core gets through.
struct DeflateStats {
  double ratio = 0;
  double mb_per_s = 0;
};

DeflateStats MeasureDeflate(const Pattern& pattern, int level, int mem_level) {
  constexpr int kMessages = 16;
  std::size_t text_bytes = 0;
  std::size_t packed_bytes = 0;
  std::vector<std::uint8_t> out;
  const auto start = Clock::now();
  for (int m = 0; m < kMessages; ++m) {
    const std::string text =
        tunnel::EncodeData(ConnId(), tunnel::kTagData, pattern.At(m * 77777, kPayload));
    beast::zlib::deflate_stream deflater;
    deflater.reset(level, 15, mem_level, beast::zlib::Strategy::normal);
    out.resize(text.size() * 2 + 64);
    beast::zlib::z_params zs;
    zs.next_in = text.data();
    zs.avail_in = text.size();
    zs.next_out = out.data();
    zs.avail_out = out.size();
    boost::system::error_code ec;
    deflater.write(zs, beast::zlib::Flush::sync, ec);
    if (ec) Fail("deflate: " + ec.message());
    text_bytes += text.size();
    packed_bytes += out.size() - zs.avail_out;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(packed_bytes) / static_cast<double>(text_bytes),
          static_cast<double>(kMessages * kPayload) / 1e6 / seconds};
}

// --- reporting ----------------------------------------------------------------

struct Options {
  std::uint64_t mib = 256;
  std::uint64_t compress_mib = 16;
  int runs = 3;
  bool compression = true;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Captures `i` by reference and moves it on to the value, so the outer loop does not take that
    // value for an option. Text without a leading number makes strtol return 0 and is refused
    // together with zero and negative numbers.
    auto value = [&]() -> long {
      if (i + 1 >= argc) Fail(fmt::format("{} needs a value", arg));
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v <= 0) Fail(fmt::format("{} needs a positive number", arg));
      return v;
    };
    if (arg == "--mib") {
      o.mib = static_cast<std::uint64_t>(value());
    } else if (arg == "--compress-mib") {
      o.compress_mib = static_cast<std::uint64_t>(value());
    } else if (arg == "--runs") {
      o.runs = static_cast<int>(value());
    } else if (arg == "--no-compress") {
      o.compression = false;
    } else {
      Fail(fmt::format("unknown argument {} (use --mib N, --compress-mib N, --runs R, "
                       "--no-compress)",
                       arg));
    }
  }
  return o;
}

// Picks a whole run by its throughput, so the CPU shares shown belong to that same run. With 3
// runs it is index 1; with 4 it is index 2, the faster of the middle two. The list must not be
// empty, which ParseOptions ensures by refusing a run count of 0.
Sample Median(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.mb_per_s < b.mb_per_s; });
  return samples[samples.size() / 2];
}

template <class Fn>
Sample Measure(std::string_view name, std::uint64_t bytes, int runs, Fn&& run) {
  // `run` chooses its own transfer size, and `bytes` is used just for the printed line, so the
  // caller has to pass the same figure to both. A digest mismatch ends the process inside `run`,
  // which is why the word "verified" can be printed without a check here.
  std::vector<Sample> samples;
  std::string each;
  for (int r = 0; r < runs; ++r) {
    samples.push_back(run());
    each += fmt::format("{}{:.0f}", r ? " " : "", samples.back().mb_per_s);
  }
  const Sample m = Median(samples);
  fmt::print("{:<44} {:>8.0f} MB/s  client core {:>4.0f}%  server core {:>4.0f}%  [runs: {}]\n",
             name, m.mb_per_s, m.client_cpu * 100, m.server_cpu * 100, each);
  fmt::print("{:<44} {} MiB per run, byte count and crc32c verified\n", "", bytes >> 20);
  // Shows a result as soon as it is known, even when the output goes to a pipe or a file and is
  // buffered.
  std::fflush(stdout);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  const Pattern random(Pattern::Kind::kRandom);
  const std::uint64_t total = opt.mib << 20;

  Loops loops;
  tools::loopback::LoopbackOptions server_options;
  server_options.listen = "127.0.0.1:0";
  server_options.record = false;
  tools::loopback::LoopbackServer server(loops.server.executor(), server_options);
  RunSync<void>(loops.server, [&]() -> asio::awaitable<void> {
    if (auto listening = server.Listen(); !listening) {
      Fail("listen: " + listening.error().text);
    }
    Spawn(loops.server.executor(), server.Serve(), "loopback");
    co_return;
  });
  const std::uint16_t port = server.Port();

  fmt::print("Tunnel throughput on loopback: {} KiB payloads per \"data\" message, median of {} "
             "runs\n\n",
             kPayload / 1024, opt.runs);
  const ClientPtr wsc = DialProduct(loops, port);
  Measure("upload   (WebSocketClient -> server -> sink)", total, opt.runs,
          [&] { return UploadProduct(loops, wsc, random, total); });
  Measure("download (source -> server -> WebSocketClient)", total, opt.runs,
          [&] { return DownloadProduct(loops, wsc, random, total); });
  RunSync<void>(loops.client, [&]() -> asio::awaitable<void> { co_await wsc->Close(); });

  if (opt.compression) {
    const Pattern text(Pattern::Kind::kText);
    const std::uint64_t small = opt.compress_mib << 20;
    fmt::print("\nOutgoing compression (Beast client, upload, EncodeData per message):\n");
    for (const auto& [name, pattern] : {std::pair{"random", &random}, std::pair{"text", &text}}) {
      // Beast's defaults (what the product would use), then the fastest setting.
      for (const auto& [level, mem_level] : {std::pair{8, 4}, std::pair{1, 8}}) {
        const DeflateStats d = MeasureDeflate(*pattern, level, mem_level);
        fmt::print("  deflate alone (level {}, memory level {}), {} payload: a message shrinks to "
                   "{:.0f}% of its text, {:.0f} MB/s of payload on one core\n",
                   level, mem_level, name, d.ratio * 100, d.mb_per_s);
      }
    }
    fmt::print("\n");
    const Sample off_random = Measure("random payload, compression off", total, opt.runs, [&] {
      return UploadBeast(loops, port, false, 0, random, total);
    });
    const Sample all_random = Measure("random payload, every message compressed", small,
                                      opt.runs, [&] {
                                        return UploadBeast(loops, port, true, 0, random, small);
                                      });
    const Sample off_text = Measure("text payload, compression off", total, opt.runs, [&] {
      return UploadBeast(loops, port, false, 0, text, total);
    });
    const Sample all_text = Measure("text payload, every message compressed", small, opt.runs, [&] {
      return UploadBeast(loops, port, true, 0, text, small);
    });
    fmt::print("\ncompression costs: random payload {:.1f}x, text payload {:.1f}x slower\n",
               off_random.mb_per_s / all_random.mb_per_s, off_text.mb_per_s / all_text.mb_per_s);
    fmt::print("\nFor reference, frame size (Beast client, upload, random payload, "
               "no compression):\n");
    Measure("64 KiB write buffer (one frame per message)", total, opt.runs, [&] {
      return UploadBeast(loops, port, false, 64 * 1024, random, total);
    });
  }
  server.Stop();
  loops.client.Stop();
  loops.peers.Stop();
  loops.server.Stop();
  return 0;
}
