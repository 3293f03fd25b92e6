// Connecting, version check, running and stopping one client instance.
#include "client/client.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/terminal.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/listen.hpp"
#include "net/transport.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "term/log.hpp"
#include "tunnel/heartbeat.hpp"
#include "tunnel/tunnel_mux.hpp"
#include "tunnel/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

constexpr std::string_view kListening = "listening on local address for incoming proxy requests.";
constexpr std::string_view kEstablishing = "establishing connection error: ";

std::chrono::steady_clock::duration Until(Deadline deadline) {
  return std::max(deadline - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration{});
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

ClientInstance::ClientInstance() {
  // The loop is the last member: made only once the others are.
  shutdown_done_ = std::make_unique<asio::steady_timer>(loop_->executor(),
                                                        asio::steady_timer::time_point::max());
}

ClientInstance::~ClientInstance() {
  // Whatever still runs (an application connection that never spoke, say) ends
  // with the loop. I/O objects must go before the loop they belong to: what a
  // pending coroutine still holds goes when the loop destroys it.
  loop_->Halt();
  mux_.reset();
  heartbeat_.reset();
  http_server_.reset();
  listener_.reset();
  record_.reset();
  signals_.reset();
  shutdown_done_.reset();
  loop_.reset();
}

Error ClientInstance::Connect(Options& options, Deadline deadline) {
  return RunSync<Error>(*loop_, [&]() -> asio::awaitable<Error> {
    if (!options.ConnectionKey.empty()) {
      net::SetHeader(options.RemoteHeaders, "Key", options.ConnectionKey);
    }
    auto [http, transport] = NewHttpClient();
    if (options.RemoteUrl.scheme() == "wss" && options.SkipTLSVerify) {
      transport->tls.insecure_skip_verify = true;
      log::Warn(kSkipVerifyWarning);
    }
    if (auto plugin = GetOptionPlugin()) {
      if (auto err = plugin->OnOptionSet(options)) co_return err;
    }
    if (auto plugin = GetRequestPlugin()) {
      auto err = co_await plugin->BeforeRequest(*http, *transport, options.RemoteUrl,
                                                options.RemoteHeaders);
      if (err) co_return err;
    }
    auto [mux, err] = co_await tunnel::TunnelMux::Dial(options.RemoteUrl.buffer(), *http,
                                                       options.RemoteHeaders, Until(deadline));
    if (err) co_return Error::Wrap(std::string(kEstablishing) + "%w", err);
    mux_ = std::move(mux);
    co_return Error();
  });
}

Error ClientInstance::NegotiateVersion(Deadline deadline, std::string_view remote) {
  if (!mux_) return Error::New("not connected");
  auto answer = RunSync<boost::system::result<tunnel::VersionNeg>>(
      *loop_, [&]() -> asio::awaitable<boost::system::result<tunnel::VersionNeg>> {
        auto exchanged = co_await tunnel::ExchangeVersion(mux_->socket(), Until(deadline));
        co_return exchanged;
      });
  if (!answer) return Error::FromCode(answer.error());
  const tunnel::VersionNeg& server = *answer;
  if (auto plugin = GetVersionPlugin()) return plugin->OnServerVersion(server);
  log::Info("server version", {log::F("compatible version code", server.CompVersion),
                               log::F("version code", server.VersionCode),
                               log::F("version number", server.Version)});
  if (server.CompVersion > tunnel::kVersionCode || server.VersionCode < tunnel::kVersionCode) {
    return Error::New(std::string(kIncompatible));
  }
  if (server.Version != tunnel::kVersion) {
    log::Warn("different version of client and server vantrel",
              {log::F("client vantrel version", tunnel::kVersion),
               log::F("server vantrel version", server.Version)});
  }
  if (server.EnableStatusPage) {
    const std::string text = std::string(remote) + "/status";
    auto status = boost::urls::parse_uri_reference(text);
    if (!status) return Error::New(status.error().message());
    boost::urls::url endpoint = *status;
    endpoint.set_scheme("http");
    log::Info("server status is available, you can visit the endpoint to get status.",
              {log::F("endpoint", RedactUrl(endpoint.buffer()))});
  }
  return Error();
}

void ClientInstance::Task(asio::awaitable<void> work, std::string_view what) {
  // Whichever task ends first stops the whole client.
  ++tasks_;
  Spawn(loop_->executor(),
        [](ClientInstance* self, asio::awaitable<void> w) -> asio::awaitable<void> {
          co_await std::move(w);
          co_await self->ShutdownOnce(false);
          if (--self->tasks_ == 0) self->tasks_ended_.set_value();
        }(this, std::move(work)),
        what);
}

Error ClientInstance::Start(const Options& options) {
  if (!mux_) return Error::New("not connected");
  return RunSync<Error>(*loop_, [&]() -> asio::awaitable<Error> {
    auto ex = loop_->executor();
    // The local ports first: one that cannot be bound is the starter's to know.
    auto listener = std::make_shared<proxy::Listener>(ex);
    Error bind_err = listener->Listen(options.LocalSocks5Addr);
    std::shared_ptr<net::HttpServer> server;
    record_ = proxy::NewConnRecord();
    if (!bind_err && options.HttpEnabled) {
      server = std::make_shared<net::HttpServer>(
          ex, std::make_shared<proxy::HttpFrontend>(mux_, record_));
      bind_err = server->Listen(options.LocalHttpAddr);
    }
    if (bind_err) {
      log::Error(bind_err.Message());
      co_await mux_->Close();
      co_return bind_err;
    }
    if (net::ReachableFromOtherMachines(listener->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepSocks5Local),
                {log::F("address", options.LocalSocks5Addr)});
    }
    if (server && net::ReachableFromOtherMachines(server->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepHttpLocal),
                {log::F("address", options.LocalHttpAddr)});
    }

    Task([](ClientInstance* self, std::shared_ptr<tunnel::TunnelMux> mux) -> asio::awaitable<void> {
      auto ec = co_await mux->Run(kReadLimit);
      if (ec && !self->stop_requested_) {
        log::Error("error websocket read:" + ec.message());
      }
    }(this, mux_), "tunnel reader");

    heartbeat_ = std::make_shared<tunnel::Heartbeat>(mux_->socket().shared_from_this());
    Task([](std::shared_ptr<tunnel::Heartbeat> beat) -> asio::awaitable<void> {
      auto ec = co_await beat->Run();
      if (ec) {
        log::Info("heartbeat ending" + ec.message());
      }
    }(heartbeat_), "heartbeat");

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
        auto err = co_await s->Serve();
        if (err && !self->stop_requested_) log::Error(err.Message());
      }(this, server), "http proxy");
    }

    listener_ = listener;
    auto on_listening = [addr = options.LocalSocks5Addr, http = options.HttpEnabled] {
      log::Fields fields{log::F("socks5 listen address", addr)};
      if (http) fields.push_back(log::F("https listen address", addr));
      log::Info(kListening, std::move(fields));
    };
    Task([](ClientInstance* self, std::shared_ptr<proxy::Listener> l,
            std::shared_ptr<proxy::ConnRecord> record, std::shared_ptr<tunnel::TunnelMux> mux,
            bool http, std::function<void()> listening) -> asio::awaitable<void> {
      auto err = co_await l->Serve(record, mux, http, std::move(listening));
      if (err && !self->stop_requested_) {
        log::Error(err.Message());
      }
    }(this, listener, record_, mux_, options.HttpEnabled, on_listening), "socks5 listener");

    closed_ = false;
    co_return Error();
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

asio::awaitable<void> ClientInstance::Shutdown(bool wait) {
  if (listener_) co_await listener_->Close(wait);
  if (http_server_) co_await http_server_->Shutdown();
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

Error ClientInstance::CloseTunnel() {
  if (!mux_) return Error();
  auto ec = RunSync<boost::system::error_code>(
      *loop_, [&]() -> asio::awaitable<boost::system::error_code> {
        auto closed = co_await mux_->socket().Close();
        co_return closed;
      });
  return ec ? Error::FromCode(ec) : Error();
}

}  // namespace vantrel::client
