// MessageReader: one tunnel message read piece by piece as it arrives, in
// memory that does not grow with the message, whatever its key order or
// spacing.
//
// Pieces of the message's text go in; out comes what the whole-message decode
// (DecodeMessage) makes of the same text: the envelope's id and type and, for
// "data", the tag and the payload, base64-decoded as it arrives. The payload
// goes out once the message has named its stream, its type and its tag (it is
// "routed"); what arrives before that is held, at most kHeldPayloadMost bytes.
// Past that, a message that named its stream is routed on trust (a type or
// tag that comes later must be "data" and 0), and one that did not is dropped.
//
// Once routed, part of the payload may already be with the stream, so what
// would make the whole message undecodable from then on (text that is not
// base64, broken JSON, a key given twice, a type or tag other than trusted)
// makes it a bad "data" message instead of one to ignore or to take. Before
// that, the verdict is exactly the whole-message decode's. No I/O: the caller
// reads the pieces.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tunnel {

// Payload bytes a message may carry before it names its stream, type and tag.
inline constexpr std::size_t kHeldPayloadMost = std::size_t{1} << 20;

class MessageReader {
 public:
  enum class Verdict {
    pending,   // more of the message is to come
    ignored,   // not an envelope, or not a type the reader takes
    finish,    // "finish" for id()
    data,      // "data" for id() with tag(): all of its payload went out
    bad_data,  // "data" for id() that does not decode: error() says why
    dropped,   // "data" for id() whose payload came too early, past the hold:
               // error()
  };

  MessageReader();
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Takes the next piece of the text; `last` when the message ends with it.
  // Payload for the message's stream is appended to `payload` from the piece
  // that routes the message on (the held bytes first). Nothing is taken once
  // the verdict is known.
  void Feed(std::string_view piece, bool last, std::vector<std::uint8_t>& payload);

  // Whether the message was routed: a "data" message for id() with tag().
  bool routed() const { return routed_; }
  // The envelope's id (cut short past the length of a connection id) and type,
  // as far as they came; "" when absent or null.
  const std::string& id() const { return id_; }
  const std::string& type() const { return type_; }
  std::int64_t tag() const { return tag_; }
  Verdict verdict() const { return verdict_; }
  // Why a message is bad_data or dropped (the codes of DecodeServerData, or
  // Errc::data_too_early).
  boost::system::error_code error() const { return error_; }

  struct Parser;

 private:
  friend struct ReadingHandler;
  std::unique_ptr<Parser> parser_;
  bool routed_ = false;
  std::string id_;
  std::string type_;
  std::int64_t tag_ = 0;
  Verdict verdict_ = Verdict::pending;
  boost::system::error_code error_;
};

}  // namespace vantrel::tunnel
