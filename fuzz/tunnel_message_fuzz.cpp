// The tunnel's message decoders: the envelope, "data" payloads, the one-pass reader decode (which
// must agree with the two-step decode), the piecewise reader of long messages (which must agree
// with the whole-message decode), and the version record.
#include "fuzz_support.hpp"

#include "common/utf8.hpp"
#include "tunnel/message_reader.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"

using namespace vantrel;

namespace {

using Verdict = tunnel::MessageReader::Verdict;

struct Reading {
  Verdict verdict;
  bool routed;
  std::string id;
  std::int64_t tag;
  std::vector<std::uint8_t> payload;
  boost::system::error_code error;
};

// The reader's verdict on `text` cut at `cuts` (ascending), and the payload it let out.
Reading Read(std::string_view text, const std::vector<std::size_t>& cuts) {
  tunnel::MessageReader reader;
  std::vector<std::uint8_t> payload, part;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
    part.clear();
    reader.Feed(text.substr(at, end - at), i == cuts.size(), part);
    payload.insert(payload.end(), part.begin(), part.end());
    at = end;
  }
  return {reader.verdict(), reader.routed(), reader.id(), reader.tag(), std::move(payload),
          reader.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const auto envelope = tunnel::DecodeEnvelope(text);
  tunnel::ServerData one_pass;
  boost::system::error_code one_pass_err;
  const auto message = tunnel::DecodeMessage(text, one_pass, one_pass_err);
  VANTREL_FUZZ_CHECK(envelope.has_value() == message.has_value());
  if (envelope) {
    VANTREL_FUZZ_CHECK(envelope->id == message->id);
    VANTREL_FUZZ_CHECK(envelope->type == message->type);
    if (envelope->type == tunnel::kTypeData) {
      tunnel::ServerData two_step;
      const boost::system::error_code err = tunnel::DecodeServerData(envelope->Data(), two_step);
      VANTREL_FUZZ_CHECK(static_cast<bool>(err) == static_cast<bool>(one_pass_err));
      if (!err) {
        VANTREL_FUZZ_CHECK(two_step.tag == one_pass.tag);
        VANTREL_FUZZ_CHECK(two_step.data == one_pass.data);
      }
    }
  }
  tunnel::ServerData payload;
  (void)tunnel::DecodeServerData(text, payload);

  // The piecewise reader: in pieces of a size the input's length picks and cut once in the
  // middle, it reads as in one piece; and that is what the whole decode makes of the message,
  // unless the reader had already routed it when it went wrong (then it is a bad "data" message:
  // its stream has part of it).
  {
    const Reading one = Read(text, {});
    const std::size_t piece = 1 + size % 61;
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < size; at += piece) cuts.push_back(at);
    for (const Reading& other : {Read(text, cuts), Read(text, {size / 2})}) {
      VANTREL_FUZZ_CHECK(other.verdict == one.verdict);
      if (one.verdict == Verdict::ignored) continue;  // what came of its id is of no account
      VANTREL_FUZZ_CHECK(other.routed == one.routed);
      VANTREL_FUZZ_CHECK(other.id == one.id);
      if (one.verdict == Verdict::data) {
        VANTREL_FUZZ_CHECK(other.tag == one.tag);
        VANTREL_FUZZ_CHECK(other.payload == one.payload);
      }
    }
    if (!(one.routed && one.verdict == Verdict::bad_data)) {
      Verdict whole = Verdict::ignored;
      if (message && message->type == tunnel::kTypeFinish) whole = Verdict::finish;
      if (message && message->type == tunnel::kTypeData) {
        whole = one_pass_err ? Verdict::bad_data : Verdict::data;
      }
      VANTREL_FUZZ_CHECK(one.verdict == whole);
      if (whole != Verdict::ignored) {
        VANTREL_FUZZ_CHECK(one.id == message->id.substr(0, ConnId::kTextSize + 1));
      }
      if (whole == Verdict::bad_data) VANTREL_FUZZ_CHECK(one.error == one_pass_err);
      if (whole == Verdict::data) {
        VANTREL_FUZZ_CHECK(one.tag == one_pass.tag);
        VANTREL_FUZZ_CHECK(one.payload == one_pass.data);
      }
    }
  }

  if (const auto version = tunnel::DecodeVersion(text)) {
    // What decodes encodes again (as UTF-8 text) and decodes to the same record.
    const std::string again = tunnel::EncodeVersion(*version);
    VANTREL_FUZZ_CHECK(utf8::Valid(again));
    const auto round = tunnel::DecodeVersion(again);
    VANTREL_FUZZ_CHECK(round.has_value());
    VANTREL_FUZZ_CHECK(round->comp_version == version->comp_version);
    VANTREL_FUZZ_CHECK(round->version_code == version->version_code);
    VANTREL_FUZZ_CHECK(round->enable_status_page == version->enable_status_page);
  }

  // Whatever bytes an address holds, the "est" that carries it is UTF-8.
  const std::string est = tunnel::EncodeEst(ConnId(), tunnel::kProxyTypeSocks5, text, std::nullopt);
  VANTREL_FUZZ_CHECK(utf8::Valid(est));
  const auto decoded = tunnel::DecodeEnvelope(est.substr(0, est.size() - 1));
  VANTREL_FUZZ_CHECK(decoded.has_value() && decoded->type == tunnel::kTypeEst);
  return 0;
}
