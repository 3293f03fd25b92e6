// Connecting, version check, running and stopping one client instance.
#include "client/client.hpp"

#include "client/memory_return.hpp"
#include "common/descriptor_limit.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/terminal.hpp"
#include "net/http_server.hpp"
#include "net/listen.hpp"
#include "proxy/bypass_list.hpp"
#include "proxy/conn_records.hpp"
#include "proxy/direct_route.hpp"
#include "proxy/http_frontend.hpp"
#include "proxy/listener.hpp"
#include "status/monitor.hpp"
#include "status/status_handler.hpp"
#include "term/log.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/tunnel_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vantrel::client {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Logged once for each listener bound to an address other machines can reach.
constexpr std::string_view kReachableFormat =
    "the local proxy is reachable from other machines without authentication; to keep it "
    "local, listen on a loopback address ({}).";
constexpr std::string_view kSocks5Flag = "-addr";
constexpr std::string_view kHttpFlag = "-http-addr";
constexpr std::string_view kStatusFlag = "-status-addr";
constexpr std::string_view kStatusReachable =
    "the status page is reachable from other machines without authentication and shows the "
    "targets of every connection; to keep it local, listen on a loopback address (--status-addr "
    "127.0.0.1:{}).";
constexpr std::string_view kStatusListening = "status page listening on local address.";

constexpr std::string_view kListening = "listening on local address for incoming proxy requests.";
constexpr std::string_view kNotConnected = "not connected";
constexpr std::string_view kForceExit = "press CTRL+C to force exit";
// How long the reset connections' teardowns may take on their loops before the client goes on
// ending; they take a turn of their loop each.
constexpr std::chrono::seconds kResetLimit{2};
// After a second signal the process ends once the connections are reset, at the latest this
// long after it: a server that does not answer the close handshake must not hold it.
constexpr std::chrono::seconds kForceExitLimit{1};

// Ends the process with status 0 while the loops still run: what is written
// goes out, but no destructor runs under their feet.
[[noreturn]] void ExitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

void TraceChange(const proxy::ConnStatus& status) {
  log::Trace(status.is_new ? "new proxy connection" : "close proxy connection",
             {log::F("address", status.address)});
}

// The flag that keeps a listener on `addr` to this machine: the loopback address with the
// port the user gave.
std::string LoopbackHint(std::string_view flag, std::string_view addr) {
  const auto colon = addr.rfind(':');
  const std::string_view port = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  return fmt::format("-{} 127.0.0.1:{}", flag, port);
}

// Runs `make()` on each executor at once and waits for every value.
template <class T, class Make>
std::vector<T> OnEach(const std::vector<asio::any_io_executor>& loops, Make make) {
  std::vector<std::future<T>> pending;
  pending.reserve(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    pending.push_back(asio::co_spawn(loops[i], make(i), asio::use_future));
  }
  std::vector<T> values;
  values.reserve(pending.size());
  for (auto& p : pending) values.push_back(p.get());
  return values;
}

// The status monitor learns of direct routes as the tunnels report their streams.
class DirectToMonitor final : public proxy::DirectObserver {
 public:
  explicit DirectToMonitor(std::weak_ptr<status::Monitor> monitor)
      : monitor_(std::move(monitor)) {}
  void Opened(const void* key, const std::string& target, std::int64_t proxy_type,
              std::shared_ptr<tunnel::StreamBytes> bytes) override {
    if (auto m = monitor_.lock()) {
      m->DirectOpened(key, target, status::FrontEndOf(proxy_type), std::move(bytes));
    }
  }
  void Closed(const void* key) override {
    if (auto m = monitor_.lock()) m->DirectClosed(key);
  }

 private:
  std::weak_ptr<status::Monitor> monitor_;
};

}  // namespace

