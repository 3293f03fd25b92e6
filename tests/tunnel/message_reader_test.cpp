#include "tunnel/message_reader.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "tunnel/errors.hpp"
#include "tunnel/messages.hpp"

#include <algorithm>

namespace vantrel::tunnel {
namespace {

using boost::system::error_code;
using Verdict = MessageReader::Verdict;

constexpr std::string_view kX = "2FSzBXuw9eq2BoQmgNgnrDuiQYk";

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::pending: return "pending";
    case Verdict::ignored: return "ignored";
    case Verdict::finish: return "finish";
    case Verdict::data: return "data";
    case Verdict::bad_data: return "bad_data";
    case Verdict::dropped: return "dropped";
  }
  return "?";
}

// What the reader made of a message, and the payload it let out.
struct Reading {
  Verdict verdict = Verdict::pending;
  std::string id;
  std::int64_t tag = 0;
  std::string payload;
  error_code error;
  bool routed = false;
};

// Feeds `text` cut at `cuts` (ascending positions), the last piece marked.
Reading ReadCut(std::string_view text, const std::vector<std::size_t>& cuts) {
  MessageReader reader;
  Reading out;
  std::vector<std::uint8_t> payload;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
    payload.clear();
    reader.Feed(text.substr(at, end - at), i == cuts.size(), payload);
    out.payload.append(payload.begin(), payload.end());
    at = end;
  }
  out.verdict = reader.verdict();
  out.id = reader.id();
  out.tag = reader.tag();
  out.error = reader.error();
  out.routed = reader.routed();
  return out;
}

Reading ReadInPiecesOf(std::string_view text, std::size_t piece) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece; at < text.size(); at += piece) cuts.push_back(at);
  return ReadCut(text, cuts);
}

// What the whole-message decode makes of `text`, as a reading.
Reading Whole(std::string_view text) {
  Reading out;
  ServerData data;
  error_code err;
  const auto msg = DecodeMessage(text, data, err);
  out.verdict = Verdict::ignored;
  if (!msg) return out;
  out.id = msg->id.substr(0, ConnId::kTextSize + 1);
  if (msg->type == kTypeFinish) {
    out.verdict = Verdict::finish;
  } else if (msg->type == kTypeData) {
    out.verdict = err ? Verdict::bad_data : Verdict::data;
    out.error = err;
    out.tag = data.tag;
    if (!err) out.payload.assign(data.data.begin(), data.data.end());
  }
  return out;
}

void ExpectSame(const Reading& got, const Reading& want) {
  ASSERT_EQ(Name(got.verdict), std::string(Name(want.verdict)));
  if (want.verdict == Verdict::ignored) return;
  EXPECT_EQ(got.id, want.id);
  if (want.verdict == Verdict::data) {
    EXPECT_EQ(got.tag, want.tag);
    EXPECT_EQ(got.payload, want.payload);
  }
  if (want.verdict == Verdict::bad_data || want.verdict == Verdict::dropped) {
    EXPECT_EQ(got.error.message(), want.error.message());
  }
}

std::string Id(std::string_view text) { return std::string(text); }

// One message per row, in the shapes a server may send it: its verdict as
// the row says, cut anywhere. `whole` when the whole-message decode agrees
// (rows without it are the messages routed before they went wrong).
struct Row {
  const char* name;
  std::string text;
  Verdict verdict;
  std::int64_t tag = 0;
  std::string payload;
  Errc error{};
  bool whole = true;
};

