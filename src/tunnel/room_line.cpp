// The line of senders waiting for room.
#include "tunnel/room_line.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;

RoomLine::RoomLine(const asio::any_io_executor& ex, std::size_t high_water, std::size_t turn_bytes,
                   RoomGauge gauge)
    : ex_(ex), high_water_(high_water), turn_bytes_(turn_bytes), gauge_(std::move(gauge)) {}

RoomLine::~RoomLine() { *alive_ = nullptr; }

bool RoomLine::Full() const {
  return gauge_.writer_running() && gauge_.queued() + passing_ * turn_bytes_ >= high_water_;
}

asio::awaitable<void> RoomLine::Wait() {
  if (!MustWait()) co_return;
  const std::uint64_t ticket = next_ticket_++;
  while (true) {
    if (!co_await Park(ticket)) co_return;  // cancelled
    // The promise ended as this waiter ran: the room it was let go for is
    // counted as free again, and is there unless a message that never waits
    // took it.
    if (!gauge_.writer_running() || gauge_.queued() + passing_ * turn_bytes_ < high_water_) break;
  }
  // What this waiter does not use goes to the next, once it has sent.
  OfferSoon();
}

asio::awaitable<bool> RoomLine::Park(std::uint64_t ticket) {
  Waiter w{Condition(ex_), ticket};
  // A newcomer goes last; one beaten to the room goes back among the first,
  // before everyone who came after it.
  auto place = line_.end();
  if (!line_.empty() && line_.back()->ticket > ticket) {
    place = std::find_if(line_.begin(), line_.end(),
                         [ticket](const Waiter* o) { return o->ticket > ticket; });
  }
  const auto at = line_.insert(place, &w);
  // However the wait ends (let go, cancelled, its frame destroyed), the line
  // forgets the waiter or its promise.
  struct Leave {
    RoomLine& line;
    Waiter& w;
    std::list<Waiter*>::iterator at;
    ~Leave() {
      if (w.released) {
        --line.passing_;
      } else {
        line.line_.erase(at);
      }
    }
  } leave{*this, w, at};
  co_await w.wake.Wait();
  co_return w.released;
}

void RoomLine::Offer() {
  while (!line_.empty() && !Full()) {
    Waiter* w = line_.front();
    line_.pop_front();
    w->released = true;
    ++passing_;
    w->wake.NotifyAll();
  }
}

void RoomLine::OfferSoon() {
  if (offer_posted_ || line_.empty()) return;
  offer_posted_ = true;
  asio::post(ex_, [alive = alive_] {
    if (RoomLine* line = *alive) {
      line->offer_posted_ = false;
      line->Offer();
    }
  });
}

}  // namespace vantrel::tunnel
