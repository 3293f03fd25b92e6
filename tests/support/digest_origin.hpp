// An HTTP origin on 127.0.0.1 that hashes what it is sent: for tests of request bodies that are
// too large to keep. Each request (any method; the body framed by Content-Length or chunked, of
// any size) is answered with "200 OK" and the body "<sha256 hex> <byte count> <request line>\n",
// then the connection closes. A request that does not parse gets "400 Bad Request".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantrel::testing {

class DigestOrigin {
 public:
  explicit DigestOrigin(boost::asio::any_io_executor ex);
  ~DigestOrigin();
  std::uint16_t Port() const { return port_; }
  std::string Url(std::string_view path) const;
  // Requests answered so far.
  std::size_t Answered() const { return answered_.load(); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> answered_{0};
};

// SHA-256 of a byte stream, fed in pieces; Hex gives the digest in lower-case hex.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace vantrel::testing
