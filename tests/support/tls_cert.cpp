// Self-signed certificates with OpenSSL: key, certificate with subjectAltName, PEM out.
#include "support/tls_cert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace vantrel::testing {
namespace {

// Builds P-256 certificates in memory with OpenSSL and hands them out as PEM text. The three
// public makers choose a common name, whether the certificate is a CA and who signs it, then leave
// the work to MakeCert. That fills in the certificate, adds its extensions, signs it last and
// turns key and certificate into strings through ToPem. OpenSSL objects sit in owning pointers, so
// a failed Check can throw at any step without leaking them. MakeServerContext loads the resulting
// strings into a TLS context.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificate: ") + what);
}

// Takes the writer with a void* object so that one function serves both keys and certificates; the
// captureless lambdas in MakeCert convert to this pointer type.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && write(bio.get(), object) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

// A new key and a certificate for it, signed by `issuer` (itself when null). Only a CA (no
// issuer, or `ca`) may sign others.
TlsCert MakeCert(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses, const std::string& common_name,
                 bool ca, const TlsCert* issuer) {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");

  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process, so two certificates with the same issuer name still differ
  // in serial number.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The signer: this certificate itself, or the issuer read back from its PEM.
  CertPtr issuer_cert;
  KeyPtr issuer_key;
  if (issuer != nullptr) {
    // Length -1 reads up to the terminating NUL. The BIO reads the string in place, so `issuer`
    // must stay alive meanwhile.
    BioPtr cert_bio(BIO_new_mem_buf(issuer->cert_pem.data(), -1));
    issuer_cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(issuer->key_pem.data(), -1));
    issuer_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    Check(issuer_cert && issuer_key, "issuer");
  }
  X509* signer = issuer_cert ? issuer_cert.get() : cert.get();
  // When self-signed, this copies the certificate's own subject, so the common name must already
  // be set.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions take their values from here: the subject's from `cert`, the
  // authority's from `signer`.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  const auto add = [&](int nid, const std::string& value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    Check(ext != nullptr, "extension");
    Check(X509_add_ext(cert.get(), ext.get(), -1) == 1, "add extension");
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,digitalSignature,keyCertSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
  }
  // A self-signed certificate is also presented by a server itself, so it gets serverAuth although
  // it is a CA. Only a CA signed by another issuer goes without.
  if (!ca || issuer == nullptr) add(NID_ext_key_usage, "serverAuth");
  // Hashes the public key, which must be set by now.
  add(NID_subject_key_identifier, "hash");
  // "keyid:always" fails unless the issuer has a subject key identifier; certificates made here
  // get one from the line above.
  if (issuer != nullptr) add(NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add(NID_subject_alt_name, san);
  EVP_PKEY* signing_key = issuer_key ? issuer_key.get() : key.get();
  // The signature covers all fields and extensions, so nothing may change after it. Success
  // returns the signature's size, hence the test for > 0.
  Check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "sign");

  TlsCert out;
  out.key_pem = ToPem(
      [](BIO* bio, void* k) {
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key.get());
  out.cert_pem = ToPem(
      [](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); }, cert.get());
  return out;
}

}  // namespace

TlsCert MakeSelfSignedCert(const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) {
  const std::string common_name = !dns_names.empty()      ? dns_names.front()
                                  : !ip_addresses.empty() ? ip_addresses.front()
                                                          : "test";
  // Passing true marks the certificate as a CA, so a client can load it as its own trust root.
  return MakeCert(dns_names, ip_addresses, common_name, true, nullptr);
}

// With both name lists empty, no subjectAltName is added.
TlsCert MakeTestCa(const std::string& name) { return MakeCert({}, {}, name, true, nullptr); }

TlsCert MakeCertSignedBy(const TlsCert& ca, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) {
  const std::string common_name = !dns_names.empty()      ? dns_names.front()
                                  : !ip_addresses.empty() ? ip_addresses.front()
                                                          : "test";
  return MakeCert(dns_names, ip_addresses, common_name, false, &ca);
}

boost::asio::ssl::context MakeServerContext(const TlsCert& cert) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  // The PEM holds one certificate, so a server using one from MakeCertSignedBy does not send the
  // CA; the client must already have it.
  ctx.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace vantrel::testing
