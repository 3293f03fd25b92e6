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
#include "tunnel/heart_beat.hpp"
#include "proxy/proxy_client_http.hpp"
#include "term/log.hpp"
#include "proxy/vantrel_client.hpp"
#include "tunnel/version.hpp"
#include "tunnel/websocket_client.hpp"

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

// Logged once for each listener bound to an address other machines can reach.
constexpr std::string_view kReachableFormat =
    "the local proxy is reachable from other machines without authentication; to keep it "
    "local, listen on a loopback address ({}).";
constexpr std::string_view kKeepSocks5Local = "--addr 127.0.0.1:1080";
constexpr std::string_view kKeepHttpLocal = "--http-addr 127.0.0.1:1086";

constexpr std::string_view kListening = "listening on local address for incoming proxy requests.";
constexpr std::string_view kEstablishing = "establishing connection error: %w";

Context Until(const asio::any_io_executor& ex, Deadline deadline) {
  return Context::WithTimeout(Context(), ex, deadline - std::chrono::steady_clock::now());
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
  client->timeout = std::chrono::milliseconds(0);  // no overall limit: the dial's context bounds it
  return {std::move(client), std::move(transport)};
}

std::shared_ptr<Handles> NewClientHandles() { return std::make_shared<Handles>(); }

Handles::Handles() = default;

Handles::~Handles() {
  // Whatever still runs (an application connection that never spoke, say) ends
  // with the loop. I/O objects must go before the loop they belong to: what a
  // pending coroutine still holds goes when the loop destroys it.
  loop_->Halt();
  wsc_.reset();
  hb_.reset();
  httpServer_.reset();
  cl_.reset();
  record_.reset();
  signals_.reset();
  loop_.reset();
}

Error Handles::CreateServerConn(Options& options, Deadline deadline) {
  return RunSync<Error>(*loop_, [&]() -> asio::awaitable<Error> {
    if (!options.ConnectionKey.empty()) net::SetHeader(options.RemoteHeaders, "Key", options.ConnectionKey);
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
    const Context ctx = Until(loop_->executor(), deadline);
    ScopedCancel release(ctx);
    auto [wsc, err] = co_await wss::WebSocketClient::NewWebSocketClient(
        ctx, options.RemoteUrl.buffer(), *http, options.RemoteHeaders);
    if (err) co_return Error::Wrap(kEstablishing, err);
    wsc_ = std::move(wsc);
    co_return Error();
  });
}

