// Version record codec and exchange.
#include "tunnel/version.hpp"

#include "tunnel/errors.hpp"
#include "tunnel/tunnel_socket.hpp"
#include "tunnel/messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel::tunnel {
namespace {

namespace json = boost::json;


// An absent or null key succeeds and leaves `out` as it was, so DecodeVersion keeps the field's
// default of 0. Boost.JSON stores an integer as int64 when it fits and as uint64 only above that
// range: 4 takes the second branch, 9223372036854775808 the first, while -1 and 4.0 are refused.
bool UintField(const json::object& obj, std::string_view key, std::uint64_t& out) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_uint64()) {
    out = v->get_uint64();
    return true;
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return true;
  }
  return false;
}

}  // namespace

VersionRecord ClientVersion() { return {std::string(kVersion), kCompVersion, kVersionCode, false}; }

std::string EncodeVersion(const VersionRecord& v) {
  std::string out = R"({"version":)";
  AppendJsonString(out, v.version);
  out += R"(,"comp_version":)" + std::to_string(v.comp_version);
  out += R"(,"version_code":)" + std::to_string(v.version_code);
  out += R"(,"status_page":)";
  out += v.enable_status_page ? "true" : "false";
  out += "}\n";
  return out;
}

std::optional<VersionRecord> DecodeVersion(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  VersionRecord out;
  if (v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  if (const auto* s = obj.if_contains("version"); s != nullptr && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    out.version.assign(s->get_string().data(), s->get_string().size());
  }
  if (!UintField(obj, "comp_version", out.comp_version)) return std::nullopt;
  if (!UintField(obj, "version_code", out.version_code)) return std::nullopt;
  if (const auto* b = obj.if_contains("status_page"); b != nullptr && !b->is_null()) {
    if (!b->is_bool()) return std::nullopt;
    out.enable_status_page = b->get_bool();
  }
  return out;
}

boost::asio::awaitable<boost::system::result<VersionRecord>> ExchangeVersion(
    TunnelSocket& ws, std::chrono::steady_clock::duration limit) {
  namespace websocket = boost::beast::websocket;
  if (auto ec = ws.Send(EncodeVersion(ClientVersion()))) co_return ec;
  // Past the limit the connection is closed, which ends the read.
  auto expired = std::make_shared<bool>(false);
  boost::asio::steady_timer watchdog(ws.executor(), limit);
  watchdog.async_wait([&ws, expired, keep = ws.shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    ws.CloseSoon(websocket::close_code::policy_error);
  });
  auto text = co_await ws.Read();
  watchdog.cancel();
  if (*expired) co_return boost::system::error_code(Errc::timed_out);
  if (!text) co_return text.error();
  if (auto decoded = DecodeVersion(*text)) co_return std::move(*decoded);
  const boost::system::error_code bad = Errc::bad_version;
  co_await ws.Close(websocket::close_code::bad_payload, bad.message());
  co_return bad;
}

}  // namespace vantrel::tunnel
