// The tunnel's message decoders: the envelope, "data" payloads, the one-pass reader decode (which
// must agree with the two-step decode), the piece-by-piece decode of a long "data" message (which
// must agree with the whole-message decode), and the version record.
#include "fuzz_support.hpp"

#include "common/utf8.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const auto envelope = tunnel::DecodeEnvelope(text);
  tunnel::ServerData one_pass;
  boost::system::error_code one_pass_err;
  const auto message = tunnel::DecodeMessage(text, one_pass, one_pass_err);
  VANTREL_FUZZ_CHECK(envelope.has_value() == message.has_value());
  if (envelope) {
    VANTREL_FUZZ_CHECK(envelope->Id == message->Id);
    VANTREL_FUZZ_CHECK(envelope->Type == message->Type);
    if (envelope->Type == tunnel::TypeData) {
      tunnel::ServerData two_step;
      const boost::system::error_code err = tunnel::DecodeServerData(envelope->Data(), two_step);
      VANTREL_FUZZ_CHECK(static_cast<bool>(err) == static_cast<bool>(one_pass_err));
      if (!err) {
        VANTREL_FUZZ_CHECK(two_step.Tag == one_pass.Tag);
        VANTREL_FUZZ_CHECK(two_step.Data == one_pass.Data);
      }
    }
  }
  tunnel::ServerData payload;
  (void)tunnel::DecodeServerData(text, payload);

  if (const auto opening = tunnel::MatchDataOpening(text)) {
    // Pieces of a size the input picks. What they take, the whole decode takes the same way (the
    // whole decode also takes JSON escapes and keys after the text, which writers never produce).
    const std::string_view tail = text.substr(opening->size);
    const std::size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
    tunnel::DataTailDecoder decoder;
    std::vector<std::uint8_t> got, out;
    boost::system::error_code err;
    for (std::size_t at = 0; at < tail.size() && !err; at += piece) {
      err = decoder.Feed(tail.substr(at, piece), out);
      got.insert(got.end(), out.begin(), out.end());
    }
    if (!err) err = decoder.End();
    if (!err) {
      VANTREL_FUZZ_CHECK(message.has_value() && !one_pass_err);
      VANTREL_FUZZ_CHECK(one_pass.Tag == opening->tag);
      VANTREL_FUZZ_CHECK(one_pass.Data == got);
    }
  }

  if (const auto version = tunnel::DecodeVersion(text)) {
    // What decodes encodes again (as UTF-8 text) and decodes to the same record.
    const std::string again = tunnel::EncodeVersion(*version);
    VANTREL_FUZZ_CHECK(utf8::Valid(again));
    const auto round = tunnel::DecodeVersion(again);
    VANTREL_FUZZ_CHECK(round.has_value());
    VANTREL_FUZZ_CHECK(round->CompVersion == version->CompVersion);
    VANTREL_FUZZ_CHECK(round->VersionCode == version->VersionCode);
    VANTREL_FUZZ_CHECK(round->EnableStatusPage == version->EnableStatusPage);
  }

  // Whatever bytes an address holds, the "est" that carries it is UTF-8.
  const std::string est = tunnel::EncodeEst(ConnId(), tunnel::ProxyTypeSocks5, text, std::nullopt);
  VANTREL_FUZZ_CHECK(utf8::Valid(est));
  const auto decoded = tunnel::DecodeEnvelope(est.substr(0, est.size() - 1));
  VANTREL_FUZZ_CHECK(decoded.has_value() && decoded->Type == tunnel::TypeEst);
  return 0;
}
