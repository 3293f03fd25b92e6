// The implementations behind base64.hpp, by name: a portable table-driven path
// and, on x86-64 processors that have it, an AVX2 path chosen at run time.
// Product code uses base64.hpp; this header lets tests and benchmarks hold the
// vector path against the portable one. Both paths give the same result for
// every input, valid or not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base64::paths {

enum class Path { kScalar, kAvx2 };

// Whether `path` can run on this processor (kScalar always can).
bool Available(Path path);
// The path EncodeTo and DecodeTo use.
Path Selected();

// EncodeTo and DecodeTo through one path; `path` must be Available.
void EncodeTo(Path path, std::span<const std::uint8_t> data, std::string& out);
bool DecodeTo(Path path, std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace vantrel::base64::paths
