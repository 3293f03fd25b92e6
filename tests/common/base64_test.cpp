/*
 * Checks the Base64 encoder and decoder, first through the public functions and then by comparing
 * the two implementations behind them. The public tests use fixed pairs, malformed texts and
 * random round trips. The path tests run the scalar and AVX2 code on the same input and demand
 * equal results, including equal refusals. The random generators have fixed seeds, so a failing
 * length or position comes back on the next run.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include "common/base64_paths.hpp"

#include <random>
#include <string_view>

namespace vantrel::base64 {
namespace {

// One leftover byte gives "==", two give "=", and three give no padding. The last pair covers high
// bytes: ff fe fd splits into the six-bit values 63, 63, 59 and 61, which are "//79".
TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Encode(plain), encoded);
    auto decoded = Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

// Decoding is strict: missing or surplus padding, padding before the end, foreign characters and
// whitespace are all refused. Even a trailing newline fails, so a caller reading lines has to
// strip it first.
TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
}

// EncodedSize must be exact and not just an upper bound: 4 bytes, for example, take 8 characters
// with padding.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = Encode(data);
    EXPECT_EQ(text.size(), EncodedSize(n));
    auto back = Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}


// The vector path must agree with the portable one on every input. The lengths
// cross the 24-byte / 32-character steps and the boundary where the tail and
// the padded last group go to the portable code.
class Base64Paths : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so AVX2 instructions are not executed on a
  // processor without them.
  void SetUp() override {
    if (!paths::Available(paths::Path::kAvx2)) GTEST_SKIP() << "no AVX2 on this processor";
  }
  static constexpr auto kScalar = paths::Path::kScalar;
  static constexpr auto kAvx2 = paths::Path::kAvx2;
};

TEST_F(Base64Paths, VectorPathEncodesAndDecodesLikeTheScalarPathAtEveryLength) {
  std::mt19937 rng(11);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023, 1024, 1025, 32767, 32768, 32769}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Both strings start non-empty to show that EncodeTo appends and leaves earlier content alone.
    // The six characters of "prefix" are cut off again before decoding.
    std::string scalar = "prefix";
    std::string vector = "prefix";
    paths::EncodeTo(kScalar, data, scalar);
    paths::EncodeTo(kAvx2, data, vector);
    ASSERT_EQ(vector, scalar) << "length " << n;
    const std::string_view text = std::string_view(vector).substr(6);
    std::vector<std::uint8_t> back(3, 0xAA);  // reused buffer of another size
    ASSERT_TRUE(paths::DecodeTo(kAvx2, text, back)) << "length " << n;
    ASSERT_EQ(back, data) << "length " << n;
    ASSERT_TRUE(paths::DecodeTo(kScalar, text, back)) << "length " << n;
    ASSERT_EQ(back, data) << "length " << n;
  }
}

// Every byte value at every position of texts long enough for several vector
// steps: both paths accept exactly the same texts, with the same bytes.
TEST_F(Base64Paths, EveryByteAtEveryPositionIsJudgedLikeTheScalarPath) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(5);
  // These lengths encode to 44, 44, 64, 128, 136 and 400 characters. Lengths 31, 46 and 100 end in
  // two padding signs, 299 in one, and 33 and 96 in none, so the replaced byte also lands on and
  // beside padding.
  for (const std::size_t n : {31, 33, 46, 96, 100, 299}) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string good = Encode(data);
    // Kept across iterations, so a refused text follows accepted ones and must clear the bytes
    // they left.
    std::vector<std::uint8_t> scalar, vector;
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string text = good;
        text[pos] = static_cast<char>(c);
        // A zero byte counts as outside the alphabet, because the view does not include the
        // literal's terminator.
        const bool in_alphabet = kAlphabet.find(static_cast<char>(c)) != std::string_view::npos;
        const bool s_ok = paths::DecodeTo(kScalar, text, scalar);
        const bool v_ok = paths::DecodeTo(kAvx2, text, vector);
        ASSERT_EQ(v_ok, s_ok) << "length " << n << " position " << pos << " byte " << c;
        // '=' is left out because it can be valid in a padding position; for it only agreement
        // with the scalar path is required.
        if (!in_alphabet && c != '=') {
          ASSERT_FALSE(v_ok) << "length " << n << " position " << pos << " byte " << c;
        }
        if (s_ok) {
          ASSERT_EQ(vector, scalar) << "length " << n << " position " << pos << " byte " << c;
        } else {
          ASSERT_TRUE(vector.empty()) << "a failed decode leaves nothing behind";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::base64
