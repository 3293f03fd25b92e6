// Column layout of the tab writer: the connection-table drawings and general shapes.
#include "common/tab_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

struct LayoutCase {
  const char* name;
  std::string input;
  std::string expected;
};

class TabWriterLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(TabWriterLayout, AlignsCells) {
  std::string out;
  TabWriter writer(out);
  writer.Write(GetParam().input);
  writer.Flush();
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Drawings, TabWriterLayout,
    testing::Values(
        LayoutCase{"EmptyTable", "TARGETs\tCONNECTIONs\t\nTOTAL\t0\t\n",
                   "TARGETs     CONNECTIONs     \n"
                   "TOTAL       0               \n"},
        LayoutCase{"HeaderOnly", "TARGETs\tCONNECTIONs\t\n", "TARGETs     CONNECTIONs     \n"},
        // Ten addresses on six rows: three drawn, the total line has a third column of its own.
        LayoutCase{"HiddenRecords",
                   "TARGETs\tCONNECTIONs\t\n"
                   "10.0.0.1:80\t3\t\n"
                   "example.com:443\t12\t\n"
                   "a.b:22\t1\t\n"
                   "TOTAL\t16\t(7 record(s) hidden)\t\n",
                   "TARGETs             CONNECTIONs     \n"
                   "10.0.0.1:80         3               \n"
                   "example.com:443     12              \n"
                   "a.b:22              1               \n"
                   "TOTAL               16              (7 record(s) hidden)     \n"}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Shapes, TabWriterLayout,
    testing::Values(
        // A line without cells ends every block; text after the last tab is not a column.
        LayoutCase{"RaggedLines", "a\tb\tc\naaaa\tbb\nx\nyy\tz\t\n",
                   "a        b     c\n"
                   "aaaa     bb\n"
                   "x\n"
                   "yy     z     \n"},
        // Column 1 restarts after the line that has only one cell; column 0 runs through.
        LayoutCase{"BlocksSplitByShorterLine", "a\tb\tend\nccc\tdddd\tend\nmid\tx\ne\tf\tend\n",
                   "a       b        end\n"
                   "ccc     dddd     end\n"
                   "mid     x\n"
                   "e       f     end\n"},
        LayoutCase{"WidthsCountCharacters", "h\xc3\xa9llo\tx\nab\ty\n",
                   "h\xc3\xa9llo     x\n"
                   "ab        y\n"},
        LayoutCase{"EmptyCells", "\t\tx\n", "          x\n"},
        LayoutCase{"LastLineWithoutLineFeed", "abc\tb\nd\te", "abc     b\nd       e"},
        LayoutCase{"NoTabs", "plain\ntext\n", "plain\ntext\n"},
        LayoutCase{"EmptyLinesKept", "a\t\n\n\nb\t\n", "a     \n\n\nb     \n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TabWriter, PiecewiseWritesMatchOneWrite) {
  std::string out;
  TabWriter writer(out);
  for (const char* piece : {"TAR", "GETs\tCONN", "ECTIONs\t", "\nTO", "TAL\t0", "\t\n"}) {
    writer.Write(piece);
  }
  writer.Flush();
  EXPECT_EQ(out, "TARGETs     CONNECTIONs     \nTOTAL       0               \n");
}

TEST(TabWriter, FlushEmptiesBufferAndNextLayoutStartsFresh) {
  std::vector<std::string> flushed;
  TabWriter writer([&flushed](std::string_view text) { flushed.emplace_back(text); });

  writer.Flush();
  EXPECT_TRUE(flushed.empty()) << "nothing buffered, nothing written";

  writer.Write("a-long-cell\tx\n");
  writer.Flush();
  writer.Flush();
  writer.Write("b\ty\n");
  writer.Flush();

  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], "a-long-cell     x\n");
  EXPECT_EQ(flushed[1], "b     y\n") << "widths of an earlier flush must not carry over";
}

}  // namespace
}  // namespace vantrel
