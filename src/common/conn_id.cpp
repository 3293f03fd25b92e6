// ConnId encoding, decoding and generation.
#include "common/conn_id.hpp"
#include "common/text_category.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace vantrel {
namespace {

// Turns connection ids into base-62 text and back, and makes new ones. Both directions treat the
// 20 bytes as five big-endian 32-bit words: WriteText divides that number by 62 again and again,
// filling digits from the right, and ParseConnId rebuilds it by multiplying from the left.
// Failures come back as ConnIdErrc values, whose messages ConnIdTexts supplies through
// ConnIdCategory.
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::uint32_t kBase = 62;
constexpr std::int64_t kEpoch = 1'400'000'000;
constexpr std::size_t kWords = ConnId::kSize / 4;  // the number as five 32-bit words, most significant first

// Inverse of kDigits, so the offsets 10 and 36 must follow its order: 'A' gives 10, 'z' gives 25 +
// 36 = 61.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

void ConnId::WriteText(char* out) const noexcept {
  std::uint32_t words[kWords];
  for (std::size_t i = 0; i < kWords; ++i) {
    words[i] = (std::uint32_t{bytes_[4 * i]} << 24) | (std::uint32_t{bytes_[4 * i + 1]} << 16) |
               (std::uint32_t{bytes_[4 * i + 2]} << 8) | bytes_[4 * i + 3];
  }
  std::size_t pos = kTextSize;
  bool nonzero = true;
  // 62^27 is above 2^160, so 27 digits are enough for any id; a small number reaches a zero
  // quotient early and ends the loop with pos above 0.
  while (nonzero && pos > 0) {
    // One long division of the 160-bit number by 62.
    std::uint64_t rem = 0;
    nonzero = false;
    for (auto& w : words) {
      // rem is below 62, so cur stays under 62 * 2^32 and the quotient fits back into 32 bits.
      const std::uint64_t cur = (rem << 32) | w;
      w = static_cast<std::uint32_t>(cur / kBase);
      rem = cur % kBase;
      nonzero |= w != 0;
    }
    out[--pos] = kDigits[rem];
  }
  // Pads the places the loop left unwritten; the zero id writes one '0' there and gets the other
  // 26 here.
  std::memset(out, '0', pos);
}

std::string ConnId::String() const {
  std::string text(kTextSize, '0');
  WriteText(text.data());
  return text;
}

namespace {

std::string_view ConnIdTexts(int ev) {
  switch (static_cast<ConnIdErrc>(ev)) {
    case ConnIdErrc::no_random: return "failed to read random bytes for a connection id";
    case ConnIdErrc::bad_length: return "invalid connection id: length should be 27";
    case ConnIdErrc::bad_character: return "invalid connection id: character out of range";
    case ConnIdErrc::out_of_range: return "invalid connection id: value out of range";
  }
  return "invalid connection id";
}

}  // namespace

const boost::system::error_category& ConnIdCategory() {
  static const TextCategory category("connection id", &ConnIdTexts);
  return category;
}

boost::system::result<ConnId> NewConnId() {
  ConnId::Bytes bytes{};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Keeps the low 32 bits, so the stamp wraps about 136 years after kEpoch. Stored first and high
  // byte first, it makes ids sort by creation second until then.
  const auto stamp = static_cast<std::uint32_t>(now - kEpoch);
  bytes[0] = static_cast<std::uint8_t>(stamp >> 24);
  bytes[1] = static_cast<std::uint8_t>(stamp >> 16);
  bytes[2] = static_cast<std::uint8_t>(stamp >> 8);
  bytes[3] = static_cast<std::uint8_t>(stamp);
  if (RAND_bytes(bytes.data() + 4, static_cast<int>(ConnId::kSize - 4)) != 1) {
    return ConnIdErrc::no_random;
  }
  return ConnId(bytes);
}

boost::system::result<ConnId> ParseConnId(std::string_view text) {
  if (text.size() != ConnId::kTextSize) {
    return ConnIdErrc::bad_length;
  }
  std::uint32_t words[kWords] = {};
  for (const char c : text) {
    const int digit = DigitValue(c);
    if (digit < 0) return ConnIdErrc::bad_character;
    // words = words * 62 + digit, from the least significant word up.
    std::uint64_t carry = static_cast<std::uint64_t>(digit);
    for (std::size_t i = kWords; i-- > 0;) {
      // At most 62 * (2^32 - 1) + 61, so the carry into the next word never exceeds 61.
      const std::uint64_t cur = std::uint64_t{words[i]} * kBase + carry;
      words[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    // A carry out of the top word means the value passed 2^160 - 1, which 27 valid digits can do:
    // 27 times 'z' ends here.
    if (carry != 0) return ConnIdErrc::out_of_range;
  }
  ConnId::Bytes bytes{};
  for (std::size_t i = 0; i < kWords; ++i) {
    bytes[4 * i] = static_cast<std::uint8_t>(words[i] >> 24);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 16);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(words[i]);
  }
  return ConnId(bytes);
}

std::size_t ConnIdHash::operator()(const ConnId& id) const noexcept {
  // The last 16 bytes are random; eight of them make a good hash.
  std::size_t h;
  // Starts at byte 12, well past the time stamp, which ids made in the same second share.
  std::memcpy(&h, id.bytes().data() + 12, sizeof h);
  return h;
}

}  // namespace vantrel
