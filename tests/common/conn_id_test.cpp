/*
 * Checks the 27-character text form of a connection id in both directions, the texts the parser
 * refuses, and the time stamp inside a new id. Ids built from chosen bytes go through String and
 * ParseConnId and must come back byte for byte. The random ones use a fixed seed, so a failure
 * repeats.
 */
#include "common/conn_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

namespace vantrel {
namespace {

TEST(ConnId, TextFormOfTheExtremes) {
  EXPECT_EQ(ConnId().String(), "000000000000000000000000000");
  ConnId::Bytes max;
  max.fill(0xFF);
  EXPECT_EQ(ConnId(max).String(), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  auto parsed = ParseConnId("aWgEPTl1tmebfsQzFP4bxwgy80V");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes(), max);
}

TEST(ConnId, RoundTripsAnyBytes) {
  std::mt19937 rng(42);
  for (int i = 0; i < 500; ++i) {
    ConnId::Bytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Clears up to 19 leading bytes: i = 7 clears seven, i = 119 nineteen, i = 0 none. Without
    // padding, such small values would give a text shorter than 27.
    if (i % 7 == 0) std::fill(bytes.begin(), bytes.begin() + i % 20, 0);  // leading zeros
    const std::string text = ConnId(bytes).String();
    ASSERT_EQ(text.size(), 27u);
    auto back = ParseConnId(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->bytes(), bytes);
  }
}

TEST(ConnId, ParseRefusesBadTexts) {
  // The 27 z's and the text ending in W have the right length but exceed the largest id, whose
  // text ends in V.
  for (const std::string& bad : {std::string(26, '0'), std::string(28, '0'), std::string(27, 'z'),
                                std::string("aWgEPTl1tmebfsQzFP4bxwgy80W"),
                                std::string("00000000000000000000000000-"), std::string()}) {
    auto parsed = ParseConnId(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().category(), ConnIdCategory()) << bad;
  }
}

TEST(ConnId, NewIdsCarryTheTimeAndDiffer) {
  auto made_a = NewConnId();
  auto made_b = NewConnId();
  ASSERT_TRUE(made_a);
  ASSERT_TRUE(made_b);
  const ConnId a = *made_a;
  EXPECT_NE(a, *made_b);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto& bytes = a.bytes();
  // Big-endian seconds counted from Unix time 1,400,000,000: an id made at 1,400,000,100 carries
  // 100.
  const std::uint32_t stamp = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | bytes[3];
  EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(now - 1'400'000'000), 2.0);
}

}  // namespace
}  // namespace vantrel
