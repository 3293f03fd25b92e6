// The writer's queue: one lane per stream, taken in turn.
#include "tunnel/outbound_queue.hpp"

#include <algorithm>

namespace vantrel::tunnel {

void OutboundQueue::Push(Outgoing message) {
  bytes_ += message.text.size();
  ++size_;
  auto [lane, added] = lanes_.try_emplace(message.stream);
  if (added) line_.push_back(message.stream);
  lane->second.push_back(std::move(message));
}

std::size_t OutboundQueue::DropPayload(const ConnId& stream) {
  const auto lane = lanes_.find(stream);
  if (lane == lanes_.end()) return 0;
  auto& messages = lane->second;
  const auto kept = std::stable_partition(messages.begin(), messages.end(),
                                          [](const Outgoing& m) { return !m.droppable; });
  const auto count = static_cast<std::size_t>(messages.end() - kept);
  for (auto it = kept; it != messages.end(); ++it) bytes_ -= it->text.size();
  messages.erase(kept, messages.end());
  size_ -= count;
  if (messages.empty()) {
    lanes_.erase(lane);
    line_.erase(std::find(line_.begin(), line_.end(), stream));
  }
  return count;
}

void OutboundQueue::TakeTurns(std::vector<Outgoing>& batch, std::size_t turn_bytes,
                              std::size_t batch_bytes) {
  std::size_t taken = 0;
  while (!line_.empty() && taken < batch_bytes) {
    const ConnId id = line_.front();
    line_.pop_front();
    const auto lane = lanes_.find(id);
    auto& messages = lane->second;
    std::size_t turn = 0;
    do {
      const std::size_t n = messages.front().text.size();
      turn += n;
      bytes_ -= n;
      --size_;
      batch.push_back(std::move(messages.front()));
      messages.pop_front();
    } while (!messages.empty() && turn + messages.front().text.size() <= turn_bytes);
    taken += turn;
    if (messages.empty()) {
      lanes_.erase(lane);
    } else {
      line_.push_back(id);
    }
  }
}

}  // namespace vantrel::tunnel