std::vector<Row> Rows() {
  const std::string x = Id(kX);
  const std::string idk = "\"id\":\"" + x + "\"";
  return {
      // Well-formed "data" in every key order and spacing.
      {"writers' shape",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGVsbG8=\"}}\n",
       Verdict::data, 0, "hello"},
      {"data before type",
       "{" + idk + ",\"data\":{\"tag\":0,\"base64\":\"aGVsbG8=\"},\"type\":\"data\"}",
       Verdict::data, 0, "hello"},
      {"base64 before tag",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":\"aGVsbG8=\",\"tag\":5}}",
       Verdict::data, 5, "hello"},
      {"spaced",
       "{ \"id\" : \"" + x +
           "\" ,\n\t\"type\": \"data\", \"data\": { \"tag\": 0, \"base64\": "
           "\"aGVsbG8=\" } }\r\n",
       Verdict::data, 0, "hello"},
      {"data before id",
       "{\"data\":{\"base64\":\"aGVsbG8=\",\"tag\":0},\"id\":\"" + x + "\",\"type\":\"data\"}",
       Verdict::data, 0, "hello"},
      {"escapes in the text",
       "{" + idk +
           ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"\\u0061\\/"
           "8=\"}}",
       Verdict::data, 0, "k\xff"},
      {"escape in the id",
       "{\"id\":\"" + x.substr(0, 26) +
           "\\u006b\",\"type\":\"data\",\"data\":{\"tag\":1,"
           "\"base64\":\"\"}}",
       Verdict::data, 1, ""},
      {"keys that do not matter, nested",
       "{\"x\":[1,{\"tag\":9,\"base64\":\"!!\"}]," + idk +
           ",\"type\":\"data\",\"data\":{\"more\":"
           "{\"base64\":\"!!\",\"tag\":null},\"tag\":2,\"base64\":\"aGk=\","
           "\"n\":null,\"e\":[]}}",
       Verdict::data, 2, "hi"},
      {"no tag", "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":\"aGk=\"}}", Verdict::data, 0,
       "hi"},
      {"no text", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":3}}", Verdict::data, 3, ""},
      {"null text", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":1,\"base64\":null}}",
       Verdict::data, 1, ""},
      {"tag -0", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":-0,\"base64\":\"aGk=\"}}",
       Verdict::data, 0, "hi"},
      {"keys given twice before it is routed: the last counts",
       "{\"id\":\"other\",\"type\":\"finish\",\"data\":null," + idk +
           ",\"type\":\"data\",\"data\":{\"base64\":\"!!\",\"tag\":7,"
           "\"base64\":\"aGk=\",\"tag\":0}}",
       Verdict::data, 0, "hi"},
      {"a long id names no stream",
       "{\"id\":\"" + x + "abc\",\"type\":\"data\",\"data\":{\"tag\":0}}", Verdict::data, 0, ""},
      // Bad "data": the stream is reset.
      {"tag null", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":null,\"base64\":\"aGk=\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_tag},
      {"tag negative", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":-1,\"base64\":\"aGk=\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_tag},
      {"tag fraction", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":1.5}}", Verdict::bad_data,
       0, "", Errc::data_bad_tag},
      {"tag text", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":\"1\"}}", Verdict::bad_data, 0,
       "", Errc::data_bad_tag},
      {"tag past 64 bits",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":99999999999999999999}}", Verdict::bad_data,
       0, "", Errc::data_bad_tag},
      {"tag object", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":{\"a\":1}}}",
       Verdict::bad_data, 0, "", Errc::data_bad_tag},
      {"bad tag after bad text: the tag says",
       "{" + idk +
           ",\"type\":\"data\",\"data\":{\"base64\":\"!!\","
           "\"tag\":true}}",
       Verdict::bad_data, 0, "", Errc::data_bad_tag},
      {"text a number", "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":5}}",
       Verdict::bad_data, 0, "", Errc::data_bad_text},
      {"text an array", "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":[],\"tag\":0}}",
       Verdict::bad_data, 0, "", Errc::data_bad_text},
      {"text cut short",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGVsbG8\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_base64},
      {"padding inside",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=aGk=\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_base64},
      {"padding then one more",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=a\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_base64},
      {"outside the alphabet, held",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":\"aGV!bG8=\",\"tag\":0}}",
       Verdict::bad_data, 0, "", Errc::data_bad_base64},
      {"data null", "{" + idk + ",\"type\":\"data\",\"data\":null}", Verdict::bad_data, 0, "",
       Errc::data_not_object},
      {"no data", "{\"type\":\"data\"," + idk + "}", Verdict::bad_data, 0, "",
       Errc::data_not_object},
      {"data a string", "{" + idk + ",\"type\":\"data\",\"data\":\"aGk=\"}", Verdict::bad_data, 0,
       "", Errc::data_not_object},
      {"data an array", "{\"data\":[{\"tag\":0}]," + idk + ",\"type\":\"data\"}", Verdict::bad_data,
       0, "", Errc::data_not_object},
      // Not for the client: dropped without a word.
      {"not JSON", "not json", Verdict::ignored, 0, ""},
      {"an array", "[1,2]", Verdict::ignored, 0, ""},
      {"null", "null", Verdict::ignored, 0, ""},
      {"empty", "", Verdict::ignored, 0, ""},
      {"id a number", "{\"id\":5,\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=\"}}",
       Verdict::ignored, 0, ""},
      {"type an array", "{" + idk + ",\"type\":[],\"data\":{\"tag\":0,\"base64\":\"aGk=\"}}",
       Verdict::ignored, 0, ""},
      {"est", "{" + idk + ",\"type\":\"est\",\"data\":{\"tag\":0,\"base64\":\"aGk=\"}}",
       Verdict::ignored, 0, ""},
      {"no type", "{" + idk + ",\"data\":{\"tag\":0,\"base64\":\"aGk=\"}}", Verdict::ignored, 0,
       ""},
      {"garbage after, not routed",
       "{\"data\":{\"tag\":0,\"base64\":\"aGk=\"},\"type\":\"data\"} x", Verdict::ignored, 0, ""},
      {"cut off, not routed",
       "{" + idk + ",\"data\":{\"tag\":0,\"base64\":\"aGk=\"},\"type\":\"dat", Verdict::ignored, 0,
       ""},
      {"too deep",
       "{\"deep\":" + std::string(40, '[') + std::string(40, ']') + "," + idk +
           ",\"type\":\"data\",\"data\":{\"tag\":0}}",
       Verdict::ignored, 0, ""},
      {"a comment", "{" + idk + ",\"type\":\"data\",/**/\"data\":{\"tag\":0}}", Verdict::ignored, 0,
       ""},
      {"bad UTF-8 in a key", "{\"\xff\":1," + idk + ",\"type\":\"data\",\"data\":{\"tag\":0}}",
       Verdict::ignored, 0, ""},
      // "finish", whatever its payload.
      {"finish", "{" + idk + ",\"type\":\"finish\",\"data\":{\"whatever\":1}}", Verdict::finish, 0,
       ""},
      {"finish, type last, bad text",
       "{" + idk + ",\"data\":{\"tag\":null,\"base64\":\"!\"},\"type\":\"finish\"}",
       Verdict::finish, 0, ""},
      // Routed, then wrong: part of the payload may be with the stream, so it
      // is reset.
      {"routed, then typed again",
       "{" + idk +
           ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=\"},"
           "\"type\":\"finish\"}",
       Verdict::bad_data, 0, "", Errc::data_not_object, false},
      {"routed, then garbage",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=\"}} x",
       Verdict::bad_data, 0, "", Errc::data_not_object, false},
      {"routed, then a second text",
       "{" + idk +
           ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=\","
           "\"base64\":\"aGVsbG8=\"}}",
       Verdict::bad_data, 0, "", Errc::data_not_object, false},
      {"routed, then a second tag",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"tag\":1}}", Verdict::bad_data, 0, "",
       Errc::data_not_object, false},
      {"routed, then a second data",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0},\"data\":null}", Verdict::bad_data, 0,
       "", Errc::data_not_object, true},
      {"routed, then cut off",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=\"}", Verdict::bad_data,
       0, "", Errc::data_not_object, false},
      {"routed, then not base64",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"aGk=!!!!\"}}",
       Verdict::bad_data, 0, "", Errc::data_bad_base64, true},
  };
}

