// One tunnel of a client: dial, version exchange, the running tunnel and its redials.
#include "client/tunnel_unit.hpp"

#include "common/event_loop.hpp"
#include "net/http_client.hpp"
#include "status/monitor.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/heartbeat.hpp"
#include "tunnel/tunnel_link.hpp"
#include "tunnel/tunnel_mux.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <random>

namespace vantrel::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kEstablishing = "establishing connection error: ";
constexpr std::string_view kNoKeyGiven =
    "; no key was given (-key-file FILE, the VANTREL_KEY environment variable or \"key\" in the "
    "config file gives one)";
constexpr std::string_view kReconnectHint =
    " (is the server up? with -reconnect the client keeps trying until it is)";
constexpr std::string_view kReadError = "error websocket read:";
// Why a tunnel went down when the server closed it with a close frame (the status).
constexpr std::string_view kServerClosedReason = "the vantrel server closed the tunnel";
// A close frame from the server is its way of ending the tunnel, not a fault (the log).
constexpr std::string_view kServerClosed = "the server closed the tunnel.";
// How often a running tunnel reports its load for placement.
constexpr std::chrono::milliseconds kSamplePeriod{100};
// With the status page on, a ping goes to the server every this many samples (15 s).
constexpr int kStatusPingSamples = 150;

std::chrono::steady_clock::duration Until(Deadline deadline) {
  return std::max(deadline - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration{});
}

// A back-off step with jitter (80-120 %), so clients (and tunnels) that lost
// the same server do not all dial again at the same instant.
std::chrono::steady_clock::duration Jitter(std::chrono::steady_clock::duration step) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * factor(random));
}

std::string Millis(std::chrono::steady_clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

asio::awaitable<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

TunnelUnit::TunnelUnit(asio::any_io_executor ex, std::size_t index, std::size_t count,
                       Periods periods, bool reconnect, std::shared_ptr<UnitsShared> shared)
    : ex_(ex),
      index_(index),
      count_(count),
      periods_(periods),
      reconnect_(reconnect),
      shared_(std::move(shared)),
      link_(std::make_shared<tunnel::TunnelLink>(ex)) {}

TunnelUnit::~TunnelUnit() = default;

void TunnelUnit::Name(log::Fields& fields) const {
  if (count_ > 1) fields.push_back(log::F("tunnel", fmt::format("{} of {}", index_ + 1, count_)));
}

asio::awaitable<Outcome<void>> TunnelUnit::Dial(const Login& login, Deadline deadline) {
  login_used_ = login.generation;
  const Options& o = login.options;
  tunnel::MuxOptions mux_options;
  mux_options.flow.stall_limit = o.stall_limit;
  mux_options.flow.idle_limit = o.IdleLimit;
  // The budget on disk is the client's: each tunnel keeps its share.
  mux_options.flow.spill = o.spill_limit / static_cast<std::uint64_t>(std::max(1, o.tunnels));
  if (o.spill_limit > 0 && mux_options.flow.spill == 0) mux_options.flow.spill = 1;
  mux_options.spill_dir = o.spill_dir;
  auto mux = co_await tunnel::TunnelMux::Dial(login.url.buffer(), *login.http.client,
                                              login.headers, Until(deadline), mux_options);
  if (!mux) {
    Failure failed = std::move(mux).error();
    if (failed.code == tunnel::Errc::key_rejected && o.connection_key.empty()) {
      failed = std::move(failed).Suffixed(kNoKeyGiven);
    } else if (failed.code == tunnel::Errc::key_rejected && !o.key_source.empty()) {
      failed = std::move(failed).Suffixed(fmt::format("; the key came from {}", o.key_source));
    } else if (!reconnect_ && failed.code == boost::asio::error::connection_refused) {
      failed = std::move(failed).Suffixed(kReconnectHint);
    }
    co_return std::move(failed).Prefixed(kEstablishing);
  }
  mux_ = *std::move(mux);
  co_return Outcome<void>();
}

asio::awaitable<boost::system::result<tunnel::VersionRecord>> TunnelUnit::ExchangeVersion(
    Deadline deadline) {
  co_return co_await tunnel::ExchangeVersion(mux_->socket(), Until(deadline));
}

void TunnelUnit::Abort() {
  if (mux_) mux_->socket().Abort();
  mux_.reset();
}

asio::awaitable<boost::system::error_code> TunnelUnit::CloseTunnel() {
  if (!mux_) co_return boost::system::error_code();
  co_return co_await mux_->socket().Close();
}

void TunnelUnit::SetLive(bool live) {
  if (gauge_->live.exchange(live) == live) return;
  if (live) {
    ++shared_->live;
  } else {
    --shared_->live;
  }
}

TunnelLoad TunnelGauge::Load() const {
  const std::int64_t n = placed.load();
  return TunnelLoad{live.load(), waiting.load(), n > 0 ? static_cast<std::uint64_t>(n) : 0,
                    buffered.load(), recent_sent.load()};
}

void TunnelUnit::Start(std::function<void()> ended) {
  asio::co_spawn(ex_, Run(),
                 asio::bind_cancellation_slot(
                     stop_.slot(), [ended = std::move(ended)](std::exception_ptr e) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& failure) {
                           log::Error("task failed", {log::F("task", "tunnel"),
                                                      log::F("error", failure.what())});
                         }
                       }
                       ended();
                     }));
}

