// Connection ids: parsing the 27-character text form, and its round trip.
#include "fuzz_support.hpp"

#include "common/conn_id.hpp"

using namespace vantrel;

// Tests both directions: text that parses must print back exactly, and an id built from raw input
// bytes must survive printing and parsing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto id = ParseConnId(text);
  if (id) VANTREL_FUZZ_CHECK(id->String() == text);
  // Shorter input would make the copy read past its end.
  if (size >= ConnId::kSize) {
    ConnId::Bytes bytes;
    std::copy(data, data + ConnId::kSize, bytes.begin());
    const ConnId from_bytes(bytes);
    const auto parsed = ParseConnId(from_bytes.String());
    VANTREL_FUZZ_CHECK(parsed && *parsed == from_bytes);
  }
  return 0;
}
