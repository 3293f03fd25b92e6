// FrameBatch: a batch of the writer's messages as WebSocket frames ready for
// the wire (RFC 6455 section 5.2): each message one unfragmented,
// uncompressed text frame, masked when the client sends it.
//
// Beast's writer would copy each message into its own buffer to mask it, and
// the batching layer would copy the frame again. Here a message's text is
// masked where it lies and the batch leaves as one gathered write: the frame
// headers and the short messages are copied together into one buffer, the
// long texts are written from where they are. Masking keys come from the
// kernel's random source, drawn a block at a time. A plain class: no I/O.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tunnel/outbound_queue.hpp"

namespace vantrel::tunnel {

class FrameBatch {
 public:
  // `mask`: the frames of a client, which must be masked.
  explicit FrameBatch(bool mask) : mask_(mask) {}

  // The frames of `messages`, in order. A masked frame's text is masked in
  // place: the messages are for the wire only from then on. The buffers stay
  // valid until the next Build while `messages` is left as it is.
  std::span<const boost::asio::const_buffer> Build(std::vector<Outgoing>& messages);

  // Bytes of the frames of the last Build.
  std::size_t Bytes() const { return bytes_; }

  // The header of a text frame of `size` bytes (with `key` when masked) into
  // `out`; its length.
  static std::size_t WriteHeader(char* out, std::size_t size, const std::uint8_t* key);
  // XORs `text` with the 4-byte `key`, from the key's first byte on.
  static void Mask(std::span<char> text, const std::uint8_t* key);

 private:
  const std::uint8_t* NextKey();

  bool mask_;
  std::vector<char> joined_;  // headers and short messages, in order
  // A piece of the write: `text` when a long message, else joined_[from, from +
  // size).
  struct Piece {
    const char* text;
    std::size_t from;
    std::size_t size;
  };
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t bytes_ = 0;
  std::array<std::uint8_t, 256> keys_{};
  std::size_t keys_used_ = keys_.size();
};

}  // namespace vantrel::tunnel
