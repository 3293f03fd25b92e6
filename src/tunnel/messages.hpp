// Tunnel messages: the JSON envelopes that carry proxied connections over the
// WebSocket, one message per WebSocket text message, each followed by "\n".
//
//   {"id":"<27-char ConnId>","type":"est"|"data"|"finish"|"heart_beat","data":<payload or null>}
//
//   est   {"proxy_type":<int>,"addr":"host:port","with_data":<bool>,"base64":"<first bytes>"}
//   data  {"tag":<int>,"base64":"<payload>"}
//
// Writers produce these exact bytes (key order fixed). Readers ignore unknown
// keys and leave missing ones at their zero value. The common shapes are
// encoded and decoded by hand on the hot path; anything else goes through a
// full JSON parser. A message too long to read whole goes through
// MessageReader (tunnel/message_reader.hpp), piece by piece.
#pragma once

#include "common/conn_id.hpp"
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tunnel {

// Proxy type codes: which local front end accepted a connection.
inline constexpr std::int64_t kProxyTypeSocks5 = 0;
inline constexpr std::int64_t kProxyTypeHttp = 1;
inline constexpr std::int64_t kProxyTypeHttps = 2;

// Data tags.
inline constexpr std::int64_t kTagData = 0;      // payload bytes, both ways
inline constexpr std::int64_t kTagContinue = 1;  // server: send the HTTP request body now
inline constexpr std::int64_t kTagAbort = 2;     // server: send no body, end the request
inline constexpr std::int64_t kTagBodyEnd = 3;   // client: the HTTP request body is complete

// Message types.
inline constexpr std::string_view kTypeEst = "est";
inline constexpr std::string_view kTypeData = "data";
inline constexpr std::string_view kTypeFinish = "finish";
inline constexpr std::string_view kTypeHeartBeat = "heart_beat";

// Payload of "est".
struct ProxyEstMessage {
  std::int64_t type = 0;
  std::string addr;
  bool with_data = false;
  std::string data_base64;
};

// Payload of "data".
struct ProxyData {
  std::int64_t tag = 0;
  std::string data_base64;
};

// A received "data" message, decoded.
struct ServerData {
  std::int64_t tag = 0;
  std::vector<std::uint8_t> data;
};

// A received envelope. Data() is the raw JSON text of the payload ("" when the
// key is missing); it may point into the decoded message text, which must outlive it.
class WebSocketMessage {
 public:
  std::string id;
  std::string type;
  std::string_view Data() const { return owned_ ? std::string_view(data_owned_) : data_view_; }

 private:
  friend std::optional<WebSocketMessage> DecodeEnvelope(std::string_view text);
  std::string_view data_view_;
  std::string data_owned_;
  bool owned_ = false;
};

// A received envelope as the reader takes it, copying nothing: the id, the
// type and the raw payload point into the decoded text, which must outlive it
// (or, for a text only the full parser reads, into the message's own copy).
class MessageView {
 public:
  std::string_view id;
  std::string_view type;
  std::string_view Data() const { return data_; }

 private:
  friend std::optional<MessageView> DecodeMessage(std::string_view text, ServerData& data,
                                                  boost::system::error_code& data_err);
  std::string_view data_;
  std::unique_ptr<const WebSocketMessage> parsed_;  // only for the full parser's reading
};

// "est" for a new connection; `first` present (even empty) sets "with_data".
std::string EncodeEst(const ConnId& id, std::int64_t proxy_type, std::string_view addr,
                      const std::optional<std::span<const std::uint8_t>>& first);
// "data" with a tag and payload bytes, appended to `out`.
void AppendData(std::string& out, const ConnId& id, std::int64_t tag,
                std::span<const std::uint8_t> payload);
std::string EncodeData(const ConnId& id, std::int64_t tag, std::span<const std::uint8_t> payload);
std::string EncodeFinish(const ConnId& id);
std::string EncodeHeartBeat();

// Decodes an envelope, or nullopt when the text is not a JSON object with
// string (or absent) "id" and "type".
std::optional<WebSocketMessage> DecodeEnvelope(std::string_view text);

// Decodes the raw payload of a "data" message into `out` (reusing its buffer).
// Fails for a missing, null or non-object payload, a tag that is null or not
// an integer from 0 up (a missing one is 0), a non-string "base64", or invalid base64.
boost::system::error_code DecodeServerData(std::string_view raw, ServerData& out);

// What a reader makes of one message: the envelope as DecodeEnvelope gives it
// and, for "data", the payload decoded into `data` or, in `data_err`, what
// stopped it. The same result as the two calls above, but a well-formed "data"
// message is scanned only once, by the base64 decoder, and the common shapes
// allocate nothing.
std::optional<MessageView> DecodeMessage(std::string_view text, ServerData& data,
                                         boost::system::error_code& data_err);

// Appends `text` as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace vantrel::tunnel