// Places each accepted connection by the tunnels' gauges. Holds no I/O
// object, so a connection that outlives a loop may keep it.
class ClientInstance::Chooser final : public proxy::TunnelChooser {
 public:
  struct Slot {
    asio::any_io_executor ex;
    std::weak_ptr<tunnel::TunnelLink> link;
    std::shared_ptr<TunnelGauge> gauge;
  };
  explicit Chooser(std::vector<Slot> slots) : slots_(std::move(slots)) {}

  Choice Choose() override {
    std::vector<TunnelLoad> loads;
    loads.reserve(slots_.size());
    for (const Slot& s : slots_) loads.push_back(s.gauge->Load());
    // None live: the first tunnel's link makes the connection wait, then refuses it.
    const std::size_t i = PlaceConnection(loads).value_or(0);
    ++slots_[i].gauge->placed;
    return Choice{slots_[i].ex, slots_[i].link.lock(), i};
  }
  void Ended(std::size_t index) override { --slots_[index].gauge->placed; }

 private:
  std::vector<Slot> slots_;
};

ClientInstance::ClientInstance(Periods periods) : periods_(periods) {
  loops_.loops.push_back(std::make_unique<EventLoop>());
}

ClientInstance::~ClientInstance() {
  // Whatever still runs (an application connection that never spoke, say)
  // ends with the loops; their threads stop before any member goes.
  for (auto& loop : loops_.loops) loop->Halt();
}

ClientInstance::LoopSet::~LoopSet() {
  // Last made first: objects of a later loop may refer to the first one's.
  while (!loops.empty()) loops.pop_back();
}

void ClientInstance::MakeUnits(std::size_t count) {
  if (!units_.empty()) return;
  while (loops_.loops.size() < count) loops_.loops.push_back(std::make_unique<EventLoop>());
  shared_->monitor = std::make_shared<status::Monitor>(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    units_.push_back(std::make_unique<TunnelUnit>(loops_.loops[i]->executor(), i, count, periods_,
                                                  reconnect_, shared_));
  }
}

std::vector<asio::any_io_executor> ClientInstance::UnitLoops() const {
  std::vector<asio::any_io_executor> loops;
  for (const auto& u : units_) loops.push_back(u->executor());
  return loops;
}

Outcome<void> ClientInstance::ReadDirectRoutes(const Options& options) {
  if (direct_) return {};
  auto routes = proxy::BypassList::Parse(options.bypass);
  if (!routes) return std::move(routes).error();
  direct_ = std::make_shared<const proxy::BypassList>(*std::move(routes));
  return {};
}

Outcome<void> ClientInstance::Connect(const Options& options, Deadline deadline) {
  // Each connection costs descriptors; the proxy must not run out at the usual 1,024.
  RaiseDescriptorLimit();
  if (auto read = ReadDirectRoutes(options); !read) return read;
  MakeUnits(static_cast<std::size_t>(options.tunnels));
  shared_->original = options;
  // One login for every tunnel.
  auto login = RunSync<Outcome<std::shared_ptr<const Login>>>(
      *loops_.loops.front(), [&] { return LogIn(options, 1); });
  if (!login) return std::move(login).error();
  shared_->login.Set(*login);
  auto dialled = OnEach<Outcome<void>>(UnitLoops(), [&, login = *login](std::size_t i) {
    return [](TunnelUnit& unit, std::shared_ptr<const Login> l,
              Deadline d) -> asio::awaitable<Outcome<void>> {
      co_return co_await unit.Dial(*l, d);
    }(*units_[i], login, deadline);
  });
  for (std::size_t i = 0; i < dialled.size(); ++i) {
    if (dialled[i]) continue;
    // With reconnecting, the tunnels that are up stay and the others dial again once started.
    for (std::size_t j = 0; j < units_.size() && !reconnect_; ++j) AbortUnit(j);
    return std::move(dialled[i]).error();
  }
  return {};
}

void ClientInstance::AbortUnit(std::size_t i) {
  RunSync<void>(*loops_.loops[i], [&]() -> asio::awaitable<void> {
    units_[i]->Abort();
    co_return;
  });
}

