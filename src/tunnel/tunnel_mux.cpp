// The tunnel multiplexer: streams, their downloads and the reader.
#include "tunnel/tunnel_mux.hpp"

#include "common/event_loop.hpp"
#include "common/log.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/message_reader.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/tcp_tuning.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantrel::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kJsonError = "json error:";
constexpr std::string_view kStuckEnded =
    "no waiting byte of a connection moved for the idle limit; its connection is reset";
// How often the idle limit is checked, at most (and at least twice per limit).
constexpr Clock::duration kStuckCheck = std::chrono::seconds(1);
constexpr std::string_view kIdleEnded =
    "local application took nothing for the stall limit while its held bytes were in the way "
    "of other connections; its connection is reset";
constexpr std::string_view kSpillFailed =
    "could not keep a slow application's bytes on disk; its connection is reset";
// Logged once per stream that the server ends before answering: it refused
// the target or could not reach it.
constexpr std::string_view kTargetFailed = "the server could not connect to the target.";
// Logged once per long "data" message that the reader drops because it held
// all it may before the message said where its payload goes.
constexpr std::string_view kPayloadTooEarly =
    "a data message sent over 1 MiB of payload before its id, type and tag; the message is "
    "dropped and its connection reset";

// Whether the first answer of the server refuses the stream's target: an
// abort instead of the go-ahead, or a failure reply of the front end's protocol.
bool Refuses(const Stream& s, const ServerData& first) {
  if (s.wants_go_ahead()) return first.tag == kTagAbort;
  return first.tag == kTagData && s.refusal_check() != nullptr && s.refusal_check()(first.data);
}

// Takes the server's answer to a stream the client already answered for: an
// answer that accepts the target is dropped, anything else ends the stream as
// refused. Whether bytes that followed the answer are left in `data`.
bool TakeAnswer(Stream& s, ServerData& data) {
  if (s.answer_refused()) return false;
  AnswerVerdict verdict{AnswerVerdict::Kind::refused};
  std::vector<std::uint8_t>& seen = s.answer_bytes();
  if (data.tag == kTagData) {
    seen.insert(seen.end(), data.data.begin(), data.data.end());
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
  data.data.assign(seen.begin() + static_cast<std::ptrdiff_t>(verdict.size), seen.end());
  s.AnswerAccepted();
  return !data.data.empty();
}

}  // namespace

TunnelMux::TunnelMux(std::shared_ptr<TunnelSocket> socket, Options options)
    : socket_(std::move(socket)),
      ex_(socket_->executor()),
      spill_dir_(options.spill_dir.empty() ? DefaultSpillDir() : std::move(options.spill_dir)),
      flow_(options.flow),
      room_(ex_) {}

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
  flow_.Open(s->id(), Clock::now());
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
  const error_code ec = socket_->Send(Outgoing{id, tag == kTagData, EncodeData(id, tag, bytes)});
  if (!ec && !bytes.empty()) {
    if (const Stream* s = table_.Find(id)) {
      s->bytes()->up.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
  }
  return ec;
}

error_code TunnelMux::SendFinish(const ConnId& id) { return socket_->Send(EncodeFinish(id)); }

asio::awaitable<void> TunnelMux::Download(Stream& s, asio::ip::tcp::socket& local) {
  auto self = shared_from_this();
  // A write takes what the socket has room for at once, so it never waits
  // for more than the application is ready to take.
  error_code ignored;
  if (!local.non_blocking()) local.non_blocking(true, ignored);
  TuneApplicationSocket(local, table_.Size());
  std::array<asio::const_buffer, 16> pieces;
  while (!s.download_stopped()) {
    if (s.HasInbound()) {
      const std::size_t count = s.InboundBuffers(pieces);
      error_code ec;
      const std::size_t n = local.write_some(std::span(pieces.data(), count), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wait_ec] = co_await local.async_wait(
            asio::ip::tcp::socket::wait_write,
            asio::bind_cancellation_slot(s.download_slot(), kUseTuple));
        if (wait_ec == asio::error::operation_aborted) break;
        continue;
      }
      if (ec) {
        s.End(StreamEnd::app_failed, ec);
        break;
      }
      table_.Consume(s, n);
      flow_.Took(s.id(), n, Clock::now());
      Progress();
      continue;
    }
    // The queue is empty: the next bytes in order are on disk.
    if (const std::size_t want = flow_.ReadBack(s.id()); want > 0 && s.spill().file) {
      const std::shared_ptr<SpillFile> file = s.spill().file;
      auto got = co_await file->Read(want);
      if (s.download_stopped()) break;
      if (got.ec) {
        SpillFailed(s, got.ec);
        break;
      }
      flow_.Read(s.id(), got.bytes.size());
      table_.Push(s, std::move(got.bytes));
      Progress();
      continue;
    }
    if (s.settled() && flow_.Held(s.id()).all() == 0) break;
    co_await s.Wait();
  }
  table_.Discard(s);
  table_.Forget(s.id());
  flow_.Close(s.id());
  Progress();
}

