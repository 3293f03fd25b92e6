// Connecting, version check, running and stopping one client instance.
#include "client/client.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/terminal.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/listen.hpp"
#include "net/transport.hpp"
#include "proxy/bypass_list.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "status/monitor.hpp"
#include "status/status_handler.hpp"
#include "term/log.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/heartbeat.hpp"
#include "tunnel/tunnel_link.hpp"
#include "tunnel/tunnel_mux.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>

namespace vantrel::client {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Logged once for each listener bound to an address other machines can reach.
constexpr std::string_view kReachableFormat =
    "the local proxy is reachable from other machines without authentication; to keep it "
    "local, listen on a loopback address ({}).";
constexpr std::string_view kKeepSocks5Local = "--addr 127.0.0.1:1080";
constexpr std::string_view kKeepHttpLocal = "--http-addr 127.0.0.1:1086";
constexpr std::string_view kStatusReachable =
    "the status page is reachable from other machines without authentication and shows the "
    "targets of every connection; to keep it local, listen on a loopback address (--status-addr "
    "127.0.0.1:{}).";
constexpr std::string_view kStatusListening = "status page listening on local address.";
// With the status page on, a ping goes to the server this often, so the page
// shows a round trip even while traffic keeps the tunnel from falling silent.
constexpr int kStatusPingSeconds = 15;

constexpr std::string_view kListening = "listening on local address for incoming proxy requests.";
constexpr std::string_view kEstablishing = "establishing connection error: ";
constexpr std::string_view kNotConnected = "not connected";
constexpr std::string_view kReadError = "error websocket read:";

std::chrono::steady_clock::duration Until(Deadline deadline) {
  return std::max(deadline - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration{});
}

// A back-off step with jitter (80-120 %), so clients that lost the same
// server do not all dial again at the same instant.
std::chrono::steady_clock::duration Jitter(std::chrono::steady_clock::duration step) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * factor(random));
}