TEST(MessageReader, EveryShapeCutAnywhereReadsAsTheRowSays) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Reading want;
    want.verdict = row.verdict;
    want.tag = row.tag;
    want.payload = row.payload;
    want.error = row.error == Errc{} ? error_code() : error_code(row.error);
    want.id = row.verdict == Verdict::ignored ? "" : Whole(row.text).id;
    if (row.verdict == Verdict::bad_data && !row.whole) want.id = kX;
    if (row.whole) {
      SCOPED_TRACE("the whole-message decode");
      ExpectSame(Whole(row.text), want);
    }
    ExpectSame(ReadCut(row.text, {}), want);
    for (std::size_t cut = 0; cut <= row.text.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ExpectSame(ReadCut(row.text, {cut}), want);
      for (std::size_t second = cut; second <= row.text.size(); second += 5) {
        ExpectSame(ReadCut(row.text, {cut, second}), want);
      }
    }
    for (const std::size_t piece : {1, 2, 3, 7}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      ExpectSame(ReadInPiecesOf(row.text, piece), want);
    }
  }
}

// The base64 text of a long message, four characters a group across pieces
// of every size: the bytes of the whole-message decode, and what it refuses.
TEST(MessageReader, ALongDataMessageInPiecesDecodesLikeTheWholeMessage) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many.push_back(static_cast<char>(i * 7 + i / 5));
  const std::string many_b64 = base64::Encode(many);
  const std::string opening =
      "{\"id\":\"" + Id(kX) + "\",\"type\":\"data\",\"data\":{\"tag\":4,\"base64\":\"";
  const struct {
    std::string tail;
    bool ok;
  } tails[] = {
      {"aGVsbG8=\"}}\n", true},
      {"aGk=\"}}", true},
      {"aGk=\" } }  \r\n\t", true},
      {"\"}}", true},
      {many_b64 + "\"}}\n", true},
      {many_b64 + "\",\"more\":[\"x\"]}}\n", true},
      {"aGk=aGk=\"}}", false},  // padding inside the text
      {"aGV!bG8=\"}}", false},  // a character outside the alphabet
      {"aGVsbG8\"}}", false},   // a length that is not a multiple of 4
      {"aGk=", false},          // no closing
      {"aGk=\"}", false},       // one brace
      {"aGk=\"}}x", false},     // something after the closing
      {"aGk=\"}}}", false},
      {many_b64, false},  // cut off inside the text
  };
  for (const auto& [tail, ok] : tails) {
    const std::string text = opening + tail;
    const Reading whole = Whole(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{7}, std::size_t{1000}, text.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ": " + tail.substr(0, 40));
      const Reading got = ReadInPiecesOf(text, piece);
      EXPECT_TRUE(got.routed);
      ASSERT_EQ(Name(got.verdict), std::string(Name(ok ? Verdict::data : Verdict::bad_data)));
      EXPECT_EQ(got.id, kX);
      EXPECT_EQ(got.tag, 4);
      if (ok) {
        EXPECT_EQ(Name(whole.verdict), std::string(Name(Verdict::data)));
        EXPECT_EQ(got.payload, whole.payload);
      }
    }
  }
}