Outcome<void> ClientInstance::NegotiateVersion(Deadline deadline, std::string_view remote) {
  shared_->remote = RedactUrl(remote);
  using Answer = std::optional<boost::system::result<tunnel::VersionRecord>>;
  auto answers = OnEach<Answer>(UnitLoops(), [&](std::size_t i) {
    return [](TunnelUnit& unit, Deadline d) -> asio::awaitable<Answer> {
      if (!unit.connected()) co_return std::nullopt;
      co_return co_await unit.ExchangeVersion(d);
    }(*units_[i], deadline);
  });
  const Answer* judged = nullptr;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) continue;
    if (!*answers[i]) {
      if (!reconnect_) return Failure(answers[i]->error());
      // It dials again once started.
      log::Error(answers[i]->error().message());
      AbortUnit(i);
      continue;
    }
    if (!judged) judged = &answers[i];
  }
  if (!judged) {
    if (reconnect_) return {};
    return Failure::Text(std::string(kNotConnected));
  }
  // One judgement for the client: every tunnel reaches the same server.
  return JudgeVersion(***judged, remote);
}

void ClientInstance::Post(StopCause cause) {
  asio::post(first_loop(), [this, cause] {
    if ((cause.from_outside && !cause.wait) || cause.unit) Hurry();
    // Full only with stops from outside piling up: those add nothing.
    causes_->try_send(boost::system::error_code(), cause);
  });
}

void ClientInstance::StartTask(asio::awaitable<void> task, std::string_view what) {
  ++tasks_;
  asio::co_spawn(first_loop(), std::move(task),
                 [this, name = std::string(what)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& failure) {
                       log::Error("task failed",
                                  {log::F("task", name), log::F("error", failure.what())});
                     }
                   }
                   Post(StopCause{.ended = true});
                 });
}

Outcome<void> ClientInstance::Bind(const Options& options) {
  if (listener_) return {};
  RaiseDescriptorLimit();
  if (auto read = ReadDirectRoutes(options); !read) return read;
  MakeUnits(static_cast<std::size_t>(options.tunnels));
  return RunSync<Outcome<void>>(*loops_.loops.front(), [&]() -> asio::awaitable<Outcome<void>> {
    co_return BindPorts(options);
  });
}

Outcome<void> ClientInstance::BindPorts(const Options& options) {
  auto ex = first_loop();
  auto listener = std::make_shared<proxy::Listener>(ex, periods_.local);
  listener->SetEarlyReply(options.early_reply);
  const auto observer = std::make_shared<DirectToMonitor>(shared_->monitor);
  listener->SetDirectRoutes(direct_, observer);
  if (options.auth) listener->RequireAuth(*options.auth);
  if (auto bound = listener->Listen(options.local_socks5_addr); !bound) {
    return bound.error().Prefixed(fmt::format("{}: ", kSocks5Flag));
  }
  record_ = proxy::NewConnRecord();
  std::vector<Chooser::Slot> slots;
  for (const auto& unit : units_) {
    slots.push_back(Chooser::Slot{unit->executor(), unit->link(), unit->gauge()});
  }
  chooser_ = std::make_shared<Chooser>(std::move(slots));
  std::shared_ptr<net::HttpServer> server;
  if (options.http_enabled) {
    // The plain HTTP proxy runs on the first loop and places each request as the listener does.
    auto frontend =
        std::make_shared<proxy::HttpFrontend>(chooser_, record_, periods_.local.down_wait);
    frontend->SetEarlyReply(options.early_reply);
    frontend->SetDirectRoutes(direct_, observer);
    if (options.auth) frontend->RequireAuth(*options.auth);
    server = std::make_shared<net::HttpServer>(ex, frontend, periods_.local.handshake_limit);
    if (auto bound = server->Listen(options.local_http_addr); !bound) {
      return bound.error().Prefixed(fmt::format("{}: ", kHttpFlag));
    }
    // One port for every proxy request: plain HTTP on the SOCKS5 port goes to this server too.
    listener->SetHttpServer(server);
  }
  std::shared_ptr<net::HttpServer> status_server;
  if (!options.status_addr.empty()) {
    status::ProxyEndpoints proxies{listener->LocalEndpoint(), std::nullopt, options.bypass};
    if (server) proxies.http = server->LocalEndpoint();
    status_server = std::make_shared<net::HttpServer>(
        ex, std::make_shared<status::StatusHandler>(shared_->monitor, std::move(proxies)),
        std::min<std::chrono::steady_clock::duration>(periods_.local.handshake_limit,
                                                      status::kStatusIdleLimit),
        status::kStatusConnectionCap);
    if (auto bound = status_server->Listen(options.status_addr); !bound) {
      return bound.error().Prefixed(fmt::format("{}: ", kStatusFlag));
    }
  }
  // Bound: they are kept until Start serves them (or the client goes).
  listener_ = std::move(listener);
  http_server_ = std::move(server);
  status_server_ = std::move(status_server);
  return {};
}

