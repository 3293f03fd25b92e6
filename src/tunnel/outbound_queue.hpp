// OutboundQueue: the messages waiting for the tunnel's one writer.
//
// Messages leave in the order they were queued. Each one names the stream it
// belongs to; the payload messages of a stream ("data") can be dropped while
// still queued, when the stream ends and its bytes are no longer wanted.
// Control messages ("est", "finish", heartbeats) are never dropped. A plain
// class: no I/O, used on one loop.
#pragma once

#include "common/conn_id.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace vantrel::tunnel {

struct Outgoing {
  ConnId stream;           // the zero id for messages of no stream
  bool droppable = false;  // payload of `stream`, dropped when the stream ends
  std::string text;        // the whole message, its line feed included
};

class OutboundQueue {
 public:
  void Push(Outgoing message);
  // Drops the queued droppable messages of `stream`; how many were dropped.
  std::size_t DropPayload(const ConnId& stream);
  // Moves every queued message, oldest first, to the end of `batch`.
  void TakeAll(std::vector<Outgoing>& batch);

  bool Empty() const { return messages_.empty(); }
  std::size_t Size() const { return messages_.size(); }
  // Bytes of the queued texts.
  std::size_t Bytes() const { return bytes_; }

 private:
  std::deque<Outgoing> messages_;
  std::size_t bytes_ = 0;
};

}  // namespace vantrel::tunnel
