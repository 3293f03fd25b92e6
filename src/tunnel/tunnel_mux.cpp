// The tunnel multiplexer: streams, their downloads and the reader.
#include "tunnel/tunnel_mux.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tcp_tuning.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJsonError = "json error:";
constexpr std::string_view kStalledWarning =
    "local application took no data from its full queue; its connection is reset";
// Logged once per stream that the server ends before answering: it refused
// the target or could not reach it.
constexpr std::string_view kTargetFailed = "the server could not connect to the target.";

// Whether the first answer of the server refuses the stream's target: an
// abort instead of the go-ahead, or a failure reply of the front end's protocol.
bool Refuses(const Stream& s, const ServerData& first) {
  if (s.wants_go_ahead()) return first.Tag == TagAbort;
  return first.Tag == TagData && s.refusal_check() != nullptr && s.refusal_check()(first.Data);
}

// Takes the server's answer to a stream the client already answered for: an
// answer that accepts the target is dropped, anything else ends the stream as
// refused. Whether bytes that followed the answer are left in `data`.
bool TakeAnswer(Stream& s, ServerData& data) {
  if (s.answer_refused()) return false;
  AnswerVerdict verdict{AnswerVerdict::Kind::refused};
  std::vector<std::uint8_t>& seen = s.answer_bytes();
  if (data.Tag == TagData) {
    seen.insert(seen.end(), data.Data.begin(), data.Data.end());
    verdict = s.answer_check()(seen);
  }
  switch (verdict.kind) {
    case AnswerVerdict::Kind::incomplete:
      return false;
    case AnswerVerdict::Kind::refused:
      log::Info(kTargetFailed, {log::F("target", s.target())});
      s.MarkTargetFailed();
      s.AnswerRefused();
      s.End(StreamEnd::refused);
      return false;
    case AnswerVerdict::Kind::accepted:
      break;
  }
  data.Data.assign(seen.begin() + static_cast<std::ptrdiff_t>(verdict.size), seen.end());
  s.AnswerAccepted();
  return !data.Data.empty();
}

}  // namespace

TunnelMux::TunnelMux(std::shared_ptr<TunnelSocket> socket, Options options)
    : socket_(std::move(socket)),
      ex_(socket_->executor()),
      options_(options),
      table_(options.limits),
      room_(ex_),
      judge_(ex_) {}

asio::awaitable<Outcome<std::shared_ptr<TunnelMux>>> TunnelMux::Dial(
    std::string_view url, net::HttpClient& client, const net::HeaderMap& headers,
    std::chrono::steady_clock::duration limit, Options options) {
  auto socket = co_await TunnelSocket::Dial(url, client, headers, limit);
  if (!socket) co_return std::move(socket).error();
  co_return std::make_shared<TunnelMux>(*std::move(socket), options);
}

boost::system::result<std::shared_ptr<Stream>> TunnelMux::Open(std::string target,
                                                              bool wants_go_ahead) {
  auto id = NewConnId();
  if (!id) return id.error();
  auto s = std::make_shared<Stream>(*id, std::move(target), ex_, wants_go_ahead);
  table_.Add(s);
  // Nothing will come for it any more.
  if (stopped_) {
    s->End(StreamEnd::stopped);
  } else if (ended_) {
    s->End(StreamEnd::tunnel_lost);
  }
  return s;
}

error_code TunnelMux::Establish(const Stream& s,
                                const std::optional<std::span<const std::uint8_t>>& first,
                                std::int64_t proxy_type, std::string_view addr) {
  const error_code ec = socket_->Send(EncodeEst(s.id(), proxy_type, addr, first));
  if (ec) {
    log::Error(std::string(kJsonError) + ec.message());
    return ec;
  }
  if (first) s.bytes()->up.fetch_add(first->size(), std::memory_order_relaxed);
  if (observer_) observer_->Established(s, proxy_type);
  return ec;
}