void ClientInstance::Unbind() {
  RunSync<void>(*loops_.loops.front(), [&]() -> asio::awaitable<void> {
    listener_.reset();
    http_server_.reset();
    status_server_.reset();
    co_return;
  });
}

Outcome<void> ClientInstance::Start(const Options& options) {
  if (units_.empty()) return Failure::Text(std::string(kNotConnected));
  return RunSync<Outcome<void>>(*loops_.loops.front(), [&]() -> asio::awaitable<Outcome<void>> {
    auto ex = first_loop();
    // The local ports first, unless Bind has bound them: one that cannot be
    // bound is the starter's to know.
    Outcome<void> bound = listener_ ? Outcome<void>() : BindPorts(options);
    if (!bound) {
      for (const auto& unit : units_) {
        co_await asio::co_spawn(unit->executor(), unit->CloseTunnel(), asio::use_awaitable);
      }
      co_return bound;
    }
    const std::shared_ptr<proxy::Listener> listener = listener_;
    const std::shared_ptr<net::HttpServer> server = http_server_;
    const std::shared_ptr<net::HttpServer> status_server = status_server_;
    // With authentication the proxy is meant to be shared.
    if (!options.auth && net::ReachableFromOtherMachines(listener->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, LoopbackHint(kSocks5Flag, options.local_socks5_addr)),
                {log::F("address", options.local_socks5_addr)});
    }
    if (!options.auth && server && net::ReachableFromOtherMachines(server->LocalEndpoint())) {
      log::Warn(fmt::format(kReachableFormat, LoopbackHint(kHttpFlag, options.local_http_addr)),
                {log::F("address", options.local_http_addr)});
    }

    std::function<void(const proxy::ConnStatus&)> show = TraceChange;
    if (terminal::IsTerminal(STDOUT_FILENO)) {
      auto view = term::MakeProgressLog(record_);
      view_ = view;
      previous_log_ = log::SetOutput(view);
      // Raw pointers: both live in this record as long as the client runs.
      show = [view = view.get(), record = record_.get()](const proxy::ConnStatus&) {
        view->SetLogBuffer(*record);
        view->writer.Flush();
      };
    }
    // A stop waits on the table becoming empty; the changes come from every loop.
    idle_ = std::make_shared<Condition>(ex);
    record_->on_change = [show = std::move(show), record = record_.get(), ex,
                          idle = std::weak_ptr<Condition>(idle_)](const proxy::ConnStatus& status) {
      show(status);
      if (record->conn_size > 0) return;
      asio::post(ex, [idle] {
        if (auto condition = idle.lock()) condition->NotifyAll();
      });
    };

    // Room for every task's end and a few stops from outside.
    causes_ = std::make_unique<Causes>(ex, units_.size() + 8);
    ended_future_ = ended_.get_future().share();
    for (const auto& unit : units_) {
      ++tasks_;
      unit->Start([this] { Post(StopCause{.ended = true, .unit = true}); });
    }

    sample_timer_ = std::make_unique<asio::steady_timer>(ex);
    Spawn(ex, SampleStatus(), "status sampler");
    if (status_server) {
      const auto local = status_server->LocalEndpoint();
      if (net::ReachableFromOtherMachines(local)) {
        log::Warn(fmt::format(kStatusReachable, local.port()),
                  {log::F("address", options.status_addr)});
      }
      const std::string host = local.address().to_string();
      const std::string where = local.address().is_v6()
                                    ? fmt::format("[{}]:{}", host, local.port())
                                    : fmt::format("{}:{}", host, local.port());
      log::Info(kStatusListening, {log::F("status address", where)});
      shared_->status_pings = true;
      StartTask([](ClientInstance* self, std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        const Failure ended = co_await s->Serve();
        if (!self->stopped_from_outside_ && ended.code != net::Errc::server_closed) {
          log::Error(ended.text);
        }
      }(this, status_server), "status page");
    }

    if (options.http_enabled) {
      log::Info(kListening, {log::F("http listen address", options.local_http_addr)});
      StartTask([](ClientInstance* self, std::shared_ptr<net::HttpServer> s) -> asio::awaitable<void> {
        const Failure ended = co_await s->Serve();
        // Closed on purpose (the tunnel was lost, say): nothing to report.
        if (!self->stopped_from_outside_ && ended.code != net::Errc::server_closed) {
          log::Error(ended.text);
        }
      }(this, server), "http proxy");
    }

    auto on_listening = [addr = options.local_socks5_addr, http = options.http_enabled] {
      log::Fields fields{log::F("socks5 listen address", addr)};
      if (http) fields.push_back(log::F("https listen address", addr));
      log::Info(kListening, std::move(fields));
    };
    StartTask(
        [](ClientInstance* self, std::shared_ptr<proxy::Listener> l,
           std::shared_ptr<proxy::ConnRecord> record, std::shared_ptr<Chooser> chooser, bool http,
           std::function<void()> listening) -> asio::awaitable<void> {
          const Failure ended = co_await l->Serve(record, chooser, http, std::move(listening));
          if (!self->stopped_from_outside_ && ended.code != tunnel::Errc::stopped) {
            log::Error(ended.text);
          }
        }(this, listener, record_, chooser_, options.http_enabled, on_listening),
        "socks5 listener");

    // The hook is copied: once ended_ is set, the instance may be gone.
    asio::co_spawn(ex, Run(), [this, hook = on_ended_](std::exception_ptr) {
      ended_.set_value();
      if (hook) hook();
    });
    co_return Outcome<void>();
  });
}

