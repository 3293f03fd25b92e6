// Base64 codec. Encoding emits two characters per 12-bit lookup; decoding
// merges four 6-bit lookups from tables pre-shifted into place, so the inner
// loops are plain loads, ors and stores.
#include "common/base64.hpp"

#include <array>
#include <cstring>

namespace vantrel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0xFFFFFFFFu;

// Every 12-bit value -> its two output characters.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// Decoding tables: table k holds the 6-bit value of a character already shifted
// to its place in the 24-bit group, or kBad.
constexpr auto MakeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint32_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  }
  return t;
}
constexpr auto kD0 = MakeDecodeTable(18);
constexpr auto kD1 = MakeDecodeTable(12);
constexpr auto kD2 = MakeDecodeTable(6);
constexpr auto kD3 = MakeDecodeTable(0);

inline std::uint32_t Lookup(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return kD0[u[0]] | kD1[u[1]] | kD2[u[2]] | kD3[u[3]];
}

}  // namespace

void EncodeTo(std::span<const std::uint8_t> data, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + EncodedSize(data.size()));
  char* dst = out.data() + start;
  const std::uint8_t* src = data.data();
  std::size_t n = data.size();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 0xFFF].data(), 2);
    src += 3;
    dst += 4;
    n -= 3;
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{src[0]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

std::string Encode(std::span<const std::uint8_t> data) {
  std::string out;
  EncodeTo(data, out);
  return out;
}

bool DecodeTo(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t groups = text.size() / 4;
  out.resize(groups * 3 - pad);
  std::uint8_t* dst = out.data();
  const char* src = text.data();
  std::uint32_t bad = 0;
  // All full groups but the last, which may hold padding.
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    const std::uint32_t v = Lookup(src);
    bad |= v;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    src += 4;
    dst += 3;
  }
  if ((bad & 0xFF000000u) != 0) return false;
  char last[4];
  std::memcpy(last, src, 4);
  if (pad >= 1) last[3] = 'A';
  if (pad == 2) last[2] = 'A';
  const std::uint32_t v = Lookup(last);
  if (v == kBad || (v & 0xFF000000u) != 0) return false;
  dst[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) dst[2] = static_cast<std::uint8_t>(v);
  return true;
}

std::optional<std::vector<std::uint8_t>> Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!DecodeTo(text, out)) return std::nullopt;
  return out;
}

}  // namespace vantrel::base64