std::string Millis(std::chrono::steady_clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

HttpClientAndTransport NewHttpClient() {
  auto transport = std::make_shared<net::Transport>();
  transport->proxy = net::ProxyFromEnvironment;
  transport->dial_timeout = std::chrono::seconds(30);
  transport->keep_alive = std::chrono::seconds(30);
  transport->fast_fallback = true;
  transport->attempt_http2 = true;
  transport->max_idle_conns = 100;
  transport->idle_conn_timeout = std::chrono::seconds(90);
  transport->tls_handshake_timeout = std::chrono::seconds(10);
  transport->expect_continue_timeout = std::chrono::seconds(1);
  auto client = std::make_shared<net::HttpClient>();
  client->transport = transport;
  client->timeout = std::chrono::milliseconds(0);  // no overall limit: the dial's deadline does
  return {std::move(client), std::move(transport)};
}

ClientInstance::ClientInstance(Periods periods)
    : periods_(periods), monitor_(std::make_shared<status::Monitor>()) {
  // The loop is the last member: made only once the others are.
  shutdown_done_ = std::make_unique<asio::steady_timer>(loop_->executor(),
                                                        asio::steady_timer::time_point::max());
  stop_wake_ = std::make_unique<asio::steady_timer>(loop_->executor(),
                                                    asio::steady_timer::time_point::max());
  sample_timer_ = std::make_unique<asio::steady_timer>(loop_->executor());
}

ClientInstance::~ClientInstance() {
  // Whatever still runs (an application connection that never spoke, say) ends
  // with the loop. I/O objects must go before the loop they belong to: what a
  // pending coroutine still holds goes when the loop destroys it.
  loop_->Halt();
  mux_.reset();
  link_.reset();
  heartbeat_.reset();
  liveness_.reset();
  http_server_.reset();
  status_server_.reset();
  listener_.reset();
  record_.reset();
  signals_.reset();
  shutdown_done_.reset();
  stop_wake_.reset();
  sample_timer_.reset();
  loop_.reset();
}

asio::awaitable<Outcome<std::shared_ptr<tunnel::TunnelMux>>> ClientInstance::Dial(
    Options& options, Deadline deadline) {
  if (!options.ConnectionKey.empty()) {
    net::SetHeader(options.RemoteHeaders, "Key", options.ConnectionKey);
  }
  auto [http, transport] = NewHttpClient();
  if (options.RemoteUrl.scheme() == "wss" && options.SkipTLSVerify) {
    transport->tls.insecure_skip_verify = true;
    log::Warn(kSkipVerifyWarning);
  }
  if (auto plugin = GetOptionPlugin()) {
    auto seen = plugin->OnOptionSet(options);
    if (!seen) co_return std::move(seen).error();
  }
  if (auto plugin = GetRequestPlugin()) {
    auto prepared = co_await plugin->BeforeRequest(*http, *transport, options.RemoteUrl,
                                                   options.RemoteHeaders);
    if (!prepared) co_return std::move(prepared).error();
  }
  auto mux = co_await tunnel::TunnelMux::Dial(options.RemoteUrl.buffer(), *http,
                                              options.RemoteHeaders, Until(deadline));
  if (!mux) co_return std::move(mux).error().Prefixed(kEstablishing);
  co_return mux;
}

Outcome<void> ClientInstance::Connect(Options& options, Deadline deadline) {
  auto routes = proxy::BypassList::Parse(options.Bypass);
  if (!routes) return std::move(routes).error();
  direct_ = std::make_shared<const proxy::BypassList>(*std::move(routes));
  original_ = options;
  return RunSync<Outcome<void>>(*loop_, [&]() -> asio::awaitable<Outcome<void>> {
    auto mux = co_await Dial(options, deadline);
    if (!mux) co_return std::move(mux).error();
    mux_ = *std::move(mux);
    co_return Outcome<void>();
  });
}

Outcome<void> ClientInstance::NegotiateVersion(Deadline deadline, std::string_view remote) {
  if (!mux_) return Failure::Text(std::string(kNotConnected));
  auto answer = RunSync<boost::system::result<tunnel::VersionNeg>>(
      *loop_, [&]() -> asio::awaitable<boost::system::result<tunnel::VersionNeg>> {
        auto exchanged = co_await tunnel::ExchangeVersion(mux_->socket(), Until(deadline));
        co_return exchanged;
      });
  if (!answer) return Failure(answer.error());
  remote_ = RedactUrl(remote);
  return JudgeVersion(*answer, remote);
}

Outcome<void> ClientInstance::JudgeVersion(const tunnel::VersionNeg& server,
                                           std::string_view remote) const {
  if (auto plugin = GetVersionPlugin()) return plugin->OnServerVersion(server);
  log::Info("server version", {log::F("compatible version code", server.CompVersion),
                               log::F("version code", server.VersionCode),
                               log::F("version number", server.Version)});
  if (server.CompVersion > tunnel::kVersionCode || server.VersionCode < tunnel::kVersionCode) {
    return Failure::Text(std::string(kIncompatible));
  }
  if (server.Version != tunnel::kVersion) {
    log::Warn("different version of client and server vantrel",
              {log::F("client vantrel version", tunnel::kVersion),
               log::F("server vantrel version", server.Version)});
  }
  if (server.EnableStatusPage) {
    const std::string text = std::string(remote) + "/status";
    auto status = boost::urls::parse_uri_reference(text);
    if (!status) return Failure::Text(status.error().message());
    boost::urls::url endpoint = *status;
    endpoint.set_scheme("http");
    log::Info("server status is available, you can visit the endpoint to get status.",
              {log::F("endpoint", RedactUrl(endpoint.buffer()))});
  }
  return {};
}

void ClientInstance::Task(asio::awaitable<void> work, std::string_view what) {
  // Whichever task ends first stops the whole client.
  ++tasks_;
  Spawn(loop_->executor(),
        [](ClientInstance* self, asio::awaitable<void> w) -> asio::awaitable<void> {
          co_await std::move(w);
          // The first task to end before any stop ends the client on its own.
          if (self->shutdown_ == ShutdownState::not_run && !self->closed_.load()) {
            self->failed_ = true;
          }
          co_await self->ShutdownOnce(false);
          if (--self->tasks_ == 0) self->tasks_ended_.set_value();
        }(this, std::move(work)),
        what);
}

Outcome<void> ClientInstance::Start(const Options& options) {
  if (!mux_) return Failure::Text(std::string(kNotConnected));
  return RunSync<Outcome<void>>(*loop_, [&]() -> asio::awaitable<Outcome<void>> {
    auto ex = loop_->executor();
    // The local ports first: one that cannot be bound is the starter's to know.
    auto listener = std::make_shared<proxy::Listener>(ex, periods_.local);
    listener->SetEarlyReply(options.EarlyReply);
    listener->SetDirectRoutes(direct_);
    if (options.Auth) listener->RequireAuth(*options.Auth);
    Outcome<void> bound = listener->Listen(options.LocalSocks5Addr);
    std::shared_ptr<net::HttpServer> server;
    record_ = proxy::NewConnRecord();
    link_ = std::make_shared<tunnel::TunnelLink>(ex);
    link_->Up(mux_);
    if (bound && options.HttpEnabled) {
      auto frontend =
          std::make_shared<proxy::HttpFrontend>(link_, record_, periods_.local.down_wait);
      frontend->SetEarlyReply(options.EarlyReply);
      frontend->SetDirectRoutes(direct_);
      if (options.Auth) frontend->RequireAuth(*options.Auth);
      server = std::make_shared<net::HttpServer>(ex, frontend, periods_.local.handshake_limit);
      bound = server->Listen(options.LocalHttpAddr);
    }
    std::shared_ptr<net::HttpServer> status_server;
    if (bound && !options.StatusAddr.empty()) {
      status::ProxyEndpoints proxies{listener->LocalEndpoint(), std::nullopt, options.Bypass};
      if (server) proxies.http = server->LocalEndpoint();
      status_server = std::make_shared<net::HttpServer>(
          ex, std::make_shared<status::StatusHandler>(monitor_, std::move(proxies)),
          periods_.local.handshake_limit);
      bound = status_server->Listen(options.StatusAddr);
    }
    if (!bound) {
      log::Error(bound.error().text);
      co_await mux_->Close();
      co_return bound;
    }
    // With authentication the proxy is meant to be shared.
    if (!options.Auth && net::ReachableFromOtherMachines(listener->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepSocks5Local),
                {log::F("address", options.LocalSocks5Addr)});
    }
    if (!options.Auth && server && net::ReachableFromOtherMachines(server->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepHttpLocal),
                {log::F("address", options.LocalHttpAddr)});
    }

    TunnelUp(false);
    Spawn(ex, SampleStatus(), "status sampler");
    if (status_server) {
      const auto local = status_server->LocalEndpoint();
      if (net::ReachableFromOtherMachines(local)) {
        log::Warn(fmt::format(kStatusReachable, local.port()),
                  {log::F("address", options.StatusAddr)});
      }
      const std::string host = local.address().to_string();
      const std::string where = local.address().is_v6()
                                    ? fmt::format("[{}]:{}", host, local.port())
                                    : fmt::format("{}:{}", host, local.port());
      log::Info(kStatusListening, {log::F("status address", where)});
      status_server_ = status_server;
      Task([](ClientInstance* self, std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        const Failure ended = co_await s->Serve();
        if (!self->stop_requested_) log::Error(ended.text);
      }(this, status_server), "status page");
    }

    Task(RunTunnel(), "tunnel reader");
    if (!reconnect_) {
      // One tunnel for the client's life: its heartbeat is one of the client's tasks.
      heartbeat_ = std::make_shared<tunnel::Heartbeat>(mux_->socket().shared_from_this());
      Task([](std::shared_ptr<tunnel::Heartbeat> beat) -> asio::awaitable<void> {
        auto ec = co_await beat->Run();
        if (ec) {
          log::Info("heartbeat ending" + ec.message());
        }
      }(heartbeat_), "heartbeat");
    }

    if (terminal::IsTerminal(STDOUT_FILENO)) {
      auto view = term::NewPLog(record_);
      view_ = view;
      previous_log_ = log::SetOutput(view);
      // Raw pointers: both live in this record as long as the client runs.
      record_->OnChange = [view = view.get(), record = record_.get()](const proxy::ConnStatus&) {
        view->SetLogBuffer(*record);
        view->Writer.Flush();
      };
    } else {
      record_->OnChange = [](const proxy::ConnStatus& status) {
        log::Trace(status.IsNew ? "new proxy connection" : "close proxy connection",
                   {log::F("address", status.Address)});
      };
    }

    if (options.HttpEnabled) {
      log::Info(kListening, {log::F("http listen address", options.LocalHttpAddr)});
      http_server_ = server;
      Task([](ClientInstance* self, std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        const Failure ended = co_await s->Serve();
        // Closed on purpose (the tunnel was lost, say): nothing to report.
        if (!self->stop_requested_ && ended.code != net::Errc::server_closed) {
          log::Error(ended.text);
        }
      }(this, server), "http proxy");
    }

    listener_ = listener;
    auto on_listening = [addr = options.LocalSocks5Addr, http = options.HttpEnabled] {
      log::Fields fields{log::F("socks5 listen address", addr)};
      if (http) fields.push_back(log::F("https listen address", addr));
      log::Info(kListening, std::move(fields));
    };
    Task([](ClientInstance* self, std::shared_ptr<proxy::Listener> l,
            std::shared_ptr<proxy::ConnRecord> record, std::shared_ptr<tunnel::TunnelLink> link,
            bool http, std::function<void()> listening) -> asio::awaitable<void> {
      const Failure ended = co_await l->Serve(record, link, http, std::move(listening));
      if (!self->stop_requested_ && ended.code != tunnel::Errc::stopped) {
        log::Error(ended.text);
      }
    }(this, listener, record_, link_, options.HttpEnabled, on_listening), "socks5 listener");

    closed_ = false;
    co_return Outcome<void>();
  });
}

