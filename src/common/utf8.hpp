// UTF-8 helpers: texts measured in characters (log padding, column widths), and the check for
// text that must be well-formed UTF-8 (what goes into a WebSocket text message).
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::utf8 {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t SequenceLength(std::string_view s);
// Characters in `s`: each valid UTF-8 sequence and each stray byte counts one.
std::size_t CharCount(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: shortest form, no
// surrogate halves, nothing above U+10FFFF), or 0 when there is none. ASCII counts as one.
std::size_t WellFormedLength(std::string_view s);
// Whether all of `s` is well-formed UTF-8.
bool Valid(std::string_view s);

}  // namespace vantrel::utf8
