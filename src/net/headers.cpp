// Header map helpers.
#include "net/headers.hpp"

#include <algorithm>

namespace vantrel::net {
namespace {

// Stores header values under one spelling of each name: SetHeader and AddHeader both pass the name
// through CanonicalHeaderKey, so a direct map lookup must use that spelling too. This test of a
// token character also backs ValidHeaderName.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), TokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is handled, so a dash affects the next character only.
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), TokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the search set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void SetHeader(HeaderMap& headers, std::string_view name, std::string value) {
  headers[CanonicalHeaderKey(name)] = {std::move(value)};
}

void AddHeader(HeaderMap& headers, std::string_view name, std::string value) {
  headers[CanonicalHeaderKey(name)].push_back(std::move(value));
}

}  // namespace vantrel::net