asio::awaitable<void> ClientInstance::ShutdownOnce(bool wait) {
  if (shutdown_ == ShutdownState::done) co_return;
  if (shutdown_ == ShutdownState::running) {
    while (shutdown_ != ShutdownState::done) co_await shutdown_done_->async_wait(kUseTuple);
    co_return;
  }
  shutdown_ = ShutdownState::running;
  co_await Shutdown(wait);
  shutdown_ = ShutdownState::done;
  shutdown_done_->cancel();
}

asio::awaitable<void> ClientInstance::RunTunnel() {
  while (true) {
    const std::shared_ptr<tunnel::TunnelMux> mux = mux_;
    auto socket = mux->socket().shared_from_this();
    if (reconnect_) {
      // Each tunnel has its own heartbeat; a send that fails only ends it, the reader sees why.
      heartbeat_ = std::make_shared<tunnel::Heartbeat>(socket);
      Spawn(
          loop_->executor(),
          [](std::shared_ptr<tunnel::Heartbeat> beat) -> asio::awaitable<void> {
            co_await beat->Run();
          }(heartbeat_),
          "heartbeat");
    }
    liveness_ = std::make_shared<tunnel::Liveness>(socket, remote_, periods_.liveness);
    Spawn(loop_->executor(), [](std::shared_ptr<tunnel::Liveness> live) -> asio::awaitable<void> {
      co_await live->Run();
    }(liveness_), "liveness");

    const boost::system::error_code ec = co_await mux->Run(kReadLimit);
    liveness_->Stop();
    monitor_->TunnelDown(0);
    // A stop closed the tunnel: nothing was lost.
    if (ec == tunnel::Errc::stopped) co_return;
    // Silence was logged when the server was given up.
    if (ec && !liveness_->gave_up() && !stop_requested_) {
      log::Error(std::string(kReadError) + ec.message());
    }
    if (!reconnect_ || stopping_) co_return;
    heartbeat_->Stop();
    link_->Down();
    const Outcome<void> reconnected = co_await Reconnect();
    if (!reconnected) {
      log::Error(reconnected.error().text);
      co_return;
    }
    if (stopping_) co_return;
  }
}

