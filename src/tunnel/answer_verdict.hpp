// What a server's answer to a proxy request says: the front ends' codecs
// judge it, the multiplexer acts on it (when the client answered early).
#pragma once

#include <cstddef>

namespace vantrel::tunnel {

struct AnswerVerdict {
  enum class Kind { incomplete, accepted, refused } kind = Kind::incomplete;
  std::size_t size = 0;  // bytes of an accepted answer
};

}  // namespace vantrel::tunnel
