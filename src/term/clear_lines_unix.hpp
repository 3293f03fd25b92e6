// Erasing the lines of the last drawing on a terminal.
#pragma once

#include "term/writer.hpp"

#include <cstddef>
#include <string>

namespace vantrel::term {

// Cursor up one line, then erase that whole line: 1B 5B 31 41 1B 5B 32 4B.
extern const std::string kClearLine;

// Writes `kClearLine` `n` times to `out`.
void EraseLines(FdWriter& out, std::size_t n);

}  // namespace vantrel::term