template <class T>
asio::awaitable<std::optional<T>> ClientInstance::UnlessStopped(asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  if (stopping_) co_return std::nullopt;
  auto raced = co_await (std::move(step) || stop_wake_->async_wait(kUseTuple));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<Outcome<void>> ClientInstance::Reconnect() {
  auto step = periods_.first_retry;
  asio::steady_timer pause(loop_->executor());
  while (!stopping_) {
    const auto delay = Jitter(step);
    step = std::min(step * 2, periods_.max_retry);
    log::Info(kReconnecting, {log::F("remote", remote_), log::F("delay", Millis(delay))});
    pause.expires_after(delay);
    if (!co_await UnlessStopped(pause.async_wait(kUseTuple))) co_return Outcome<void>();

    // Every attempt starts from the options as given: the plug-ins run again.
    Options options = original_;
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectLimit;
    auto dialled = co_await UnlessStopped(Dial(options, deadline));
    if (!dialled) co_return Outcome<void>();
    if (!*dialled) {
      Failure failed = std::move(*dialled).error();
      if (failed.code == tunnel::Errc::key_rejected) co_return failed;
      log::Error(failed.text);
      continue;
    }
    std::shared_ptr<tunnel::TunnelMux> mux = **std::move(dialled);
    auto answer = co_await UnlessStopped(tunnel::ExchangeVersion(mux->socket(), Until(deadline)));
    if (!answer || stopping_) {
      mux->socket().Abort();
      co_return Outcome<void>();
    }
    if (!*answer) {
      log::Error(answer->error().message());
      mux->socket().Abort();
      continue;
    }
    if (auto judged = JudgeVersion(**answer, remote_); !judged) {
      co_await mux->Close();
      co_return judged;
    }
    log::Info(kConnected, {log::F("remote", remote_)});
    mux_ = std::move(mux);
    TunnelUp(true);
    link_->Up(mux_);
    co_return Outcome<void>();
  }
  co_return Outcome<void>();
}

void ClientInstance::TunnelUp(bool reconnected) {
  mux_->SetObserver(monitor_->ObserverFor(0));
  monitor_->TunnelUp(0, remote_, reconnected);
}

asio::awaitable<void> ClientInstance::SampleStatus() {
  auto next = std::chrono::steady_clock::now();
  for (int second = 1; !stopping_; ++second) {
    monitor_->Sample();
    if (mux_) {
      monitor_->SetPingRoundTrip(0, mux_->socket().LastPingRoundTrip());
      if (status_server_ && second % kStatusPingSeconds == 0 && !mux_->ended()) {
        mux_->socket().Ping();
      }
    }
    next += std::chrono::seconds(1);
    sample_timer_->expires_at(next);
    auto [ec] = co_await sample_timer_->async_wait(kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ClientInstance::Shutdown(bool wait) {
  stopping_ = true;
  stop_wake_->cancel();
  sample_timer_->cancel();
  if (liveness_) liveness_->Stop();
  if (listener_) co_await listener_->Close(wait);
  // Requests still waiting for a tunnel that is down are refused now, so the
  // HTTP proxy's shutdown does not wait for them.
  if (link_) link_->Close();
  if (http_server_) co_await http_server_->Shutdown();
  if (status_server_) co_await status_server_->Shutdown();
  if (heartbeat_) heartbeat_->Stop();
  if (mux_) co_await mux_->Close();
  if (view_) {
    log::SetOutput(previous_log_);
    {
      // Relays that outlive the stop no longer redraw the view.
      std::lock_guard lock(record_->Mutex());
      record_->OnChange = nullptr;
    }
    view_.reset();
  }
}

void ClientInstance::Stop(bool wait) {
  if (closed_.exchange(true)) return;
  RunSync<void>(*loop_, [&]() -> asio::awaitable<void> {
    stop_requested_ = true;
    co_await ShutdownOnce(wait);
  });
}

void ClientInstance::CatchInterrupt() {
  if (!signals_) signals_ = std::make_shared<asio::signal_set>(loop_->executor(), SIGINT);
}

void ClientInstance::Wait() {
  CatchInterrupt();
  auto signals = signals_;
  Spawn(loop_->executor(),
        [](ClientInstance* self, std::shared_ptr<asio::signal_set> set) -> asio::awaitable<void> {
          bool first = true;
          while (true) {
            auto [ec, signo] = co_await set->async_wait(kUseTuple);
            if (ec) co_return;
            if (!first) std::exit(0);
            first = false;
            log::Info("press CTRL+C to force exit");
            // The stop waits for live relays; the next signal must still be heard.
            if (!self->closed_.exchange(true)) {
              self->stop_requested_ = true;
              Spawn(set->get_executor(), self->ShutdownOnce(true), "interrupt stop");
            }
          }
        }(this, signals),
        "signal task");
  if (tasks_.load() > 0) tasks_ended_.get_future().wait();
  asio::post(loop_->executor(), [signals] {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });
}

boost::system::error_code ClientInstance::CloseTunnel() {
  if (!mux_) return {};
  auto ec = RunSync<boost::system::error_code>(
      *loop_, [&]() -> asio::awaitable<boost::system::error_code> {
        auto closed = co_await mux_->socket().Close();
        co_return closed;
      });
  return ec;
}

}  // namespace vantrel::client
