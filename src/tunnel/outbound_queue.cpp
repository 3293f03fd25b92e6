// The writer's queue.
#include "tunnel/outbound_queue.hpp"

#include <algorithm>
#include <iterator>

namespace vantrel::tunnel {

// Keeps a running byte total beside the deque, so Bytes() needs no walk over the messages. Push
// adds each text's size; DropPayload and TakeAll take it off again.
void OutboundQueue::Push(Outgoing message) {
  bytes_ += message.text.size();
  messages_.push_back(std::move(message));
}

std::size_t OutboundQueue::DropPayload(const ConnId& stream) {
  const auto dropped = [&](const Outgoing& m) { return m.droppable && m.stream == stream; };
  std::size_t count = 0;
  // Sizes are subtracted before the erase below, because remove_if may leave moved-from texts
  // behind.
  for (const auto& m : messages_) {
    if (dropped(m)) {
      bytes_ -= m.text.size();
      ++count;
    }
  }
  if (count > 0) messages_.erase(std::remove_if(messages_.begin(), messages_.end(), dropped),
                                 messages_.end());
  return count;
}

void OutboundQueue::TakeAll(std::vector<Outgoing>& batch) {
  batch.insert(batch.end(), std::make_move_iterator(messages_.begin()),
               std::make_move_iterator(messages_.end()));
  messages_.clear();
  bytes_ = 0;
}

}  // namespace vantrel::tunnel
