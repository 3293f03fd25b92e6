// The writer's frames.
#include "tunnel/frame_batch.hpp"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace vantrel::tunnel {
namespace {

constexpr std::uint8_t kFinText = 0x81;  // FIN, opcode 1 (text)
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kHeaderMost = 14;
// Messages shorter than this are copied beside the headers: one buffer for
// many small messages, instead of a piece of the write each.
constexpr std::size_t kCopiedBelow = 4096;

}  // namespace

std::size_t FrameBatch::WriteHeader(char* out, std::size_t size, const std::uint8_t* key) {
  auto* p = reinterpret_cast<std::uint8_t*>(out);
  std::size_t n = 0;
  p[n++] = kFinText;
  const std::uint8_t mask = key != nullptr ? kMaskBit : 0;
  if (size <= 125) {
    p[n++] = mask | static_cast<std::uint8_t>(size);
  } else if (size <= 0xFFFF) {
    p[n++] = mask | 126;
    p[n++] = static_cast<std::uint8_t>(size >> 8);
    p[n++] = static_cast<std::uint8_t>(size);
  } else {
    p[n++] = mask | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      p[n++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift);
    }
  }
  if (key != nullptr) {
    std::memcpy(p + n, key, 4);
    n += 4;
  }
  return n;
}

void FrameBatch::Mask(std::span<char> text, const std::uint8_t* key) {
  char* p = text.data();
  std::size_t n = text.size();
  // Eight bytes a step: the key twice, in memory order.
  std::uint8_t wide_bytes[8];
  for (int i = 0; i < 8; ++i) wide_bytes[i] = key[i % 4];
  std::uint64_t wide;
  std::memcpy(&wide, wide_bytes, 8);
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= wide;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

const std::uint8_t* FrameBatch::NextKey() {
  if (keys_used_ + 4 > keys_.size()) {
    // Straight from the kernel: the library's generator would cost an idle
    // client 2 MB of resident pages to start up, for a few bytes per frame.
    const auto got = ::getrandom(keys_.data(), keys_.size(), 0);
    if (got != static_cast<ssize_t>(keys_.size())) {
      // The keys guard proxies on the way against forged requests; any
      // unpredictable source serves when the kernel's says no.
      std::random_device device;
      for (std::size_t i = 0; i < keys_.size(); i += 4) {
        const auto v = device();
        std::memcpy(keys_.data() + i, &v, 4);
      }
    }
    keys_used_ = 0;
  }
  const std::uint8_t* key = keys_.data() + keys_used_;
  keys_used_ += 4;
  return key;
}

std::span<const boost::asio::const_buffer> FrameBatch::Build(std::vector<Outgoing>& messages) {
  joined_.clear();
  pieces_.clear();
  buffers_.clear();
  bytes_ = 0;
  std::size_t joined_from = 0;  // where the piece of joined_ not yet closed begins
  for (Outgoing& m : messages) {
    const std::size_t size = m.text.size();
    const std::uint8_t* key = mask_ ? NextKey() : nullptr;
    if (key != nullptr) Mask(m.text, key);
    const std::size_t at = joined_.size();
    joined_.resize(at + kHeaderMost);
    joined_.resize(at + WriteHeader(joined_.data() + at, size, key));
    bytes_ += joined_.size() - at + size;
    if (size < kCopiedBelow) {
      joined_.insert(joined_.end(), m.text.begin(), m.text.end());
      continue;
    }
    pieces_.push_back({nullptr, joined_from, joined_.size() - joined_from});
    pieces_.push_back({m.text.data(), 0, size});
    joined_from = joined_.size();
  }
  if (joined_.size() > joined_from) {
    pieces_.push_back({nullptr, joined_from, joined_.size() - joined_from});
  }
  // Only now: joined_ may have moved while it grew.
  for (const Piece& p : pieces_) {
    buffers_.emplace_back(p.text != nullptr ? p.text : joined_.data() + p.from, p.size);
  }
  return buffers_;
}

}  // namespace vantrel::tunnel
