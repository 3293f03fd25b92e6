// UTF-8 helpers for texts measured in characters (log padding, column widths).
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::utf8 {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t SequenceLength(std::string_view s);
// Characters in `s`: each valid UTF-8 sequence and each stray byte counts one.
std::size_t CharCount(std::string_view s);

}  // namespace vantrel::utf8