Error Handles::NegotiateVersion(Deadline deadline, std::string_view remote) {
  if (!wsc_) return Error::New("not connected");
  auto [server, err] = RunSync<Result<wss::VersionNeg>>(
      *loop_, [&]() -> asio::awaitable<Result<wss::VersionNeg>> {
        const Context ctx = Until(loop_->executor(), deadline);
        ScopedCancel release(ctx);
        auto awaited = co_await wss::ExchangeVersion(ctx, wsc_->WsConn());
        co_return awaited;
      });
  if (err) return err;
  if (auto plugin = GetVersionPlugin()) return plugin->OnServerVersion(server);
  log::Info("server version", {log::F("compatible version code", server.CompVersion),
                               log::F("version code", server.VersionCode),
                               log::F("version number", server.Version)});
  if (server.CompVersion > wss::kVersionCode || server.VersionCode < wss::kVersionCode) {
    return Error::New(std::string(kIncompatible));
  }
  if (server.Version != wss::kVersion) {
    log::Warn("different version of client and server vantrel",
              {log::F("client vantrel version", wss::kVersion),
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

void Handles::Task(std::shared_ptr<OnceGuard> once, asio::awaitable<void> work, std::string_view what) {
  // Whichever task ends first stops the whole client.
  Spawn(loop_->executor(),
        [](Handles* self, std::shared_ptr<OnceGuard> guard, asio::awaitable<void> w,
           std::shared_ptr<WaitGroup> wg) -> asio::awaitable<void> {
          co_await std::move(w);
          co_await guard->Do([self]() { return self->Shutdown(false); });
          wg->Done();
        }(this, std::move(once), std::move(work), wg_),
        what);
}

Error Handles::StartClient(const Options& options, std::shared_ptr<OnceGuard> once) {
  if (!wsc_) return Error::New("not connected");
  return RunSync<Error>(*loop_, [&]() -> asio::awaitable<Error> {
    auto ex = loop_->executor();
    // The local ports first: one that cannot be bound is the starter's to know.
    auto cl = std::make_shared<wss::Client>(ex);
    Error bind_err = cl->Listen(options.LocalSocks5Addr);
    std::shared_ptr<net::HttpServer> server;
    record_ = wss::NewConnRecord();
    if (!bind_err && options.HttpEnabled) {
      server = std::make_shared<net::HttpServer>(ex, std::make_shared<wss::HttpClient>(wsc_, record_));
      bind_err = server->Listen(options.LocalHttpAddr);
    }
    if (bind_err) {
      log::Error(bind_err.Message());
      co_await wsc_->Close();
      co_return bind_err;
    }
    if (net::ReachableFromOtherMachines(cl->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepSocks5Local),
                {log::F("address", options.LocalSocks5Addr)});
    }
    if (server && net::ReachableFromOtherMachines(server->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, kKeepHttpLocal),
                {log::F("address", options.LocalHttpAddr)});
    }

    wg_->Add(3);
    Task(once, [](std::shared_ptr<wss::WebSocketClient> wsc) -> asio::awaitable<void> {
      auto err = co_await wsc->ListenIncomeMsg(kReadLimit);
      if (err) {
        log::Error("error websocket read:" + err.Message());
      }
    }(wsc_), "tunnel reader");

    auto [hb, hb_ctx] = wss::NewHeartBeat(wsc_);
    hb_ = hb;
    Task(once, [](std::shared_ptr<wss::HeartBeat> beat, Context ctx) -> asio::awaitable<void> {
      auto err = co_await beat->Start(ctx, kHeartBeatSendLimit);
      if (err) {
        log::Info("heartbeat ending" + err.Message());
      }
    }(hb, hb_ctx), "heartbeat");

    if (terminal::IsTerminal(STDOUT_FILENO)) {
      auto view = wss::term_view::NewPLog(record_);
      view_ = view;
      previous_log_ = log::SetOutput(view);
      // Raw pointers: both live in this record as long as the client runs.
      record_->OnChange = [view = view.get(), record = record_.get()](const wss::ConnStatus&) {
        view->SetLogBuffer(*record);
        view->Writer.Flush();
      };
    } else {
      record_->OnChange = [](const wss::ConnStatus& status) {
        log::Trace(status.IsNew ? "new proxy connection" : "close proxy connection",
                   {log::F("address", status.Address)});
      };
    }

    if (options.HttpEnabled) {
      wg_->Add(1);
      log::Info(kListening, {log::F("http listen address", options.LocalHttpAddr)});
      httpServer_ = server;
      Task(once, [](std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        auto err = co_await s->Serve();
        if (err) log::Error(err.Message());
      }(server), "http proxy");
    }

    cl_ = cl;
    auto on_listening = [addr = options.LocalSocks5Addr, http = options.HttpEnabled] {
      log::Fields fields{log::F("socks5 listen address", addr)};
      if (http) fields.push_back(log::F("https listen address", addr));
      log::Info(kListening, std::move(fields));
    };
    Task(once, [](std::shared_ptr<wss::Client> listener, std::shared_ptr<wss::ConnRecord> record,
                  std::shared_ptr<wss::WebSocketClient> wsc, bool http,
                  std::function<void()> listening) -> asio::awaitable<void> {
      auto err = co_await listener->Serve(record, wsc, http, std::move(listening));
      if (err) {
        log::Error(err.Message());
      }
    }(cl, record_, wsc_, options.HttpEnabled, on_listening), "socks5 listener");

    closed_ = false;
    co_return Error();
  });
}

asio::awaitable<void> Handles::Shutdown(bool wait) {
  if (cl_) co_await cl_->Close(wait);
  if (httpServer_) co_await httpServer_->Shutdown();
  if (hb_ && !hb_->IsClosed()) hb_->Close();
  if (wsc_) co_await wsc_->Close();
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

void Handles::NotifyClose(std::shared_ptr<OnceGuard> once, bool wait) {
  if (closed_.exchange(true)) return;
  if (!once) return;
  RunSync<void>(*loop_, [&]() -> asio::awaitable<void> {
    co_await once->Do([this, wait]() { return Shutdown(wait); });
  });
}

void Handles::CatchInterrupt() {
  if (!signals_) signals_ = std::make_shared<asio::signal_set>(loop_->executor(), SIGINT);
}

void Handles::Wait(std::shared_ptr<OnceGuard> once) {
  CatchInterrupt();
  auto signals = signals_;
  Spawn(loop_->executor(),
        [](Handles* self, std::shared_ptr<asio::signal_set> set,
           std::shared_ptr<OnceGuard> guard) -> asio::awaitable<void> {
          bool first = true;
          while (true) {
            auto [ec, signo] = co_await set->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (!first) std::exit(0);
            first = false;
            log::Info("press CTRL+C to force exit");
            // The stop waits for live relays; the next signal must still be heard.
            if (!self->closed_.exchange(true)) {
              Spawn(set->get_executor(), guard->Do([self]() { return self->Shutdown(true); }),
                    "interrupt stop");
            }
          }
        }(this, signals, once),
        "signal task");
  wg_->Wait();
  asio::post(loop_->executor(), [signals] {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });
}

Error Handles::WSClose() {
  if (!wsc_) return Error();
  return RunSync<Error>(*loop_, [&]() -> asio::awaitable<Error> { co_return co_await wsc_->WSClose(); });
}

}  // namespace vantrel::client
