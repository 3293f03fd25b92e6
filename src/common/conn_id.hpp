// ConnId: the 20-byte identifier of one tunnelled connection.
//
//   bytes 0..3   seconds since 2014-05-13 16:53:20 UTC (Unix time - 1,400,000,000), big-endian
//   bytes 4..19  cryptographically strong random bytes
//
// On the wire it is 27 base-62 characters ("0-9A-Za-z"): the 20 bytes read as
// one unsigned 160-bit big-endian number, zero-padded at the front.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

class ConnId {
 public:
  static constexpr std::size_t kSize = 20;
  static constexpr std::size_t kTextSize = 27;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr ConnId() = default;  // the zero id
  explicit constexpr ConnId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }
  // The 27-character text form.
  std::string String() const;
  // Writes the 27 characters to `out` (which must hold kTextSize chars).
  void WriteText(char* out) const noexcept;

  friend auto operator<=>(const ConnId&, const ConnId&) = default;

 private:
  Bytes bytes_{};
};

// Why an id could not be made or read.
enum class ConnIdErrc {
  no_random = 1,  // the system's random source failed
  bad_length,     // the text is not 27 characters long
  bad_character,  // a character outside the alphabet
  out_of_range,   // the value is above 2^160 - 1
};
const boost::system::error_category& ConnIdCategory();
inline boost::system::error_code make_error_code(ConnIdErrc e) {
  return {static_cast<int>(e), ConnIdCategory()};
}

// A fresh id: the current time stamp and 16 random bytes. Safe from any thread.
// Fails only when the system's random source fails.
boost::system::result<ConnId> NewConnId();

// The id of a 27-character text; an error for a wrong length, a character
// outside the alphabet, or a value above 2^160 - 1.
boost::system::result<ConnId> ParseConnId(std::string_view text);

struct ConnIdHash {
  std::size_t operator()(const ConnId& id) const noexcept;
};

}  // namespace vantrel

template <>
struct boost::system::is_error_code_enum<vantrel::ConnIdErrc> : std::true_type {};
