#include "tunnel/messages.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "tunnel/version.hpp"

namespace vantrel::tunnel {
namespace {

// The span borrows the string and carries its length, so payloads with zero bytes are encoded
// whole, but the string must live until the encoder returns.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the value without looking for an error, so it is meant for ids known to parse, such as kX.
ConnId IdOf(std::string_view text) { return ParseConnId(text).value(); }

// Holds digits and letters of both cases, so a change of case on the way would show.
constexpr std::string_view kX = "2FSzBXuw9eq2BoQmgNgnrDuiQYk";

TEST(Messages, WrittenBytesAreExact) {
  const ConnId x = IdOf(kX);
  EXPECT_EQ(EncodeHeartBeat(), "{\"id\":\"000000000000000000000000000\",\"type\":\"heart_beat\",\"data\":null}\n");
  EXPECT_EQ(EncodeFinish(x), "{\"id\":\"2FSzBXuw9eq2BoQmgNgnrDuiQYk\",\"type\":\"finish\",\"data\":null}\n");
  EXPECT_EQ(EncodeData(x, kTagBodyEnd, {}),
            "{\"id\":\"2FSzBXuw9eq2BoQmgNgnrDuiQYk\",\"type\":\"data\",\"data\":{\"tag\":3,"
            "\"base64\":\"\"}}\n");
  EXPECT_EQ(EncodeData(x, kTagData, Bytes("hello")),
            "{\"id\":\"2FSzBXuw9eq2BoQmgNgnrDuiQYk\",\"type\":\"data\",\"data\":{\"tag\":0,"
            "\"base64\":\"aGVsbG8=\"}}\n");
  EXPECT_EQ(EncodeEst(x, kProxyTypeSocks5, "localhost:443", std::nullopt),
            "{\"id\":\"2FSzBXuw9eq2BoQmgNgnrDuiQYk\",\"type\":\"est\",\"data\":{\"proxy_type\":0,"
            "\"addr\":\"localhost:443\",\"with_data\":false,\"base64\":\"\"}}\n");
  EXPECT_EQ(EncodeEst(x, kProxyTypeHttp, "[::1]:80", Bytes("GET")),
            "{\"id\":\"2FSzBXuw9eq2BoQmgNgnrDuiQYk\",\"type\":\"est\",\"data\":{\"proxy_type\":1,"
            "\"addr\":\"[::1]:80\",\"with_data\":true,\"base64\":\"R0VU\"}}\n");
  // Present but empty first bytes still mean "with_data".
  EXPECT_NE(EncodeEst(x, kProxyTypeHttp, "h:80", std::span<const std::uint8_t>())
                .find("\"with_data\":true,\"base64\":\"\""),
            std::string::npos);
  EXPECT_NE(
      EncodeEst(x, kProxyTypeSocks5, "a\"b\\c\n:1", std::nullopt).find(R"("addr":"a\"b\\c\n:1")"),
      std::string::npos);
}

TEST(Messages, TextIsAlwaysUtf8) {
  struct Case {
    const char* name;
    std::string addr;
    std::string written;  // the JSON string literal of "addr"
  };
  const Case cases[] = {
      {"UTF-8 kept", "\xc3\xa9t\xc3\xa9.example:80", "\"\xc3\xa9t\xc3\xa9.example:80\""},
      {"stray bytes replaced", "\xff\xfe:80", R"("\ufffd\ufffd:80")"},
      {"cut sequence replaced", "a\xe2\x82:1", R"("a\ufffd\ufffd:1")"},
      {"surrogate half replaced", "\xed\xa0\x80:1", R"("\ufffd\ufffd\ufffd:1")"},
      {"escapes beside", "\"\x01\xc3", R"("\"\u0001\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(out, c.addr);
    EXPECT_EQ(out, c.written);
    const std::string est = EncodeEst(IdOf(kX), kProxyTypeSocks5, c.addr, std::nullopt);
    EXPECT_TRUE(utf8::Valid(est)) << est;
    EXPECT_NE(est.find("\"addr\":" + c.written), std::string::npos) << est;
  }
}

TEST(Messages, VersionRecordBytes) {
  // Tied to the client's current version values, so a change to them needs a change here.
  EXPECT_EQ(EncodeVersion(ClientVersion()),
            "{\"version\":\"0.5.0-rc.3\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n");
}

TEST(Messages, EnvelopeDecodingDropsWhatIsNotAnEnvelope) {
  struct Case {
    std::string text;
    bool ok;
    std::string id, type;
  };
  const std::vector<Case> cases = {
      {"{\"id\":\"abc\",\"type\":\"finish\",\"data\":null}\n", true, "abc", "finish"},
      {"{\"type\":\"data\",\"extra\":[1,2],\"id\":\"i\"}", true, "i", "data"},
      {"{}", true, "", ""},
      {"null", true, "", ""},
      {"{\"id\":5,\"type\":\"data\"}", false, "", ""},
      {"{\"id\":\"a\",\"type\":[]}", false, "", ""},
      {"[1]", false, "", ""},
      {"{\"id\":\"a\"", false, "", ""},
      {"{\"id\":\"a\"} trailing", false, "", ""},
      {"", false, "", ""},
      {"{\"id\":\"a\\u0062\",\"type\":\"finish\",\"data\":null}", true, "ab", "finish"},
  };
  for (const auto& c : cases) {
    auto msg = DecodeEnvelope(c.text);
    ASSERT_EQ(msg.has_value(), c.ok) << c.text;
    if (!msg) continue;
    EXPECT_EQ(msg->id, c.id) << c.text;
    EXPECT_EQ(msg->type, c.type) << c.text;
  }
}

TEST(Messages, DataPayloadDecoding) {
  struct Case {
    std::string envelope;
    bool ok;
    std::int64_t tag;
    std::string bytes;
  };
  const std::string head = std::string("{\"id\":\"") + std::string(kX) + "\",\"type\":\"data\",\"data\":";
  const std::vector<Case> cases = {
      {head + "{\"tag\":0,\"base64\":\"aGVsbG8=\"}}\n", true, 0, "hello"},
      {head + "{\"tag\":1,\"base64\":\"\"}}", true, 1, ""},
      {head + "{\"base64\":\"aGk=\",\"tag\":7,\"more\":{}}}", true, 7, "hi"},
      {head + "{\"tag\":-3}}", false, 0, ""},
      {head + "{\"tag\":-1,\"base64\":\"aGk=\"}}", false, 0, ""},
      {head + "{\"tag\":null,\"base64\":null}}", false, 0, ""},
      {head + "{\"tag\":null,\"base64\":\"aGk=\"}}", false, 0, ""},
      {head + "{\"tag\":-0,\"base64\":\"aGk=\"}}", true, 0, "hi"},
      {head + "{\"base64\":null}}", true, 0, ""},
      {head + "{}}", true, 0, ""},
      {head + "null}", false, 0, ""},
      {"{\"id\":\"" + std::string(kX) + "\",\"type\":\"data\"}", false, 0, ""},
      {head + "[]}", false, 0, ""},
      {head + "\"x\"}", false, 0, ""},
      {head + "{\"tag\":1.5,\"base64\":\"\"}}", false, 0, ""},
      {head + "{\"tag\":\"1\",\"base64\":\"\"}}", false, 0, ""},
      {head + "{\"tag\":0,\"base64\":5}}", false, 0, ""},
      {head + "{\"tag\":0,\"base64\":\"aGVsbG8\"}}", false, 0, ""},
      {head + "{\"tag\":0,\"base64\":\"a\\/8=\"}}", true, 0, "k\xff"},
      {head + "{\"tag\":99999999999999999999,\"base64\":\"\"}}", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto msg = DecodeEnvelope(c.envelope);
    ASSERT_TRUE(msg) << c.envelope;
    ServerData out;
    const boost::system::error_code err = DecodeServerData(msg->Data(), out);
    EXPECT_EQ(!err, c.ok) << c.envelope << " -> " << err.message();
    ServerData read;
    boost::system::error_code read_err;
    ASSERT_TRUE(DecodeMessage(c.envelope, read, read_err)) << c.envelope;
    EXPECT_EQ(read_err.message(), err.message()) << c.envelope;
    if (err) continue;
    EXPECT_EQ(read.tag, c.tag) << c.envelope;
    EXPECT_EQ(read.data, out.data) << c.envelope;
    EXPECT_EQ(out.tag, c.tag) << c.envelope;
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), c.bytes) << c.envelope;
  }
}

TEST(Messages, RoundTripThroughOwnEncoder) {
  std::string payload(32768, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131);
  const std::string text = EncodeData(IdOf(kX), kTagData, Bytes(payload));
  auto msg = DecodeEnvelope(text);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->id, kX);
  ServerData out;
  ASSERT_FALSE(DecodeServerData(msg->Data(), out));
  EXPECT_EQ(std::string(out.data.begin(), out.data.end()), payload);
}

// The hand-written fast paths (DecodeEnvelope's and the reader's DecodeMessage)
// must judge every text exactly as the full parser does. A leading space is valid JSON that the fast path never takes, so the
// same text with one in front is the reference. Each byte that can end or break
// a string literal (or a JSON escape) goes to every position of an envelope
// whose strings are long enough to cross the vector steps of the scanner.
// Malformed UTF-8 is left out: the fast path passes it through unchecked where
// the full parser refuses it, and either way such a message ends as an error
// or an unknown id.
std::string Spaced(std::string_view text) {
  std::string out(1, ' ');
  out.append(text);
  return out;
}

TEST(Messages, FastPathJudgesEveryBrokenStringLikeTheFullParser) {
  std::string payload(700, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + 11);
  const std::string good = EncodeData(IdOf(kX), kTagData, Bytes(payload));
  const std::vector<std::string> inserts = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f",
                                            "\xc3\xa9", "\\/", "\\u0041", "/", "=", "}", " ",
                                            "\xde", "\xed\xa0\x80"};
  std::size_t fast_accepted = 0;
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    for (const std::string& insert : inserts) {
      std::string text = good;
      text.replace(pos, 1, insert);
      const auto fast = DecodeEnvelope(text);
      const auto full = DecodeEnvelope(Spaced(text));
      ServerData from_read;
      boost::system::error_code read_err;
      const auto read = DecodeMessage(text, from_read, read_err);
      ASSERT_EQ(fast.has_value(), full.has_value()) << "position " << pos << " insert " << insert;
      ASSERT_EQ(read.has_value(), full.has_value()) << "position " << pos << " insert " << insert;
      if (!fast) continue;
      ASSERT_EQ(fast->id, full->id) << "position " << pos;
      ASSERT_EQ(fast->type, full->type) << "position " << pos;
      ASSERT_EQ(read->id, full->id) << "position " << pos;
      ASSERT_EQ(read->type, full->type) << "position " << pos;
      ServerData from_fast, from_full;
      const boost::system::error_code fast_err = DecodeServerData(fast->Data(), from_fast);
      const boost::system::error_code full_err = DecodeServerData(Spaced(full->Data()), from_full);
      ASSERT_EQ(fast_err.message(), full_err.message())
          << "position " << pos << " insert " << insert;
      if (full->type == kTypeData) {
        ASSERT_EQ(read_err.message(), full_err.message())
            << "position " << pos << " insert " << insert;
      }
      if (fast_err) continue;
      ++fast_accepted;
      ASSERT_EQ(from_fast.tag, from_full.tag) << "position " << pos;
      ASSERT_EQ(from_fast.data, from_full.data) << "position " << pos << " insert " << insert;
      if (full->type == kTypeData) {
        ASSERT_EQ(from_read.tag, from_full.tag) << "position " << pos;
        ASSERT_EQ(from_read.data, from_full.data) << "position " << pos << " insert " << insert;
      }
    }
  }
  EXPECT_GT(fast_accepted, good.size()) << "the table must also keep some texts valid";
}

TEST(Messages, VersionDecoding) {
  auto v = DecodeVersion(R"({"version":"0.5.0","comp_version":1,"version_code":9,"status_page":true,"x":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "0.5.0");
  EXPECT_EQ(v->comp_version, 1u);
  EXPECT_EQ(v->version_code, 9u);
  EXPECT_TRUE(v->enable_status_page);
  auto empty = DecodeVersion("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, "");
  EXPECT_EQ(empty->version_code, 0u);
  for (const char* bad : {"[]", "garbage", R"({"comp_version":-1})", R"({"version":4})",
                          R"({"status_page":"yes"})"}) {
    EXPECT_FALSE(DecodeVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::tunnel