error_code TunnelMux::Settle(Stream& s) {
  if (observer_) observer_->Settled(s);
  s.MarkSettled();
  // Messages no longer reach it; one still owed bytes stays known until its download ends.
  if (flow_.Held(s.id()).all() == 0 && !s.HasInbound() && !s.spill().writing) {
    table_.Forget(s.id());
    flow_.Close(s.id());
  } else {
    table_.Remove(s.id());
  }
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

void TunnelMux::Progress() {
  // The flag spares a cancel when nobody waits. The cancelled wait makes Deliver test the room
  // again, so a wake that freed too little does no harm.
  if (reader_waiting_) room_.cancel();
}

Clock::duration TunnelMux::ReaderWaited() const {
  return reader_waiting_ ? waited_ + (Clock::now() - wait_began_) : waited_;
}

void TunnelMux::EndIdle(const IdleEnd& idle) {
  const std::shared_ptr<Stream> s = table_.Held(idle.id);
  if (!s) return;
  const double seconds = std::chrono::duration<double>(idle.idle).count();
  log::Warn(kIdleEnded, {log::F("target", s->target()), log::F("held bytes", idle.held),
                         log::F("idle", fmt::format("{:.1f}s", seconds))});
  table_.Discard(*s);
  s->Cut(StreamEnd::stalled);
}

void TunnelMux::UploadWaiting(const Stream& s, std::size_t n) {
  flow_.UploadWaiting(s.id(), n, Clock::now());
}

void TunnelMux::UploadMoved(const Stream& s) { flow_.UploadMoved(s.id()); }

asio::awaitable<void> TunnelMux::WatchStuck() {
  auto self = shared_from_this();
  const Clock::duration limit = flow_.limits().idle_limit;
  if (limit <= Clock::duration::zero()) co_return;
  asio::steady_timer tick(ex_);
  while (!ended_ && !stopped_) {
    tick.expires_after(std::min<Clock::duration>(kStuckCheck, limit / 2));
    co_await tick.async_wait(kUseTuple);
    for (const StuckEnd& stuck : flow_.Stuck(Clock::now())) {
      const std::shared_ptr<Stream> s = table_.Held(stuck.id);
      flow_.Close(stuck.id);
      if (!s || s->cut()) continue;
      const double seconds = std::chrono::duration<double>(stuck.stuck).count();
      log::Warn(kStuckEnded, {log::F("target", s->target()),
                              log::F("direction", stuck.upload ? "upload" : "download"),
                              log::F("waiting bytes", stuck.waiting),
                              log::F("idle", fmt::format("{:.1f}s", seconds))});
      table_.Discard(*s);
      s->Cut(StreamEnd::stalled);
      Progress();
    }
  }
}

void TunnelMux::SpillFailed(Stream& s, const error_code& ec) {
  if (s.cut()) return;
  log::Warn(kSpillFailed, {log::F("target", s.target()), log::F("folder", spill_dir_),
                           log::F("error", ec.message())});
  table_.Discard(s);
  flow_.Close(s.id());
  s.Cut(StreamEnd::app_failed, ec);
  Progress();
}

void TunnelMux::Spill(Stream& s, std::vector<std::uint8_t> bytes) {
  Stream::Spill& spill = s.spill();
  spill.unwritten.push_back(std::move(bytes));
  if (spill.writing) return;
  spill.writing = true;
  Spawn(ex_, WriteSpill(table_.Held(s.id())), "stream spill");
}

asio::awaitable<void> TunnelMux::WriteSpill(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  Stream::Spill& spill = s->spill();
  while (!spill.unwritten.empty() && !s->download_stopped()) {
    if (!spill.file) {
      auto made = co_await SpillFile::Create(spill_dir_);
      if (made.ec) {
        SpillFailed(*s, made.ec);
        break;
      }
      spill.file = std::move(made.file);
    }
    auto pieces = std::exchange(spill.unwritten, {});
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    const std::shared_ptr<SpillFile> file = spill.file;
    const error_code ec = co_await file->Append(std::move(pieces));
    if (ec) {
      SpillFailed(*s, ec);
      break;
    }
    flow_.Written(s->id(), n);
    s->Wake();
    Progress();
  }
  spill.writing = false;
  s->Wake();
}

asio::awaitable<void> TunnelMux::Deliver(Stream& s, std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) co_return;
  s.bytes()->down.fetch_add(bytes.size(), std::memory_order_relaxed);
  const std::size_t n = bytes.size();
  while (s.Drains() && !s.download_stopped() && !stopped_) {
    const auto now = Clock::now();
    const Placement placed = flow_.Arrive(s.id(), n, now);
    for (const IdleEnd& idle : placed.ended) EndIdle(idle);
    switch (placed.kind) {
      case Placement::queue:
        table_.Push(s, std::move(bytes));
        co_return;
      case Placement::spill:
        Spill(s, std::move(bytes));
        co_return;
      case Placement::drop:
        co_return;
      case Placement::wait:
        break;
    }
    // Every stream of the tunnel waits with the reader: the protocol gives no other way.
    reader_waiting_ = true;
    wait_began_ = now;
    room_.expires_at(placed.until);
    co_await room_.async_wait(kUseTuple);
    reader_waiting_ = false;
    waited_ += Clock::now() - now;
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
  } else if (s.wants_go_ahead() && (data.tag == kTagContinue || data.tag == kTagAbort)) {
    s.OfferGoAhead(data.tag);
  } else if (s.Drains() && !s.download_stopped()) {
    // Until the stream is settled, bytes that follow its end still reach
    // the application. The stream keeps the buffer; the next message
    // decodes into a fresh one.
    co_await Deliver(s, std::move(data.data));
    data.data = table_.TakeSpare();
  }
}

