// The writer's own frames: what a WebSocket reader makes of the bytes of a
// batch.
#include "tunnel/frame_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantrel::tunnel {
namespace {

struct Frame {
  std::uint8_t first = 0;
  bool masked = false;
  std::uint32_t key = 0;
  std::string payload;  // unmasked
};

// A reader of RFC 6455 frames, as strict as the wire asks: the shortest length
// form, and every byte of the input used.
std::vector<Frame> ReadFrames(const std::string& wire) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < wire.size()) {
    Frame f;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(wire.at(at + i)); };
    f.first = byte(0);
    f.masked = (byte(1) & 0x80) != 0;
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t n = 2;
    if (size == 126) {
      size = (std::uint64_t{byte(2)} << 8) | byte(3);
      EXPECT_GE(size, 126u);
      n = 4;
    } else if (size == 127) {
      size = 0;
      for (std::size_t i = 0; i < 8; ++i) size = (size << 8) | byte(2 + i);
      EXPECT_GT(size, 0xFFFFu);
      n = 10;
    }
    std::uint8_t key[4] = {};
    if (f.masked) {
      for (std::size_t i = 0; i < 4; ++i) key[i] = byte(n + i);
      f.key = (std::uint32_t{key[0]} << 24) | (key[1] << 16) | (key[2] << 8) | key[3];
      n += 4;
    }
    f.payload = wire.substr(at + n, size);
    EXPECT_EQ(f.payload.size(), size);
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
      f.payload[i] = static_cast<char>(f.payload[i] ^ (f.masked ? key[i % 4] : 0));
    }
    frames.push_back(f);
    at += n + size;
  }
  return frames;
}

std::string Text(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7);
  return text;
}

TEST(FrameBatch, EveryLengthFormReadsBackAsTheTextsInOrder) {
  // Around each length form (7-bit, 16-bit, 64-bit) and the size where a text
  // stops being copied beside the headers; messages of both kinds in a row.
  const std::vector<std::size_t> sizes = {0,    1, 125,   126,   127,   4095, 4096,
                                          4097, 3, 65535, 65536, 70001, 2};
  for (const bool mask : {true, false}) {
    std::vector<Outgoing> messages;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      texts.push_back(Text(sizes[i], static_cast<char>('a' + i)));
      messages.push_back({{}, false, texts.back()});
    }
    FrameBatch batch(mask);
    std::string wire;
    for (const auto& b : batch.Build(messages)) {
      wire.append(static_cast<const char*>(b.data()), b.size());
    }
    EXPECT_EQ(wire.size(), batch.Bytes());
    const auto frames = ReadFrames(wire);
    ASSERT_EQ(frames.size(), texts.size()) << "mask " << mask;
    std::set<std::uint32_t> keys;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, 0x81) << "a final text frame, uncompressed";
      EXPECT_EQ(frames[i].masked, mask) << "message " << i;
      EXPECT_EQ(frames[i].payload, texts[i]) << "message " << i << " mask " << mask;
      keys.insert(frames[i].key);
    }
    if (mask) EXPECT_GT(keys.size(), frames.size() / 2) << "a fresh key per frame";
  }
}

TEST(FrameBatch, ABatchBuiltAgainLeavesNothingOfTheLastOne) {
  FrameBatch batch(true);
  std::vector<Outgoing> first = {{{}, false, Text(10000, 'x')}, {{}, false, "small"}};
  batch.Build(first);
  std::vector<Outgoing> second = {{{}, false, "{\"id\":\"0\"}\n"}};
  std::string wire;
  for (const auto& b : batch.Build(second))
    wire.append(static_cast<const char*>(b.data()), b.size());
  const auto frames = ReadFrames(wire);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "{\"id\":\"0\"}\n");
}

}  // namespace
}  // namespace vantrel::tunnel
