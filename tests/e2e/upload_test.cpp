// Large uploads through the plain HTTP proxy: a request body of any size, framed by
// Content-Length or chunked, reaches the origin whole and unchanged through the client and the
// loopback tunnel server, neither of which holds it whole.
#include "program_fixtures.hpp"
#include "support/digest_origin.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#ifndef VANTREL_E2E_CURL
#error "VANTREL_E2E_CURL must name curl"
#endif

namespace vantrel::e2e {
namespace {

constexpr Millis kLimit{10000};
// Far above what 200 MiB takes here, so a slow machine under the sanitizers still passes.
constexpr Millis kUploadLimit{600000};
constexpr std::uint64_t kUploadSize = 200ull << 20;

// Writes `size` pseudo-random (incompressible) bytes to `path`; their SHA-256 in hex.
std::string WriteRandomFile(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  testing::Sha256 digest;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (std::size_t b = 0; b < 8; ++b) {
        block[i + b] = static_cast<std::uint8_t>(state >> (8 * b));
      }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    digest.Update({block.data(), n});
  }
  return digest.Hex();
}

TEST(Upload, BodiesOfAnySizeReachTheOriginWholeThroughThePlainHttpProxy) {
  EventLoop loop;
  auto origin = std::make_unique<testing::DigestOrigin>(loop.executor());
  LoopbackProcess server({}, false);
  TempDir dir;
  const auto file = dir.Path() / "upload.bin";
  const std::string digest = WriteRandomFile(file, kUploadSize);

  auto client = StartClient({"--addr", "127.0.0.1:0", "--http", "--http-addr", "127.0.0.1:0",
                             "--remote", server.Url()});
  const auto ports = WaitListening(*client, kLimit);
  ASSERT_EQ(ports.size(), 2u) << client->Err();
  const std::uint16_t socks = Socks5PortOf(ports);
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(ports[0] == socks ? ports[1] : ports[0]);

  const struct {
    const char* name;
    std::vector<std::string> args;  // how curl sends the file
    const char* request_line;
  } cases[] = {
      {"Content-Length", {"-T", file.string()}, "PUT /up HTTP/1.1"},
      {"chunked",
       {"--data-binary", "@" + file.string(), "-H", "Transfer-Encoding: chunked"},
       "POST /up HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{VANTREL_E2E_CURL, "--silent", "--show-error", "--fail",
                                  "--max-time", std::to_string(kUploadLimit.count() / 1000),
                                  "--proxy", proxy, "-H", "Expect:"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(origin->Url("/up"));
    const RunResult r = RunToEnd(argv, kUploadLimit + Millis(5000));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, digest + " " + std::to_string(kUploadSize) + " " + c.request_line + "\n");
  }
  client->Signal(SIGINT);
  EXPECT_EQ(client->WaitExit(kLimit), 0) << client->Err();
  origin.reset();
  loop.Halt();
}

}  // namespace
}  // namespace vantrel::e2e
