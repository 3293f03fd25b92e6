// TabWriter: aligns tab-terminated cells into columns.
//
// Text is buffered by Write and laid out by Flush. A cell is text ended by a
// tab; the text after the last tab of a line is not part of a column and is
// written as it is. A column block is a run of consecutive lines that all have
// a cell in that column; the block is as wide as its widest cell plus five
// blanks, and each cell's tab is replaced by the blanks that fill it out to
// that width (cells are left-aligned). Widths count UTF-8 characters.
//
//   "a\tbb\t\nccc\td\t\n"  ->  "a       bb     \nccc     d      \n"
//
// Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

class TabWriter {
 public:
  // Blanks added to the widest cell of a column block.
  static constexpr std::size_t kPadding = 5;

  using Sink = std::function<void(std::string_view)>;

  // Flush appends the aligned text to `out`, which must outlive the writer.
  explicit TabWriter(std::string& out);
  // Flush hands the aligned text to `sink` in one call.
  explicit TabWriter(Sink sink);

  // Buffers `text`; lines may arrive in any number of pieces.
  void Write(std::string_view text);
  // Lays out everything buffered (a last line without a line feed included),
  // writes it to the output and empties the buffer. Nothing buffered, nothing written.
  void Flush();

 private:
  Sink sink_;
  std::string buf_;
};

}  // namespace vantrel
