// Self-signed TLS certificates made at run time, for loopback TLS servers in tests.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>
#include <vector>

namespace vantrel::testing {

struct TlsCert {
  std::string key_pem;   // the private key (P-256), PEM
  std::string cert_pem;  // the certificate, PEM; it is its own CA, so it can be a trust root
};

// A certificate valid from an hour ago for a day, naming the given DNS names and IP addresses
// in its subjectAltName (and the first DNS name, or IP, as its common name).
TlsCert MakeSelfSignedCert(const std::vector<std::string>& dns_names = {"localhost"},
                           const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

// A certificate authority for tests: it signs server certificates and names no host.
TlsCert MakeTestCa(const std::string& name = "vantrel test CA");

// A server certificate (not a CA) for the given names, signed by `ca` (from MakeTestCa): trusted
// by whoever trusts `ca`.
TlsCert MakeCertSignedBy(const TlsCert& ca,
                         const std::vector<std::string>& dns_names = {"localhost"},
                         const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

// A TLS server context that presents `cert`.
boost::asio::ssl::context MakeServerContext(const TlsCert& cert);

}  // namespace vantrel::testing