error_code TunnelMux::SendData(const ConnId& id, std::int64_t tag,
                               std::span<const std::uint8_t> bytes) {
  const error_code ec = socket_->Send(Outgoing{id, tag == TagData, EncodeData(id, tag, bytes)});
  if (!ec && !bytes.empty()) {
    if (const Stream* s = table_.Find(id)) {
      s->bytes()->up.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
  }
  return ec;
}

error_code TunnelMux::SendFinish(const ConnId& id) { return socket_->Send(EncodeFinish(id)); }

void TunnelMux::StartDownload(const std::shared_ptr<Stream>& s, asio::ip::tcp::socket& local) {
  // A write takes what the socket has room for at once, so it never waits
  // for more than the application is ready to take.
  error_code ignored;
  if (!local.non_blocking()) local.non_blocking(true, ignored);
  TuneApplicationSocket(local, table_.Size());
  Spawn(ex_, Download(s, local), "stream download");
}

asio::awaitable<void> TunnelMux::Download(std::shared_ptr<Stream> s, asio::ip::tcp::socket& local) {
  auto self = shared_from_this();
  std::array<asio::const_buffer, 16> pieces;
  while (true) {
    const Step step = WriterStep(s->InboundBytes(), s->settled(), s->download_stopped());
    if (step == Step::end) break;
    if (step == Step::wait) {
      co_await s->Wait();
      continue;
    }
    const std::size_t count = s->InboundBuffers(pieces);
    error_code ec;
    const std::size_t n = local.write_some(std::span(pieces.data(), count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The application has not taken what the kernel holds for it. While the
      // reader waits, that makes the stream press from now on: the judge ends
      // it when its window runs out.
      s->SetAppFull(true);
      if (reader_waiting_) {
        (void)table_.Press(*s, Clock::now(), options_.stall_limit);
        WatchWindows();
      }
      auto [wait_ec] = co_await local.async_wait(
          asio::ip::tcp::socket::wait_write,
          asio::bind_cancellation_slot(s->download_slot(), kUseTuple));
      s->SetAppFull(false);
      if (wait_ec == asio::error::operation_aborted) break;
      continue;
    }
    if (ec) {
      s->End(StreamEnd::app_failed, ec);
      break;
    }
    table_.Consume(*s, n);
    Progress();
  }
  table_.Discard(*s);
  Progress();
  s->MarkDownloadDone();
}

error_code TunnelMux::Settle(Stream& s) {
  table_.Remove(s.id());
  if (observer_) observer_->Settled(s);
  s.MarkSettled();
  Progress();
  const StreamEnd why = s.end();
  if (why != StreamEnd::app_closed) socket_->DropQueued(s.id());
  error_code result = s.error();
  const bool server_knows = why == StreamEnd::server_finished || why == StreamEnd::tunnel_lost ||
                            why == StreamEnd::stopped;
  if (!server_knows && !ended_) {
    const error_code sent = SendFinish(s.id());
    if (sent) result = sent;
  }
  return result;
}

asio::awaitable<bool> TunnelMux::JoinDownload(Stream& s) {
  // The bytes of a settled stream hold part of the cap until they are
  // written, so the stream presses until its queue is empty.
  asio::steady_timer check(ex_);
  while (!s.download_done()) {
    if (s.HasInbound()) {
      const Decision d = table_.Press(s, Clock::now(), options_.stall_limit);
      if (d.step == Step::end) {
        s.StopDownload();
        while (!s.download_done()) co_await s.Wait();
        co_return true;
      }
      // Woken by the stream (download done, bytes taken) or by the deadline.
      check.expires_at(d.until);
      check.async_wait([&s](error_code ec) {
        if (!ec) s.Wake();
      });
    }
    co_await s.Wait();
    check.cancel();
  }
  co_return false;
}

void TunnelMux::Progress() {
  if (reader_waiting_) room_.cancel();
}

void TunnelMux::WatchWindows() {
  if (table_.EarliestWindow() < judged_window_) judge_.cancel();
}

asio::awaitable<void> TunnelMux::JudgeWindows() {
  auto self = shared_from_this();
  const Clock::duration limit = options_.stall_limit;
  while (!ended_) {
    judged_window_ = table_.EarliestWindow();
    const auto now = Clock::now();
    if (judged_window_ != Clock::time_point::max() && now - judged_window_ >= limit) {
      const auto stalled = table_.Judge(now, limit);
      for (const auto& s : stalled) EndStalled(*s);
      continue;
    }
    judge_.expires_at(judged_window_ == Clock::time_point::max() ? judged_window_
                                                                 : judged_window_ + limit);
    co_await judge_.async_wait(kUseTuple);
  }
}

void TunnelMux::EndStalled(Stream& s) {
  log::Warn(kStalledWarning, {log::F("target", s.target()),
                              log::F("queued bytes", s.InboundBytes())});
  s.End(StreamEnd::stalled);
}

asio::awaitable<void> TunnelMux::Deliver(Stream& s, std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) co_return;
  s.bytes()->down.fetch_add(bytes.size(), std::memory_order_relaxed);
  const std::size_t n = bytes.size();
  while (s.Drains() && !s.download_done() && !stopped_) {
    const auto now = Clock::now();
    // An ended stream gets only the few messages that were already under way.
    if (s.ended()) {
      table_.Push(s, std::move(bytes), now);
      co_return;
    }
    const Decision d = table_.Arrival(s, n, now, options_.stall_limit);
    if (d.step == Step::queue) {
      table_.Push(s, std::move(bytes), now);
      WatchWindows();
      co_return;
    }
    if (d.step == Step::end) {
      EndStalled(s);
      co_return;
    }
    // While the reader waits every stream holding bytes presses, each on its own window.
    Clock::time_point next;
    const auto stalled = table_.Sweep(now, options_.stall_limit, next);
    WatchWindows();
    for (const auto& one : stalled) EndStalled(*one);
    if (!stalled.empty()) continue;  // their bytes are gone: look again
    reader_waiting_ = true;
    room_.expires_at(std::min(d.until, next));
    co_await room_.async_wait(kUseTuple);
    reader_waiting_ = false;
  }
}

asio::awaitable<void> TunnelMux::TakeData(Stream& s, ServerData& data, const error_code& data_err) {
  if (!s.answered() && !data_err && !s.AnswerPending() && Refuses(s, data)) {
    log::Info(kTargetFailed, {log::F("target", s.target())});
    s.MarkTargetFailed();
  }
  s.MarkAnswered();
  if (data_err) {
    s.End(StreamEnd::bad_message, data_err);
  } else if (s.AnswerPending() && !TakeAnswer(s, data)) {
    // Nothing for the application in this message.
  } else if (s.wants_go_ahead() && (data.Tag == TagContinue || data.Tag == TagAbort)) {
    s.OfferGoAhead(data.Tag);
  } else if (s.Drains() && !s.download_done()) {
    // Until the stream is settled, bytes that follow its end still reach
    // the application. The stream keeps the buffer; the next message
    // decodes into a fresh one.
    co_await Deliver(s, std::move(data.Data));
    data.Data = table_.TakeSpare();
  }
}

asio::awaitable<error_code> TunnelMux::TakeLongData(const DataOpening& opening,
                                                   std::string_view head) {
  std::shared_ptr<Stream> s;
  if (auto id = ParseConnId(opening.id)) s = table_.Share(*id);
  DataTailDecoder tail;
  ServerData data;
  data.Tag = opening.tag;
  error_code data_err;
  if (s) data_err = tail.Feed(head.substr(opening.size), data.Data);
  bool whole = false;
  while (true) {
    if (s) {
      co_await TakeData(*s, data, data_err);
      // The rest of the message is read past once the stream takes no more of it.
      if (data_err || !s->Drains() || s->download_done() || s->settled() || s->answer_refused()) {
        s.reset();
      }
    }
    if (whole) co_return error_code{};
    if (stopped_) co_return error_code(Errc::stopped);
    auto piece = co_await socket_->ReadPiece();
    if (!piece) co_return piece.error();
    whole = piece->whole;
    data.Data.clear();
    if (s) {
      data_err = tail.Feed(piece->text, data.Data);
      if (!data_err && whole) data_err = tail.End();
    }
  }
}

asio::awaitable<error_code> TunnelMux::Run(std::uint64_t limit) {
  auto self = shared_from_this();
  socket_->SetReadLimit(limit);
  Spawn(ex_, JudgeWindows(), "stall judge");
  ServerData data;
  error_code result;
  while (true) {
    if (stopped_) {
      result = Errc::stopped;
      break;
    }
    auto part = co_await socket_->ReadHead(kWholeMessageMost);
    if (!part) {
      result = part.error();
      break;
    }
    std::string_view text = part->text;
    if (!part->whole) {
      // A long "data" message goes to its stream as it arrives, so what it
      // costs is bounded by the stream's queue, not by the message.
      if (auto opening = MatchDataOpening(text)) {
        result = co_await TakeLongData(*opening, text);
        if (result) break;
        continue;
      }
      auto rest = co_await socket_->ReadRest();
      if (!rest) {
        result = rest.error();
        break;
      }
      text = *rest;
    }
    error_code data_err;
    auto msg = DecodeMessage(text, data, data_err);
    if (!msg) continue;
    auto id = ParseConnId(msg->Id);
    if (!id) continue;
    const std::shared_ptr<Stream> s = table_.Share(*id);
    if (!s) continue;
    if (msg->Type == TypeData) {
      co_await TakeData(*s, data, data_err);
    } else if (msg->Type == TypeFinish) {
      if ((!s->answered() || (s->AnswerPending() && !s->answer_refused())) && !s->ended()) {
        log::Info(kTargetFailed, {log::F("target", s->target())});
        s->MarkTargetFailed();
      }
      s->End(StreamEnd::server_finished);
    }
  }
  ended_ = true;
  judge_.cancel();
  const StreamEnd why = stopped_ ? StreamEnd::stopped : StreamEnd::tunnel_lost;
  for (const auto& s : table_.All()) s->End(why);
  co_return result;
}

asio::awaitable<error_code> TunnelMux::Close() {
  stopped_ = true;
  room_.cancel();
  // The client is ending: every stream ends now, not once the server has
  // answered the close, and none is owed the rest of its queue.
  for (const auto& s : table_.All()) {
    s->End(StreamEnd::stopped);
    s->StopDownload();
  }
  auto self = shared_from_this();
  const error_code ec = co_await socket_->Close();
  co_return ec;
}

}  // namespace vantrel::tunnel
