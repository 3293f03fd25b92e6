// Base64 codec. The portable path encodes two characters per 12-bit lookup and
// decodes by merging four 6-bit lookups from tables pre-shifted into place. On
// x86-64 an AVX2 path, picked once at run time, handles the bulk 24 bytes (32
// characters) per step and leaves the tail and the padded last group to the
// portable path, so both agree on every input.
#include "common/base64.hpp"

#include "common/base64_paths.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTREL_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace vantrel::base64 {
namespace {

using paths::Path;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0xFFFFFFFFu;

// Every 12-bit value -> its two output characters.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// Decoding tables: table k holds the 6-bit value of a character already shifted
// to its place in the 24-bit group, or kBad.
constexpr auto MakeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint32_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  }
  return t;
}
constexpr auto kD0 = MakeDecodeTable(18);
constexpr auto kD1 = MakeDecodeTable(12);
constexpr auto kD2 = MakeDecodeTable(6);
constexpr auto kD3 = MakeDecodeTable(0);

inline std::uint32_t Lookup(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return kD0[u[0]] | kD1[u[1]] | kD2[u[2]] | kD3[u[3]];
}

// All of `src`, padded, into dst[0 .. EncodedSize(n)).
void EncodeScalar(const std::uint8_t* src, std::size_t n, char* dst) {
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 0xFFF].data(), 2);
    src += 3;
    dst += 4;
    n -= 3;
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{src[0]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

// `groups` unpadded 4-character groups into 3 bytes each; false on a character
// outside the alphabet.
bool DecodeGroupsScalar(const char* src, std::size_t groups, std::uint8_t* dst) {
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t v = Lookup(src);
    bad |= v;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    src += 4;
    dst += 3;
  }
  return (bad & 0xFF000000u) == 0;
}

#ifdef VANTREL_BASE64_AVX2

// Encodes whole steps of 24 bytes while 32 bytes can be read; returns the bytes
// consumed (a multiple of 24), their 4/3 as many characters written to `dst`.
//
// Each 128-bit lane takes 12 bytes, spreads every 3 bytes [a b c] over a 32-bit
// word as [b a c b], cuts the four 6-bit indices out with two multiplies, and
// maps indices to characters by adding a per-range offset.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const std::uint8_t* src, std::size_t n,
                                                        char* dst) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from an index to its character, by range: 0 for 26..51 ('a'),
  // 1..10 for 52..61 ('0'), 11 for 62 ('+'), 12 for 63 ('/'), 13 for 0..25 ('A').
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  while (n - done >= 32) {
    const auto* p = src + done;
    const __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i words = _mm256_shuffle_epi8(in, spread);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 3 * 4), text);
    done += 24;
  }
  return done;
}

// Decodes whole steps of 32 characters while `room` leaves 32 bytes to store
// into; returns the characters consumed (a multiple of 32), 3/4 as many bytes
// written. Sets `bad` when a consumed character is outside the alphabet.
//
// A character is valid when the class bits of its low nibble and of its high
// nibble do not meet; the high nibble (and '/' apart) picks the offset that
// turns it into its 6-bit value. Two multiply-adds pack four 6-bit values into
// 24 bits, and shuffles squeeze out the gaps.
__attribute__((target("avx2"))) std::size_t DecodeAvx2(const char* src, std::size_t n,
                                                        std::uint8_t* dst, std::size_t room,
                                                        bool& bad) {
  const __m256i lo_class = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A);
  const __m256i hi_class = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10);
  const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Bit 5 is kept from the neighbour byte but pshufb ignores it; one mask serves both nibbles.
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  __m256i errors = _mm256_setzero_si256();
  std::size_t done = 0;
  std::size_t out = 0;
  while (n - done >= 32 && room - out >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    const __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo_nib = _mm256_and_si256(in, nibble);
    errors = _mm256_or_si256(errors, _mm256_and_si256(_mm256_shuffle_epi8(lo_class, lo_nib),
                                                      _mm256_shuffle_epi8(hi_class, hi_nib)));
    const __m256i slash = _mm256_cmpeq_epi8(in, nibble);
    const __m256i values =
        _mm256_add_epi8(in, _mm256_shuffle_epi8(roll, _mm256_add_epi8(slash, hi_nib)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + out), bytes);
    done += 32;
    out += 24;
  }
  bad = !_mm256_testz_si256(errors, errors);
  return done;
}

#endif  // VANTREL_BASE64_AVX2

bool Avx2Supported() {
#ifdef VANTREL_BASE64_AVX2
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

void EncodeWith(Path path, std::span<const std::uint8_t> data, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + EncodedSize(data.size()));
  char* dst = out.data() + start;
  std::size_t done = 0;
#ifdef VANTREL_BASE64_AVX2
  if (path == Path::kAvx2) done = EncodeAvx2(data.data(), data.size(), dst);
#else
  (void)path;
#endif
  EncodeScalar(data.data() + done, data.size() - done, dst + done / 3 * 4);
}

bool DecodeBody(Path path, std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t groups = text.size() / 4;
  const std::size_t size = groups * 3 - pad;
  // Same size as the last message (the common case): no zero-filling again.
  if (out.size() != size) out.resize(size);
  std::uint8_t* dst = out.data();
  const char* src = text.data();
  // All full groups but the last, which may hold padding.
  std::size_t body = (groups - 1) * 4;
#ifdef VANTREL_BASE64_AVX2
  if (path == Path::kAvx2) {
    bool bad = false;
    const std::size_t done = DecodeAvx2(src, body, dst, size, bad);
    if (bad) return false;
    src += done;
    dst += done / 4 * 3;
    body -= done;
  }
#else
  (void)path;
#endif
  if (!DecodeGroupsScalar(src, body / 4, dst)) return false;
  src += body;
  dst += body / 4 * 3;
  char last[4];
  std::memcpy(last, src, 4);
  if (pad >= 1) last[3] = 'A';
  if (pad == 2) last[2] = 'A';
  const std::uint32_t v = Lookup(last);
  if (v == kBad || (v & 0xFF000000u) != 0) return false;
  dst[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) dst[2] = static_cast<std::uint8_t>(v);
  return true;
}

bool DecodeWith(Path path, std::string_view text, std::vector<std::uint8_t>& out) {
  if (DecodeBody(path, text, out)) return true;
  out.clear();
  return false;
}

}  // namespace

namespace paths {

bool Available(Path path) { return path == Path::kScalar || Avx2Supported(); }

Path Selected() { return Avx2Supported() ? Path::kAvx2 : Path::kScalar; }

void EncodeTo(Path path, std::span<const std::uint8_t> data, std::string& out) {
  EncodeWith(path, data, out);
}

bool DecodeTo(Path path, std::string_view text, std::vector<std::uint8_t>& out) {
  return DecodeWith(path, text, out);
}

}  // namespace paths

void EncodeTo(std::span<const std::uint8_t> data, std::string& out) {
  EncodeWith(paths::Selected(), data, out);
}

std::string Encode(std::span<const std::uint8_t> data) {
  std::string out;
  EncodeTo(data, out);
  return out;
}

bool DecodeTo(std::string_view text, std::vector<std::uint8_t>& out) {
  return DecodeWith(paths::Selected(), text, out);
}

std::optional<std::vector<std::uint8_t>> Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!DecodeTo(text, out)) return std::nullopt;
  return out;
}

}  // namespace vantrel::base64