// Before a message names where its payload goes, the reader holds at most
// kHeldPayloadMost bytes of it. Past that, a message that named its stream
// goes there on trust and must then be "data" with tag 0; one that did not is
// dropped. Text in pieces as the socket gives them (64 KiB).
TEST(MessageReader, PayloadBeforeItsStreamIsHeldUpToTheHold) {
  std::string at_most(kHeldPayloadMost, '\0');
  for (std::size_t i = 0; i < at_most.size(); ++i) at_most[i] = static_cast<char>(i * 31 + i / 977);
  const std::string over = at_most + "!";
  const std::string idk = "\"id\":\"" + Id(kX) + "\"";
  const auto text = [](const std::string& bytes) { return "\"" + base64::Encode(bytes) + "\""; };
  const struct {
    const char* name;
    std::string message;
    Verdict verdict;
    std::string payload;
  } rows[] = {
      {"the writers' shape, any length",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":" + text(over) + "}}",
       Verdict::data, over},
      {"data before id, within the hold",
       "{\"data\":{\"tag\":0,\"base64\":" + text(at_most) + "}," + idk + ",\"type\":\"data\"}",
       Verdict::data, at_most},
      {"data before id, past the hold",
       "{\"data\":{\"tag\":0,\"base64\":" + text(over) + "}," + idk + ",\"type\":\"data\"}",
       Verdict::dropped, ""},
      {"data before type, past the hold, then data",
       "{" + idk + ",\"data\":{\"tag\":0,\"base64\":" + text(over) + "},\"type\":\"data\"}",
       Verdict::data, over},
      {"data before type, past the hold, then finish",
       "{" + idk + ",\"data\":{\"tag\":0,\"base64\":" + text(over) + "},\"type\":\"finish\"}",
       Verdict::bad_data, ""},
      {"data before type, past the hold, never typed",
       "{" + idk + ",\"data\":{\"tag\":0,\"base64\":" + text(over) + "}}", Verdict::bad_data, ""},
      {"text before tag, past the hold, then tag 0",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":" + text(over) + ",\"tag\":0}}",
       Verdict::data, over},
      {"text before tag, past the hold, no tag",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":" + text(over) + "}}", Verdict::data,
       over},
      {"text before tag, past the hold, then tag 1",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":" + text(over) + ",\"tag\":1}}",
       Verdict::bad_data, ""},
      {"text before a bad tag, within the hold",
       "{" + idk + ",\"type\":\"data\",\"data\":{\"base64\":" + text(at_most) + ",\"tag\":-1}}",
       Verdict::bad_data, ""},
      {"finish, past the hold",
       "{\"data\":{\"base64\":" + text(over) + "}," + idk + ",\"type\":\"finish\"}",
       Verdict::finish, ""},
      {"est, past the hold",
       "{\"data\":{\"base64\":" + text(over) + "}," + idk + ",\"type\":\"est\"}", Verdict::ignored,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::size_t piece :
         {std::size_t{64 * 1024}, std::size_t{65537}, row.message.size()}) {
      const Reading got = ReadInPiecesOf(row.message, piece);
      ASSERT_EQ(Name(got.verdict), std::string(Name(row.verdict))) << got.error.message();
      if (row.verdict != Verdict::ignored) {
        EXPECT_EQ(got.id, kX);
      }
      if (row.verdict == Verdict::data) {
        EXPECT_TRUE(got.payload == row.payload) << got.payload.size() << " bytes";
      }
      if (row.verdict == Verdict::dropped) {
        EXPECT_EQ(got.error, error_code(Errc::data_too_early));
        EXPECT_TRUE(got.payload.empty());
      }
    }
  }
}