void TunnelMux::TakeFinish(Stream& s) {
  if ((!s.answered() || (s.AnswerPending() && !s.answer_refused())) && !s.ended()) {
    log::Info(kTargetFailed, {log::F("target", s.target())});
    s.MarkTargetFailed();
  }
  s.End(StreamEnd::server_finished);
}

asio::awaitable<error_code> TunnelMux::TakeLongMessage(std::string_view head) {
  using Verdict = MessageReader::Verdict;
  MessageReader reader;
  std::shared_ptr<Stream> s;  // the stream the message names, while it takes more of it
  bool looked_up = false;
  bool taken = false;  // whether the stream was handed any of the payload
  ServerData data;
  TunnelSocket::Part piece{head, false};
  while (true) {
    data.data.clear();
    reader.Feed(piece.text, piece.whole, data.data);
    const Verdict verdict = reader.verdict();
    if (!looked_up && (reader.routed() || verdict != Verdict::pending)) {
      looked_up = true;
      if (auto id = ParseConnId(reader.id())) s = table_.Share(*id);
    }
    if (s && (verdict == Verdict::pending || verdict == Verdict::data)) {
      // An empty payload still counts, once: it may be the answer or the go-ahead.
      if (reader.routed() && (!data.data.empty() || (verdict == Verdict::data && !taken))) {
        data.tag = reader.tag();
        taken = true;
        co_await TakeData(*s, data, {});
        // The rest of the message is read past once the stream takes no more of it.
        if (!s->Drains() || s->download_stopped() || s->settled() || s->answer_refused()) {
          s.reset();
        }
      }
    } else if (s) {
      if (verdict == Verdict::dropped) {
        log::Warn(kPayloadTooEarly, {log::F("target", s->target())});
      }
      if (verdict == Verdict::finish) {
        TakeFinish(*s);
      } else if (verdict != Verdict::ignored) {
        data.data.clear();
        co_await TakeData(*s, data, reader.error());
      }
      s.reset();
    }
    if (piece.whole) co_return error_code{};
    if (stopped_) co_return error_code(Errc::stopped);
    auto next = co_await socket_->ReadPiece();
    if (!next) co_return next.error();
    piece = *next;
  }
}

asio::awaitable<error_code> TunnelMux::Run(std::uint64_t limit) {
  auto self = shared_from_this();
  socket_->SetReadLimit(limit);
  Spawn(ex_, WatchStuck(), "idle limit");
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
    if (!part->whole) {
      // A long message goes to its stream as it arrives, so what it costs is
      // bounded by the stream's queue and the reader's hold, not by the message.
      result = co_await TakeLongMessage(part->text);
      if (result) break;
      continue;
    }
    const std::string_view text = part->text;
    error_code data_err;
    auto msg = DecodeMessage(text, data, data_err);
    if (!msg) continue;
    auto id = ParseConnId(msg->id);
    if (!id) continue;
    const std::shared_ptr<Stream> s = table_.Share(*id);
    if (!s) continue;
    if (msg->type == kTypeData) {
      co_await TakeData(*s, data, data_err);
    } else if (msg->type == kTypeFinish) {
      TakeFinish(*s);
    }
  }
  ended_ = true;
  const StreamEnd why = stopped_ ? StreamEnd::stopped : StreamEnd::tunnel_lost;
  for (const auto& s : table_.All()) s->End(why);
  co_return result;
}

asio::awaitable<error_code> TunnelMux::Close() {
  stopped_ = true;
  room_.cancel();
  // The client is ending: every stream ends now, not once the server has
  // answered the close, and none is owed the rest of its queue: a stream the
  // server had finished but whose application has not taken everything yet is
  // cut too, so what it got never looks complete.
  for (const auto& s : table_.All()) s->Cut(StreamEnd::stopped);
  auto self = shared_from_this();
  const error_code ec = co_await socket_->Close();
  co_return ec;
}

}  // namespace vantrel::tunnel
