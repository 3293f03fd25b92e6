// The terminal's erase sequence.
#include "term/clear_lines_unix.hpp"

#include <fmt/printf.h>

namespace vantrel::term {

namespace {

// Formats the cursor-up-and-erase sequence once at start-up, then repeats it in a single write, so
// 3 lines go out as one 24-byte string.
constexpr char kClearFormat[] = "%c[%dA%c[2K";
constexpr int kEscape = 27;

}  // namespace

const std::string kClearLine = fmt::sprintf(kClearFormat, kEscape, 1, kEscape);

void EraseLines(FdWriter& out, std::size_t n) {
  if (n == 0) return;
  std::string text;
  text.reserve(kClearLine.size() * n);
  for (std::size_t i = 0; i < n; ++i) text += kClearLine;
  out.Write(text);
}

}  // namespace vantrel::term