// Every byte that can end or break a string literal, a number or the
// structure, at every position of a message: the reader judges it as the
// whole-message decode does, unless it had routed the message by then.
TEST(MessageReader, EveryBrokenByteIsJudgedLikeTheWholeMessage) {
  std::string payload(300, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 37 + 11);
  const std::string b64 = base64::Encode(payload);
  const std::vector<std::string> shapes = {
      EncodeData(ParseConnId(kX).value(), 2,
                 {reinterpret_cast<const std::uint8_t*>(payload.data()), 300}),
      "{\"data\":{\"base64\":\"" + b64 + "\",\"tag\":2},\"type\":\"data\",\"id\":\"" + Id(kX) +
          "\"}",
  };
  const std::vector<std::string> inserts = {"\"", "\\",       std::string(1, '\0'),
                                            "\n", "\xc3\xa9", "\\/",
                                            "/",  "=",        "}",
                                            "{",  "]",        ",",
                                            ":",  " ",        "-",
                                            "1",  "\xff"};
  std::size_t agreed_data = 0;
  for (const std::string& good : shapes) {
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      for (const std::string& insert : inserts) {
        std::string text = good;
        text.replace(pos, 1, insert);
        SCOPED_TRACE("position " + std::to_string(pos) + " insert " + insert + ": " +
                     text.substr(0, 80));
        const Reading whole = Whole(text);
        const Reading got = ReadInPiecesOf(text, 1 + pos % 13);
        if (got.routed && got.verdict == Verdict::bad_data) {
          // Reset either way, but never where the whole message is good "data".
          EXPECT_NE(Name(whole.verdict), std::string(Name(Verdict::data)));
          continue;
        }
        ExpectSame(got, whole);
        if (got.verdict == Verdict::data) ++agreed_data;
      }
    }
  }
  EXPECT_GT(agreed_data, shapes[0].size()) << "the table must also keep some texts valid";
}

}  // namespace
}  // namespace vantrel::tunnel
