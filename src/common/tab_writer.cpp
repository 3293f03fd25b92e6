// TabWriter: elastic column layout of tab-terminated cells.
#include "common/tab_writer.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <vector>

namespace vantrel {

namespace {


struct Cell {
  std::string_view text;
  std::size_t chars = 0;
  std::size_t width = 0;  // filled in from the cell's column block
};

struct Line {
  std::vector<Cell> cells;  // the tab-terminated cells
  std::string_view tail;    // text after the last tab
  bool ends_with_newline = false;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    auto end = text.find('\n');
    line.ends_with_newline = end != std::string_view::npos;
    std::string_view rest = text.substr(0, end);
    text = line.ends_with_newline ? text.substr(end + 1) : std::string_view();
    for (auto tab = rest.find('\t'); tab != std::string_view::npos; tab = rest.find('\t')) {
      const auto cell = rest.substr(0, tab);
      line.cells.push_back({cell, utf8::CharCount(cell), 0});
      rest.remove_prefix(tab + 1);
    }
    line.tail = rest;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Gives every cell the width of its column block.
void AssignWidths(std::vector<Line>& lines) {
  std::size_t columns = 0;
  for (const auto& line : lines) columns = std::max(columns, line.cells.size());
  for (std::size_t col = 0; col < columns; ++col) {
    for (std::size_t first = 0; first < lines.size();) {
      if (lines[first].cells.size() <= col) {
        ++first;
        continue;
      }
      std::size_t last = first;
      std::size_t widest = 0;
      for (; last < lines.size() && lines[last].cells.size() > col; ++last) {
        widest = std::max(widest, lines[last].cells[col].chars);
      }
      for (std::size_t i = first; i < last; ++i) {
        lines[i].cells[col].width = widest + TabWriter::kPadding;
      }
      first = last;
    }
  }
}

}  // namespace

TabWriter::TabWriter(std::string& out)
    : sink_([&out](std::string_view text) { out.append(text); }) {}

TabWriter::TabWriter(Sink sink) : sink_(std::move(sink)) {}

void TabWriter::Write(std::string_view text) { buf_.append(text); }

void TabWriter::Flush() {
  if (buf_.empty()) return;
  auto lines = SplitLines(buf_);
  AssignWidths(lines);
  std::string out;
  out.reserve(buf_.size() + lines.size() * 2 * kPadding);
  for (const auto& line : lines) {
    for (const auto& cell : line.cells) {
      out.append(cell.text);
      out.append(cell.width - cell.chars, ' ');
    }
    out.append(line.tail);
    if (line.ends_with_newline) out += '\n';
  }
  buf_.clear();
  if (sink_) sink_(out);
}

}  // namespace vantrel