asio::awaitable<ClientInstance::StopCause> ClientInstance::NextCause() {
  auto [ec, cause] = co_await causes_->async_receive(kUseTuple);
  if (!ec && cause.ended) --tasks_;
  co_return cause;
}

asio::awaitable<void> ClientInstance::Run() {
  // The first cause decides how the client ends.
  const StopCause first = co_await NextCause();
  stopped_from_outside_ = first.from_outside;
  failed_ = !first.from_outside;
  co_await Shutdown(first.wait);
  while (tasks_ > 0) co_await NextCause();
}

asio::awaitable<void> ClientInstance::SampleStatus() {
  auto next = std::chrono::steady_clock::now();
  MemoryReturn memory;
  while (true) {
    shared_->monitor->Sample();
    std::uint64_t queued = 0;
    for (const auto& unit : units_) queued += unit->gauge()->buffered.load();
    if (memory.Due(queued, ResidentBytes(), next)) memory.Returned(GiveMemoryBack(), next);
    next += std::chrono::seconds(1);
    sample_timer_->expires_at(next);
    auto [ec] = co_await sample_timer_->async_wait(kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ClientInstance::Shutdown(bool wait) {
  sample_timer_->cancel();
  // Every local port stops taking connections at once.
  co_await listener_->Close(false);
  if (http_server_) http_server_->StopListening();
  if (status_server_) status_server_->StopListening();
  // Live connections may end first, unless a stop that does not wait comes meanwhile.
  if (wait) co_await WaitForConnections(periods_.drain_limit, true);
  // Requests still waiting for the first tunnel are refused now.
  units_.front()->link()->Close();
  // Whatever is still live is reset now: each tunnel ends its streams before
  // its close handshake, and the direct connections go with them.
  for (const auto& unit : units_) {
    unit->Stop();
    asio::post(unit->executor(), [] { proxy::ResetDirectConnections(); });
  }
  // None may be left for the end of the loops, which would close it cleanly.
  co_await WaitForConnections(kResetLimit, false);
  if (http_server_) co_await http_server_->Shutdown();
  if (status_server_) co_await status_server_->Shutdown();
  {
    // Relays that outlive the stop no longer redraw the view nor wake this client.
    std::lock_guard lock(record_->Mutex());
    record_->on_change = view_ ? nullptr : TraceChange;
  }
  if (view_) {
    log::SetOutput(previous_log_);
    view_.reset();
  }
}

void ClientInstance::Hurry() {
  hurried_ = true;
  if (idle_) idle_->NotifyAll();
}

std::uint64_t ClientInstance::LiveConnections() const {
  std::lock_guard lock(record_->Mutex());
  return record_->conn_size;
}

asio::awaitable<void> ClientInstance::WaitForConnections(std::chrono::steady_clock::duration limit,
                                                         bool hurried) {
  using namespace asio::experimental::awaitable_operators;
  const auto done = [&] { return LiveConnections() == 0 || (hurried && hurried_); };
  if (done()) co_return;
  asio::steady_timer deadline(first_loop(), limit);
  co_await (idle_->WaitUntil(done) || deadline.async_wait(kUseTuple));
}

bool ClientInstance::Ended() const {
  return ended_future_.valid() &&
         ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::vector<TunnelLoad> ClientInstance::Loads() const {
  std::vector<TunnelLoad> loads;
  for (const auto& unit : units_) loads.push_back(unit->gauge()->Load());
  return loads;
}

void ClientInstance::Stop(bool wait) {
  if (!ended_future_.valid() || Ended()) return;
  Post(StopCause{.from_outside = true, .wait = wait});
  ended_future_.wait();
}

void ClientInstance::CatchInterrupt() {
  if (signals_) return;
  signals_ = std::make_shared<asio::signal_set>(first_loop(), SIGINT, SIGTERM, SIGHUP);
}

void ClientInstance::Wait() {
  CatchInterrupt();
  if (!ended_future_.valid()) return;
  auto signals = signals_;
  Spawn(first_loop(),
        [](ClientInstance* self, std::shared_ptr<asio::signal_set> set) -> asio::awaitable<void> {
          asio::steady_timer force(co_await asio::this_coro::executor);
          for (int heard = 1;; ++heard) {
            auto [ec, signo] = co_await set->async_wait(kUseTuple);
            if (ec) co_return;
            if (heard == 1) {
              log::Info(kForceExit);
              // The stop waits for live relays; the next signal must still be heard.
              self->Post(StopCause{.from_outside = true, .wait = true});
            } else if (heard == 2) {
              // Every live connection is reset now, and the process ends.
              self->Post(StopCause{.from_outside = true, .wait = false});
              force.expires_after(kForceExitLimit);
              force.async_wait([](boost::system::error_code wait_ec) {
                if (!wait_ec) ExitNow();
              });
            } else {
              ExitNow();
            }
          }
        }(this, signals),
        "signal task");
  ended_future_.wait();
  asio::post(first_loop(), [signals] {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });
}

boost::system::error_code ClientInstance::CloseTunnel() {
  auto closed = OnEach<boost::system::error_code>(UnitLoops(), [&](std::size_t i) {
    return units_[i]->CloseTunnel();
  });
  for (const auto& ec : closed) {
    if (ec) return ec;
  }
  return {};
}

}  // namespace vantrel::client
