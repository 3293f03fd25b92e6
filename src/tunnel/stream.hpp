// Stream: one tunnelled connection as the multiplexer keeps it, and
// StreamTable, the multiplexer's table of them.
//
// A stream holds the bytes the server sent that its application has not taken
// yet (its inbound queue in memory, and what went past it to its spill on
// disk), why it ended (once it has), and, for a plain HTTP request, the
// server's go-ahead. It wakes the tasks of its connection when any of that
// changes. The table keys streams by id and counts the bytes queued in memory
// by all of them; where the bytes go is the tunnel's Flow (tunnel/flow.hpp).
// No I/O here: of the application's socket, the session's upload is the one
// reader and its download the one writer; two cancellation slots stop them.
#pragma once

#include "common/condition.hpp"
#include "common/conn_id.hpp"
#include "tunnel/answer_verdict.hpp"
#include "tunnel/flow.hpp"
#include "tunnel/spill_file.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::tunnel {

// Why a stream ended; the first reason wins.
enum class StreamEnd {
  none,
  app_closed,       // the application ended its side (or reading it failed)
  server_finished,  // the server sent "finish" (or refused a plain HTTP request)
  app_failed,       // writing to the application failed
  bad_message,      // a message for the stream did not decode
  stalled,          // the application took nothing while its bytes were in the way
  tunnel_lost,      // the tunnel ended under the stream
  stopped,          // the client was stopped
  refused,          // the server refused a target the client had already answered for
};

// Payload bytes a stream carried each way; the status view reads them from
// any thread while the stream's loop adds to them (relaxed: counts only).
struct StreamBytes {
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

class Stream {
 public:
  Stream(const ConnId& id, std::string target, const boost::asio::any_io_executor& ex,
         bool wants_go_ahead);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const ConnId& id() const { return id_; }
  // The target as the front end named it (for log lines).
  const std::string& target() const { return target_; }

  // --- ending
  bool ended() const { return end_ != StreamEnd::none; }
  StreamEnd end() const { return end_; }
  // What went wrong, for the ends that carry an error.
  const boost::system::error_code& error() const { return error_; }
  // Records the end (the first one only), stops the upload and, when the
  // application is not to get the queued bytes, the download; wakes the waiters.
  void End(StreamEnd why, boost::system::error_code ec = {});
  // Ends the stream as `why` (unless it ended before) and drops whatever it
  // still holds for its application: the connection is reset, not closed.
  void Cut(StreamEnd why, boost::system::error_code ec = {});
  bool cut() const { return cut_; }
  // Whether the queued bytes are still written to the application after the end.
  bool Drains() const {
    return !cut_ && end_ != StreamEnd::app_failed && end_ != StreamEnd::stalled;
  }
  // The multiplexer has let go of the stream: nothing more will be queued.
  bool settled() const { return settled_; }
  void MarkSettled() {
    settled_ = true;
    Wake();
  }
  // Whether the download has stopped: the application gets nothing more,
  // whatever is still queued (the ends that do not drain).
  bool download_stopped() const { return !Drains(); }

  // Whether any "data" message arrived for the stream: a server that cannot
  // reach the target sends "finish" without one.
  bool answered() const { return answered_; }
  void MarkAnswered() { answered_ = true; }
  // Whether the server refused or could not reach the target.
  bool target_failed() const { return target_failed_; }
  void MarkTargetFailed() { target_failed_ = true; }
  const std::shared_ptr<StreamBytes>& bytes() const { return bytes_; }
  // Whether the server's first bytes for the stream say it refused or could
  // not reach the target (the front end's reply format); none: never.
  using RefusalCheck = bool (*)(std::span<const std::uint8_t> first);
  RefusalCheck refusal_check() const { return refusal_check_; }
  void SetRefusalCheck(RefusalCheck check) { refusal_check_ = check; }

  // --- early reply: the client answered the application itself, so the
  // server's answer is checked and dropped instead of relayed
  using AnswerCheck = AnswerVerdict (*)(std::span<const std::uint8_t> answer);
  void ExpectAnswer(AnswerCheck check) { answer_check_ = check; }
  // Whether the server's answer is still awaited (or it refused): the
  // application is then owed a reset, not a clean end.
  bool AnswerPending() const { return answer_check_ != nullptr; }
  AnswerCheck answer_check() const { return answer_check_; }
  // The answer's bytes so far, while it comes in pieces.
  std::vector<std::uint8_t>& answer_bytes() { return answer_bytes_; }
  void AnswerAccepted() {
    answer_check_ = nullptr;
    answer_bytes_ = {};
  }
  // The answer refused the target: nothing more of the server's is taken.
  bool answer_refused() const { return answer_refused_; }
  void AnswerRefused() {
    answer_refused_ = true;
    answer_bytes_ = {};
  }

