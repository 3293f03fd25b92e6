// OutboundQueue: the messages waiting for the tunnel's one writer.
//
// Each message names the stream it belongs to (the zero id for messages of no
// stream), and the writer takes the streams in turn: round robin over the
// streams with queued messages, at most a turn's worth of bytes from each
// (always at least one message), so a small message of one stream waits
// behind at most one turn of every other stream, however much a bulk stream
// has queued. The messages of one stream leave in the order they were queued.
// The payload messages of a stream ("data") can be dropped while still
// queued, when the stream ends and its bytes are no longer wanted; control
// messages ("est", "finish", heartbeats) are never dropped. A plain class: no
// I/O, used on one loop.
#pragma once

#include "common/conn_id.hpp"

#include <cstddef>
#include <deque>
#include <map>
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
  // Appends the next turns to `batch`: stream after stream in turn, from each
  // whole messages while they fit in `turn_bytes` (at least one), until the
  // batch holds `batch_bytes` or more or nothing is queued. A stream with
  // messages left goes to the back of the line.
  void TakeTurns(std::vector<Outgoing>& batch, std::size_t turn_bytes, std::size_t batch_bytes);

  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }
  // Bytes of the queued texts.
  std::size_t Bytes() const { return bytes_; }

 private:
  std::map<ConnId, std::deque<Outgoing>> lanes_;  // only streams with queued messages
  std::deque<ConnId> line_;                       // each lane's id once, next turn first
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vantrel::tunnel
