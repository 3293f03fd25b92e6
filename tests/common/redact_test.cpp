// Masking the password of a URL before it is logged.
#include "common/redact.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(RedactUrl, MasksThePasswordAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://user:secret@example.com:8443/p?q=1", "wss://user:xxxxx@example.com:8443/p?q=1"},
      {"ws://user:@h/", "ws://user:xxxxx@h/"},
      {"ws://u:p:q@[::1]:1088", "ws://u:xxxxx@[::1]:1088"},
      {"ws://u:p@w@h/x", "ws://u:xxxxx@h/x"},  // the user info ends at the last "@"
      {"ws://user@h/", "ws://user@h/"},
      {"ws://h:1088/a@b?c:d@e", "ws://h:1088/a@b?c:d@e"},  // an "@" after the authority
      {"//u:p@h", "//u:xxxxx@h"},
      {"ws://h", "ws://h"},
      {"not a url", "not a url"},
      {"/path//u:p@h", "/path//u:p@h"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(RedactUrl(url), want) << url;
  }
}

}  // namespace
}  // namespace vantrel
