// Standard base64 (RFC 4648 section 4): padded with "=", no line breaks.
//
// Table-driven and allocation-conscious: the tunnel turns every payload into
// base64 and back, so both directions sit on the hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base64 {

constexpr std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the base64 text of `data` to `out`.
void EncodeTo(std::span<const std::uint8_t> data, std::string& out);
std::string Encode(std::span<const std::uint8_t> data);
inline std::string Encode(std::string_view data) {
  return Encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Decodes padded base64 into `out` (replacing its contents). False when the
// text is not valid padded base64: a length that is not a multiple of 4, a
// character outside the alphabet, or misplaced padding. Unused bits of the
// last group are ignored, as lenient standard decoders do.
bool DecodeTo(std::string_view text, std::vector<std::uint8_t>& out);
std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);

}  // namespace vantrel::base64
