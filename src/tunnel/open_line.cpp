// New streams waiting their turn to open while the uploads are backed up.
#include "tunnel/open_line.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::tunnel {

namespace asio = boost::asio;

bool MayOpen(const OpenRule& rule, std::size_t line, std::size_t settling) {
  return line < rule.long_line && settling < rule.most_settling;
}

OpenLine::OpenLine(const asio::any_io_executor& ex, OpenRule rule,
                   std::function<std::size_t()> line)
    : ex_(ex), rule_(rule), line_(std::move(line)), settled_(ex) {}

OpenLine::~OpenLine() { *alive_ = nullptr; }

struct OpenLine::Ticket::Entry {
  Clock::time_point opened;
  bool settling = true;
};

OpenLine::Ticket::~Ticket() {
  if (!entry_ || !entry_->settling) return;
  entry_->settling = false;
  if (OpenLine* line = *line_) --line->settling_;
}

std::size_t OpenLine::Settling() {
  const auto settled_before = Clock::now() - rule_.settle;
  while (!opened_.empty() &&
         (!opened_.front()->settling || opened_.front()->opened <= settled_before)) {
    if (opened_.front()->settling) {
      opened_.front()->settling = false;
      --settling_;
    }
    opened_.pop_front();
  }
  return settling_;
}

OpenLine::Ticket OpenLine::Opened() {
  Ticket ticket;
  ticket.line_ = alive_;
  ticket.entry_ = std::make_shared<Ticket::Entry>(Ticket::Entry{Clock::now()});
  opened_.push_back(ticket.entry_);
  ++settling_;
  return ticket;
}

asio::awaitable<OpenLine::Ticket> OpenLine::Wait() {
  if (waiters_.empty() && MayOpen(rule_, line_(), Settling())) co_return Opened();
  Waiter w{asio::steady_timer(ex_, Clock::now() + rule_.longest_hold), false, Ticket()};
  const auto at = waiters_.insert(waiters_.end(), &w);
  // However the wait ends (let go, held long enough, cancelled, its frame
  // destroyed), the line forgets the waiter.
  struct Leave {
    OpenLine& line;
    Waiter& w;
    std::list<Waiter*>::iterator at;
    ~Leave() {
      if (!w.released) line.waiters_.erase(at);
    }
  } leave{*this, w, at};
  CheckWhenSettled();
  co_await w.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // Let go by Offer, which counted it; otherwise it goes past the line.
  if (w.released) co_return std::move(w.ticket);
  co_return Opened();
}

void OpenLine::Offer() {
  while (!waiters_.empty() && MayOpen(rule_, line_(), Settling())) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->released = true;
    w->ticket = Opened();
    w->wake.cancel();
  }
  if (!waiters_.empty()) CheckWhenSettled();
}

void OpenLine::CheckWhenSettled() {
  // Waiters held back by the line itself go on the writer's next Offer; those
  // held back by streams still settling go once the oldest has settled.
  if (settle_check_armed_ || Settling() == 0) return;
  settle_check_armed_ = true;
  settled_.expires_at(opened_.front()->opened + rule_.settle);
  settled_.async_wait([alive = alive_](const boost::system::error_code&) {
    if (OpenLine* line = *alive) {
      line->settle_check_armed_ = false;
      line->Offer();
    }
  });
}

}  // namespace vantrel::tunnel