asio::awaitable<void> TunnelUnit::Run() {
  // A stop shows as an exception from whichever step it interrupts (below).
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Failure> refused;
  try {
    if (!mux_) refused = co_await Redial();
    while (!refused && !co_await Cancelled()) {
      const boost::system::error_code ec = co_await Serve();
      // Lost without reconnecting: the reason was logged, the client ends.
      if (ec == tunnel::Errc::stopped || !reconnect_) break;
      if (co_await Cancelled()) break;
      refused = co_await Redial();
    }
  } catch (const boost::system::system_error&) {
    // Stopped in the middle of a redial: a tunnel dialled meanwhile is not kept.
    SetLive(false);
    if (mux_ && !mux_->ended()) mux_->socket().Abort();
  }
  if (refused) {
    log::Error(refused->text);
    Failed(refused->text);
  }
}

void TunnelUnit::Failed(const std::string& reason) {
  if (shared_->monitor) shared_->monitor->TunnelFailed(static_cast<int>(index_), reason);
}

asio::awaitable<void> TunnelUnit::Companions(std::shared_ptr<tunnel::TunnelMux> mux,
                                             tunnel::Liveness& liveness) {
  tunnel::Heartbeat heartbeat(mux->socket().shared_from_this());
  const auto beat = [](tunnel::Heartbeat& h, bool quiet) -> asio::awaitable<void> {
    const auto ec = co_await h.Run();
    // A send that fails ends only the heartbeat; the reader sees why.
    if (ec && !quiet) log::Info("heartbeat ending" + ec.message());
  };
  co_await (beat(heartbeat, reconnect_) && liveness.Run() && Sample(std::move(mux)));
}

asio::awaitable<boost::system::error_code> TunnelUnit::Serve() {
  const std::shared_ptr<tunnel::TunnelMux> mux = mux_;
  log::Fields named{};
  Name(named);
  std::string remote = shared_->remote;
  if (count_ > 1) remote += fmt::format(" (tunnel {} of {})", index_ + 1, count_);
  tunnel::Liveness liveness(mux->socket().shared_from_this(), std::move(remote),
                            periods_.liveness);
  const int index = static_cast<int>(index_);
  if (shared_->monitor) {
    mux->SetObserver(shared_->monitor->ObserverFor(index));
    shared_->monitor->TunnelUp(index, shared_->remote, served_);
  }
  served_ = true;
  link_->Up(mux);
  SetLive(true);

  // The reader, and beside it its companions, which end with it: once it
  // returns, the `||` cancels them and awaits their end. Only Close ends the
  // reader (a stop must not cut it off mid-message), so nothing cancels it.
  boost::system::error_code ec;
  const auto read = [](tunnel::TunnelMux& m, boost::system::error_code& out,
                       const asio::any_io_executor& ex) -> asio::awaitable<void> {
    out = co_await asio::co_spawn(
        ex, m.Run(kReadLimit),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  };
  co_await (read(*mux, ec, ex_) || Companions(mux, liveness));
  SetLive(false);
  if (shared_->monitor) shared_->monitor->TunnelDown(index);
  if (ec == tunnel::Errc::stopped) co_return ec;
  // Silence was logged when the server was given up.
  if (liveness.gave_up()) {
    Failed(std::string(tunnel::kStoppedAnswering));
  } else if (!co_await Cancelled()) {
    const bool closed = !ec || ec == boost::beast::websocket::error::closed;
    if (closed) {
      log::Info(kServerClosed, std::move(named));
    } else {
      log::Error(std::string(kReadError) + ec.message(), std::move(named));
    }
    Failed(closed ? std::string(kServerClosedReason)
                  : std::string(kReadError) + " " + ec.message());
  }
  // Without reconnecting the link keeps the ended tunnel, so requests fail at once.
  if (reconnect_) link_->Down();
  co_return ec;
}

asio::awaitable<void> TunnelUnit::Sample(std::shared_ptr<tunnel::TunnelMux> mux) {
  asio::steady_timer sampler(ex_);
  std::uint64_t writes = mux->socket().SocketWrites();
  for (int sample = 1; !mux->ended(); ++sample) {
    sampler.expires_after(kSamplePeriod);
    auto [ec] = co_await sampler.async_wait(kUseTuple);
    if (ec || mux->ended()) break;
    if (shared_->monitor) {
      shared_->monitor->SetPingRoundTrip(static_cast<int>(index_),
                                         mux->socket().LastPingRoundTrip());
    }
    if (sample % kStatusPingSamples == 0 && shared_->status_pings.load()) mux->socket().Ping();
    gauge_->buffered = mux->Buffered();
    gauge_->waiting = mux->ReaderWaiting();
    if (shared_->monitor) {
      shared_->monitor->SetFlow(static_cast<int>(index_),
                                {mux->Spilled(), mux->Spilling(),
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     mux->ReaderWaited())});
    }
    const std::uint64_t now = mux->socket().SocketWrites();
    gauge_->recent_sent = now - writes;
    writes = now;
  }
  gauge_->buffered = 0;
  gauge_->waiting = false;
  gauge_->recent_sent = 0;
}