  // --- plain HTTP: the server's go-ahead (tag 1 or 2), taken once
  bool wants_go_ahead() const { return wants_go_ahead_; }
  // Keeps the first go-ahead while one is still wanted; false when it was dropped.
  bool OfferGoAhead(std::int64_t tag);
  std::optional<std::int64_t> go_ahead() const { return go_ahead_; }
  // No further go-ahead is wanted.
  void TakeGoAhead() { go_ahead_taken_ = true; }

  // --- inbound bytes (bookkept through the StreamTable)
  bool HasInbound() const { return head_ < chunks_.size(); }
  std::size_t InboundBytes() const { return inbound_bytes_; }
  // Up to 16 queued pieces, oldest first, for one gathered write.
  std::size_t InboundBuffers(std::array<boost::asio::const_buffer, 16>& out) const;

  // --- spill: bytes past the queue, in order, on their way to disk or on it
  struct Spill {
    std::shared_ptr<SpillFile> file;  // made with the first spilled bytes
    std::vector<std::vector<std::uint8_t>> unwritten;  // waiting for the disk writer
    bool writing = false;  // the disk writer runs
  };
  Spill& spill() { return spill_; }

  // --- waking
  void Wake() { wake_.NotifyAll(); }
  // Completes at the next Wake (or End).
  boost::asio::awaitable<void> Wait();
  // Slots for the session's read of the application and for its download's writes.
  boost::asio::cancellation_slot upload_slot() { return upload_cancel_.slot(); }
  boost::asio::cancellation_slot download_slot() { return download_cancel_.slot(); }

 private:
  friend class StreamTable;

  ConnId id_;
  std::string target_;
  StreamEnd end_ = StreamEnd::none;
  boost::system::error_code error_;
  bool wants_go_ahead_;
  bool answered_ = false;
  bool target_failed_ = false;
  std::shared_ptr<StreamBytes> bytes_ = std::make_shared<StreamBytes>();
  RefusalCheck refusal_check_ = nullptr;
  AnswerCheck answer_check_ = nullptr;
  std::vector<std::uint8_t> answer_bytes_;
  bool answer_refused_ = false;
  bool go_ahead_taken_ = false;
  bool settled_ = false;
  bool cut_ = false;
  std::optional<std::int64_t> go_ahead_;
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t head_ = 0;         // first chunk not fully taken
  std::size_t head_offset_ = 0;  // bytes of it already taken
  std::size_t inbound_bytes_ = 0;
  Spill spill_;
  Condition wake_;
  boost::asio::cancellation_signal upload_cancel_;
  boost::asio::cancellation_signal download_cancel_;
};

class StreamTable {
 public:
  // Registers a stream under its id (replacing none: ids are fresh).
  void Add(std::shared_ptr<Stream> stream);
  // The stream with `id` that messages still reach, or null.
  Stream* Find(const ConnId& id) const;
  std::shared_ptr<Stream> Share(const ConnId& id) const;
  // Messages for `id` no longer reach the stream; it stays known (Held) while
  // its application is still owed bytes, until Forget.
  void Remove(const ConnId& id);
  void Forget(const ConnId& id);
  // The stream with `id`, reached by messages or not, or null.
  std::shared_ptr<Stream> Held(const ConnId& id) const;
  std::size_t Size() const { return streams_.size(); }
  // Every stream in the table and every one still draining.
  std::vector<std::shared_ptr<Stream>> All() const;

  // Queues bytes for the application.
  void Push(Stream& s, std::vector<std::uint8_t> bytes);
  // The application took `n` bytes from the front of the queue.
  void Consume(Stream& s, std::size_t n);
  // Forgets whatever `s` still holds in memory.
  void Discard(Stream& s);
  // Bytes held in memory by all streams together, now and at the most so far.
  std::size_t Buffered() const { return buffered_; }
  std::size_t PeakBuffered() const { return peak_buffered_; }
  // A buffer of an earlier piece, its bytes left in place, for the reader to
  // decode the next message into without clearing memory first (empty when none).
  std::vector<std::uint8_t> TakeSpare();

 private:
  std::unordered_map<ConnId, std::shared_ptr<Stream>, ConnIdHash> streams_;
  std::unordered_map<ConnId, std::shared_ptr<Stream>, ConnIdHash> draining_;
  std::size_t buffered_ = 0;
  std::size_t peak_buffered_ = 0;
  std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace vantrel::tunnel
