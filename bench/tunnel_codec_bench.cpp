// The tunnel codec on the hot path, one core: a 32 KiB payload turned into the
// text of one "data" message, and the text of a received "data" message turned
// back into bytes; and a long message read piece by piece. Figures are bytes of
// payload per second.
#include "common/base64.hpp"
#include "common/base64_paths.hpp"
#include "common/conn_id.hpp"
#include "tunnel/message_reader.hpp"
#include "tunnel/messages.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace vantrel;

constexpr std::size_t kPayload = 32 * 1024;

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

ConnId SomeId() { return NewConnId().value(); }

// What the product does per message: EncodeData into a fresh string.
void BM_EncodeData(benchmark::State& state) {
  const auto payload = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const ConnId id = SomeId();
  for (auto _ : state) {
    std::string text = tunnel::EncodeData(id, tunnel::kTagData, payload);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeData)->Arg(kPayload)->Arg(1024)->Arg(256 * 1024);

// AppendData into one string reused across messages (no allocation per message).
void BM_AppendDataReused(benchmark::State& state) {
  const auto payload = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const ConnId id = SomeId();
  std::string text;
  for (auto _ : state) {
    text.clear();
    tunnel::AppendData(text, id, tunnel::kTagData, payload);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AppendDataReused)->Arg(kPayload);

// What the reader does per message: DecodeMessage into the one ServerData it
// reuses.
void BM_DecodeData(benchmark::State& state) {
  const auto payload = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = tunnel::EncodeData(SomeId(), tunnel::kTagData, payload);
  tunnel::ServerData data;
  for (auto _ : state) {
    boost::system::error_code err;
    auto msg = tunnel::DecodeMessage(text, data, err);
    if (!msg || msg->type != tunnel::kTypeData) {
      state.SkipWithError("envelope did not decode");
      break;
    }
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(data.data.data());
    benchmark::ClobberMemory();
  }
  if (data.data != payload) state.SkipWithError("decoded payload differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecodeData)->Arg(kPayload)->Arg(1024)->Arg(256 * 1024);

// What the reader does with a message too long to read whole: MessageReader over
// 64 KiB pieces, as the socket hands them over, in the writers' shape (arg 0) and
// with the type after the payload (arg 1, routed once the hold is full).
void BM_ReadLongMessage(benchmark::State& state) {
  const auto payload = RandomBytes(std::size_t{4} << 20);
  std::string text = tunnel::EncodeData(SomeId(), tunnel::kTagData, payload);
  if (state.range(0) == 1) {
    text.replace(text.find(R"(,"type":"data")"), 14, "");
    text.insert(text.size() - 2, R"(,"type":"data")");
  }
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint8_t> part;
  std::size_t got = 0;
  for (auto _ : state) {
    tunnel::MessageReader reader;
    got = 0;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      part.clear();
      reader.Feed(std::string_view(text).substr(at, kPiece), at + kPiece >= text.size(), part);
      got += part.size();
    }
    if (reader.verdict() != tunnel::MessageReader::Verdict::data) {
      state.SkipWithError("the message did not read as data");
      break;
    }
    benchmark::DoNotOptimize(part.data());
  }
  if (got != payload.size()) state.SkipWithError("payload lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ReadLongMessage)->Arg(0)->Arg(1);

// The base64 step alone, by implementation: how much of the above it is.
void BM_Base64Encode(benchmark::State& state, base64::paths::Path path) {
  if (!base64::paths::Available(path)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  const auto payload = RandomBytes(kPayload);
  std::string text;
  for (auto _ : state) {
    text.clear();
    base64::paths::EncodeTo(path, payload, text);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK_CAPTURE(BM_Base64Encode, scalar, base64::paths::Path::kScalar);
BENCHMARK_CAPTURE(BM_Base64Encode, avx2, base64::paths::Path::kAvx2);

void BM_Base64Decode(benchmark::State& state, base64::paths::Path path) {
  if (!base64::paths::Available(path)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  const auto payload = RandomBytes(kPayload);
  const std::string text = base64::Encode(payload);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    if (!base64::paths::DecodeTo(path, text, out)) {
      state.SkipWithError("did not decode");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK_CAPTURE(BM_Base64Decode, scalar, base64::paths::Path::kScalar);
BENCHMARK_CAPTURE(BM_Base64Decode, avx2, base64::paths::Path::kAvx2);

}  // namespace

BENCHMARK_MAIN();