asio::awaitable<Outcome<std::shared_ptr<const Login>>> TunnelUnit::LoginForRedial() {
  auto current = shared_->login.Current();
  // Another tunnel is up, or renewed the login since this one last dialled:
  // that login still holds, and renewing it would log the others out.
  if (current && (shared_->live.load() > 0 || current->generation != login_used_)) {
    co_return current;
  }
  if (!shared_->login.BeginRenewal()) co_return std::shared_ptr<const Login>();
  const std::uint64_t generation = (current ? current->generation : 0) + 1;
  auto fresh = co_await LogIn(shared_->original, generation);
  shared_->login.EndRenewal(fresh ? *fresh : nullptr);
  co_return fresh;
}

asio::awaitable<std::optional<Failure>> TunnelUnit::Redial() {
  auto step = periods_.first_retry;
  asio::steady_timer pause(ex_);
  for (std::uint64_t attempt = 1; !co_await Cancelled(); ++attempt) {
    const auto delay = Jitter(step);
    if (shared_->monitor) {
      shared_->monitor->Redialling(
          static_cast<int>(index_), attempt,
          std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(delay));
    }
    step = std::min(step * 2, periods_.max_retry);
    log::Fields fields{log::F("remote", shared_->remote), log::F("delay", Millis(delay))};
    Name(fields);
    log::Info(kReconnecting, std::move(fields));
    pause.expires_after(delay);
    co_await pause.async_wait(kUseTuple);
    if (co_await Cancelled()) break;

    auto login = co_await LoginForRedial();
    if (!login) {
      Failure failed = std::move(login).error();
      if (failed.code == tunnel::Errc::key_rejected) co_return failed;
      log::Error(failed.text);
      Failed(failed.text);
      continue;
    }
    if (!*login) continue;  // another tunnel is logging in: its login comes next time
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectLimit;
    auto dialled = co_await Dial(**login, deadline);
    if (!dialled) {
      Failure failed = std::move(dialled).error();
      if (failed.code == tunnel::Errc::key_rejected) co_return failed;
      log::Error(failed.text);
      Failed(failed.text);
      continue;
    }
    auto answer = co_await ExchangeVersion(deadline);
    if (!answer) {
      log::Error(answer.error().message());
      Failed(answer.error().message());
      mux_->socket().Abort();
      continue;
    }
    if (auto judged = JudgeVersion(*answer, shared_->remote); !judged) {
      co_await mux_->Close();
      co_return std::move(judged).error();
    }
    log::Fields connected{log::F("remote", shared_->remote)};
    Name(connected);
    log::Info(kConnected, std::move(connected));
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

void TunnelUnit::Stop() {
  asio::post(ex_, [this] {
    // Run's waits end (a redial, the tunnel's companions); the reader ends with the close.
    stop_.emit(asio::cancellation_type::terminal);
    link_->Close();
    if (mux_ && !mux_->ended()) {
      Spawn(ex_, [](std::shared_ptr<tunnel::TunnelMux> mux) -> asio::awaitable<void> {
        co_await mux->Close();
      }(mux_), "tunnel close");
    }
  });
}

}  // namespace vantrel::client
