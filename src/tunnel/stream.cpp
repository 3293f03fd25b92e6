// Streams and the stream table.
#include "tunnel/stream.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vantrel::tunnel {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kSpareBuffers = 2;
}  // namespace

Stream::Stream(const ConnId& id, std::string target, const asio::any_io_executor& ex,
               bool wants_go_ahead)
    : id_(id),
      target_(std::move(target)),
      wants_go_ahead_(wants_go_ahead),
      wake_(ex) {}

void Stream::End(StreamEnd why, boost::system::error_code ec) {
  if (ended() || why == StreamEnd::none) return;
  end_ = why;
  error_ = ec;
  upload_cancel_.emit(asio::cancellation_type::terminal);
  // Tested after end_ is set, since the reason decides: app_failed and stalled stop the download
  // here, while the other ends leave it writing what is queued unless cut_ is set.
  if (download_stopped()) download_cancel_.emit(asio::cancellation_type::terminal);
  Wake();
}

void Stream::Cut(StreamEnd why, boost::system::error_code ec) {
  // Read before cut_ is set, because cut_ alone makes download_stopped() true and the check below
  // would never see a download that was still draining.
  const bool was_stopped = download_stopped();
  cut_ = true;
  End(why, ec);
  // Ended before, with its queue still owed to the application: no longer.
  if (!was_stopped) {
    download_cancel_.emit(asio::cancellation_type::terminal);
    Wake();
  }
}

bool Stream::OfferGoAhead(std::int64_t tag) {
  if (go_ahead_ || go_ahead_taken_) return false;
  go_ahead_ = tag;
  Wake();
  return true;
}

// The buffers point into chunks_ without copying. A Push meanwhile may move the vectors but not
// their bytes, so the buffers stay good until Consume or Discard lets go of the pieces.
std::size_t Stream::InboundBuffers(std::array<asio::const_buffer, 16>& out) const {
  std::size_t n = 0;
  for (std::size_t i = head_; i < chunks_.size() && n < out.size(); ++i, ++n) {
    const std::size_t skip = i == head_ ? head_offset_ : 0;
    out[n] = asio::buffer(chunks_[i].data() + skip, chunks_[i].size() - skip);
  }
  return n;
}

asio::awaitable<void> Stream::Wait() { co_await wake_.Wait(); }

void StreamTable::Add(std::shared_ptr<Stream> stream) {
  const ConnId id = stream->id();
  streams_[id] = std::move(stream);
}

Stream* StreamTable::Find(const ConnId& id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Stream> StreamTable::Share(const ConnId& id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamTable::Remove(const ConnId& id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  draining_.insert(std::move(*it));
  streams_.erase(it);
}

void StreamTable::Forget(const ConnId& id) {
  streams_.erase(id);
  draining_.erase(id);
}

std::shared_ptr<Stream> StreamTable::Held(const ConnId& id) const {
  if (auto s = Share(id)) return s;
  const auto it = draining_.find(id);
  return it == draining_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Stream>> StreamTable::All() const {
  std::vector<std::shared_ptr<Stream>> out;
  // The copies share ownership, so the caller may Remove or Forget streams while going through
  // them.
  out.reserve(streams_.size() + draining_.size());
  for (const auto& [id, s] : streams_) out.push_back(s);
  for (const auto& [id, s] : draining_) out.push_back(s);
  return out;
}

void StreamTable::Push(Stream& s, std::vector<std::uint8_t> bytes) {
  // An empty piece would make HasInbound true with no bytes to take, and Consume(0) would not move
  // past it.
  if (bytes.empty()) return;
  const std::size_t n = bytes.size();
  s.inbound_bytes_ += n;
  buffered_ += n;
  peak_buffered_ = std::max(peak_buffered_, buffered_);
  s.chunks_.push_back(std::move(bytes));
  s.Wake();
}

// `n` must not exceed InboundBytes(), or the unsigned counts wrap and the loop runs past the last
// chunk. With chunks of 100 and 50 bytes, taking 120 passes the first whole and leaves head_ 1 and
// head_offset_ 20.
void StreamTable::Consume(Stream& s, std::size_t n) {
  if (n == 0) return;
  s.inbound_bytes_ -= n;
  buffered_ -= n;
  while (n > 0) {
    auto& chunk = s.chunks_[s.head_];
    const std::size_t left = chunk.size() - s.head_offset_;
    if (n < left) {
      s.head_offset_ += n;
      break;
    }
    n -= left;
    // Two spare buffers keep a steady download from allocating and clearing
    // one per message; any more are given back at once.
    if (spares_.size() < kSpareBuffers) {
      spares_.push_back(std::move(chunk));
    }
    chunk = {};
    ++s.head_;
    s.head_offset_ = 0;
  }
  if (s.head_ == s.chunks_.size()) {
    // Taken chunks stay as empty slots before head_ until the queue runs dry; clearing them here
    // spares moving the rest forward after each piece.
    s.chunks_.clear();
    if (s.chunks_.capacity() > 16) s.chunks_.shrink_to_fit();
    s.head_ = 0;
  }
}

std::vector<std::uint8_t> StreamTable::TakeSpare() {
  if (spares_.empty()) return {};
  std::vector<std::uint8_t> spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

void StreamTable::Discard(Stream& s) {
  buffered_ -= s.inbound_bytes_;
  s.inbound_bytes_ = 0;
  s.chunks_ = {};
  s.head_ = 0;
  s.head_offset_ = 0;
  // These bytes are in neither count above. The file and the writing flag stay, as a disk writer
  // may still be running.
  s.spill_.unwritten = {};
}

}  // namespace vantrel::tunnel
