// UTF-8 helpers.
#include "common/utf8.hpp"

namespace vantrel::utf8 {

std::size_t SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::size_t CharCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const std::size_t n = SequenceLength(s.substr(i));
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::size_t WellFormedLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;
  const std::size_t n = SequenceLength(s);
  if (n == 0) return 0;
  // The second byte's range is narrower after these leads: it rules out overlong forms
  // (E0, F0), surrogate halves (ED) and code points above U+10FFFF (F4).
  const auto second = static_cast<unsigned char>(s[1]);
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second > 0x9F) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second > 0x8F) return 0;
  return n;
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = WellFormedLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace vantrel::utf8
