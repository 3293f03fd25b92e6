// Tests of the gateway URL rewrite and the AES-CFB host-name encryption.
#include "plugins/vpn/host_encrypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::plugins::vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The default key's bytes as the gateway expects them in the URL.
constexpr std::string_view kDefaultIvHex = "6d6f737367617264656e6b6974656c21";

// Copies the characters one for one as unsigned bytes, with no terminator, so a 16-character key
// gives 16 bytes.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes two digits per byte, high half first: 0xc8 becomes "c8". The digits must be lower case,
// since the rewrite tests compare whole URLs as text.
std::string Hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reference CFB-128 built from the raw AES block function (ECB on one block at a time):
// C[i] = P[i] xor E(C[i-1]) with C[-1] = IV = first 16 key bytes; the last block is truncated.
Bytes ReferenceCfb(const Bytes& key, std::string_view text) {
  // A size other than 16 or 24 selects AES-256, so callers must pass a key of 16, 24 or 32 bytes;
  // a shorter one would be read past its end.
  const EVP_CIPHER* ecb = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, ecb, nullptr, key.data(), nullptr), 1);
  // Only whole blocks are fed in and no final call is made, so padding has no part in this.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // The IV is 16 bytes for each key size, as the AES block is; of a 24- or 32-byte key only the
  // start is used here.
  Bytes feedback(key.begin(), key.begin() + 16);
  Bytes out;
  // One round per block of text. A text of 17 bytes takes two rounds with len 16 and 1, and an
  // empty text takes none and gives an empty result.
  for (std::size_t at = 0; at < text.size(); at += 16) {
    unsigned char stream[16];
    int n = 0;
    // Encrypts the previous ciphertext block, not the text. The text is only combined with the
    // result, which is why the output is as long as the input.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, stream, &n, feedback.data(), 16), 1);
    EXPECT_EQ(n, 16);
    const std::size_t len = std::min<std::size_t>(16, text.size() - at);
    for (std::size_t i = 0; i < len; ++i) {
      const auto c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[at + i]) ^ stream[i]);
      out.push_back(c);
      // The ciphertext byte becomes input for the next round. A short last block overwrites only
      // part of feedback, which does no harm because no round follows it.
      feedback[i] = c;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Unsets the key variable for the scope of a test (or sets it with Set) and puts the old value
// back afterwards.
class ScopedHostKey {
 public:
  // The old value is copied before the variable is removed, since the pointer from getenv need not
  // stay valid after the environment changes.
  ScopedHostKey() {
    if (const char* v = std::getenv(kName.c_str())) saved_ = v;
    ::unsetenv(kName.c_str());
  }
  // A variable that was set to an empty text is put back as empty and not removed, because saved_
  // tells the two apart.
  ~ScopedHostKey() {
    if (saved_) {
      ::setenv(kName.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(kName.c_str());
    }
  }
  // A copy would put the old value back a second time, possibly while the other object's scope is
  // still running.
  ScopedHostKey(const ScopedHostKey&) = delete;
  ScopedHostKey& operator=(const ScopedHostKey&) = delete;

  // Replaces an existing value. The change holds for the whole process until the destructor undoes
  // it.
  void Set(const std::string& value) { ::setenv(kName.c_str(), value.c_str(), 1); }

 private:
  // A std::string, because the environment calls need a name that ends in a null byte.
  inline static const std::string kName{kHostEncryptKeyEnv};
  // No value means the variable was not set when the object was made.
  std::optional<std::string> saved_;
};

// googletest builds a new fixture for each test, so each one starts with the key unset and leaves
// the environment as it found it, even after a fatal assertion.
class HostKeyEnv : public ::testing::Test {
 protected:
  void Set(const std::string& value) { env_.Set(value); }
  ScopedHostKey env_;
};

// ---- AesEncrypt -------------------------------------------------------------------------------

TEST(AesEncrypt, MatchesReferenceCfbForEveryLengthAndKeySize) {
  // Has 58 characters, which is three full blocks and ten bytes, so the largest size in the list
  // below takes the whole text.
  const std::string text = "a host name that is long enough for three blocks, abcdefgh";
  // The keys are 16, 24 and 32 bytes long, one for each AES variant.
  for (const std::string key :
       {"mossgardenkitel!", "0123456789abcdefghijklmn", "0123456789abcdefghijklmnopqrstuv"}) {
    const AesEncrypt aes{ToBytes(key)};
    // The sizes lie on and next to the block edges at 16 and 32, where a mistake in the chaining
    // or in the cut of the last block would show.
    for (std::size_t n : {0, 1, 11, 15, 16, 17, 31, 32, 33, 58}) {
      SCOPED_TRACE(testing::Message() << "key size " << key.size() << ", text size " << n);
      const auto got = aes.Encrypt(std::string_view(text).substr(0, n));
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->size(), n);
      // Compared as hex so that a failure prints readable text.
      EXPECT_EQ(Hex(*got), Hex(ReferenceCfb(aes.key, text.substr(0, n))));
    }
  }
}

// Holds a fixed result besides the reference above, so that a mistake shared by both
// implementations would still be noticed. The 11 bytes of the name give 22 digits.
TEST(AesEncrypt, KnownCiphertextUnderDefaultKey) {
  // Computed once with a stock AES-128-CFB tool, key and IV both the default key.
  const AesEncrypt aes{ToBytes(kDefaultHostEncryptKey)};
  const auto got = aes.Encrypt("example.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(*got), "c8b2d11303da1092ca1320");
  // The second call on the same object must start from the IV again and not go on from where the
  // first one ended.
  EXPECT_EQ(Hex(aes.Encrypt("example.com").value()), "c8b2d11303da1092ca1320");
}

// The refusal has to come as an error that states the size; the key must be neither cut nor filled
// up to a size that fits.
TEST(AesEncrypt, RefusesKeySizesTheCipherDoesNotTake) {
  // Mostly the neighbours of 16, 24 and 32, with the empty key and a far too long one.
  for (std::size_t n : {0, 1, 15, 17, 23, 25, 31, 33, 64}) {
    const AesEncrypt aes{Bytes(n, 'k')};
    const auto got = aes.Encrypt("example.com");
    ASSERT_FALSE(got) << "key size " << n;
    EXPECT_NE(got.error().text.find(std::to_string(n)), std::string::npos) << got.error().text;
  }
}

// ---- VpnUrl, host in clear --------------------------------------------------------------------

struct ClearCase {
  // Becomes part of the googletest name, so it must be unique in its suite and hold only letters
  // and digits.
  const char* name;
  const char* server;
  // May carry its own port, which then stays in the result.
  const char* gateway;
  // True for a gateway reached over TLS. It decides between ws and wss, or http and https, in the
  // result, whatever the server's own scheme is.
  bool ssl;
  const char* want;
};

class ClearRewrite : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearRewrite, ProducesGatewayUrl) {
  const ClearCase& c = GetParam();
  boost::urls::url u(c.server);
  const Outcome<void> err = VpnUrl(false, c.gateway, c.ssl, u);
  ASSERT_TRUE(err) << err.error().text;
  EXPECT_EQ(std::string(u.buffer()), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClearRewrite,
    ::testing::Values(
        // The worked examples.
        ClearCase{"WssPathAndQuery", "wss://h.example/tun?a=1", "gw.example", true,
                  "wss://gw.example/wss/h.example/tun/?a=1"},
        ClearCase{"WssOtherPortEmptyPath", "wss://h.example:8443", "gw.example", true,
                  "wss://gw.example/wss-8443/h.example/"},
        ClearCase{"WsOtherPortRootPath", "ws://h.example:1088/", "gw.example", true,
                  "wss://gw.example/ws-1088/h.example/"},
        ClearCase{"WsDefaultPortPlainGateway", "ws://h.example:80/x", "gw.example", false,
                  "ws://gw.example/ws/h.example/x/"},
        // Default ports: a scheme's own is dropped, the other family's is written.
        ClearCase{"Wss443", "wss://h:443/", "g", true, "wss://g/wss/h/"},
        ClearCase{"Https443", "https://h:443/", "g", true, "https://g/https/h/"},
        ClearCase{"Ws443", "ws://h:443/", "g", true, "wss://g/ws-443/h/"},
        ClearCase{"Wss80", "wss://h:80/", "g", true, "wss://g/wss-80/h/"},
        ClearCase{"Http80", "http://h:80/", "g", false, "http://g/http/h/"},
        ClearCase{"Http8080", "http://h:8080/", "g", false, "http://g/http-8080/h/"},
        ClearCase{"EmptyPort", "ws://h:/p", "g", false, "ws://g/ws/h/p/"},
        ClearCase{"OtherSchemeDropsPort", "ftp://h:2121/f", "g", false, "http://g/ftp/h/f/"},
        ClearCase{"OtherSchemeHttpsGateway", "tcp://h:9/", "g", true, "https://g/tcp/h/"},
        ClearCase{"UpperCaseScheme", "WSS://h:443/a", "g", true, "wss://g/wss/h/a/"},
        // Outer scheme follows the gateway.
        ClearCase{"WssOverPlainGateway", "wss://h/", "g", false, "ws://g/wss/h/"},
        ClearCase{"WsOverHttpsGateway", "ws://h/", "g", true, "wss://g/ws/h/"},
        ClearCase{"HttpOverHttpsGateway", "http://h/", "g", true, "https://g/http/h/"},
        ClearCase{"HttpsOverPlainGateway", "https://h/", "g", false, "http://g/https/h/"},
        // Hosts.
        ClearCase{"BracketedIpv6WithPort", "ws://[::1]:8080", "g", false, "ws://g/ws-8080/::1/"},
        ClearCase{"BracketedIpv6EmptyPort", "wss://[fe80::2]:/t", "g", true,
                  "wss://g/wss/fe80::2/t/"},
        ClearCase{"Ipv4WithPort", "ws://127.0.0.1:9000/", "g", false, "ws://g/ws-9000/127.0.0.1/"},
        ClearCase{"EscapedNameIsDecodedOnce", "ws://caf%C3%A9/", "g", false,
                  "ws://g/ws/caf%C3%A9/"},
        ClearCase{"GatewayKeepsItsPort", "wss://h:8443/tun", "gw.example:4443", true,
                  "wss://gw.example:4443/wss-8443/h/tun/"},
        ClearCase{"Ipv6Gateway", "wss://h/", "[2001:db8::1]:443", true,
                  "wss://[2001:db8::1]:443/wss/h/"},
        // Trailing slash and the parts that survive.
        ClearCase{"PathWithSlashGetsNoSecond", "ws://h/a/b/", "g", false, "ws://g/ws/h/a/b/"},
        ClearCase{"PathWithoutSlashGetsOne", "ws://h/a/b", "g", false, "ws://g/ws/h/a/b/"},
        ClearCase{"UserInfoQueryFragmentKept", "wss://u:p%40ss@h:8443/tun?x=1&y=%20#frag",
                  "gw:9443", true, "wss://u:p%40ss@gw:9443/wss-8443/h/tun/?x=1&y=%20#frag"},
        ClearCase{"EmptyQueryKept", "ws://h/p?", "g", false, "ws://g/ws/h/p/?"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- VpnUrl, host encrypted -------------------------------------------------------------------

struct SealedCase {
  const char* name;
  const char* server;
  bool ssl;
  std::string_view host;  // the host name that is encrypted
  const char* before;     // the gateway URL up to the host segment
  const char* after;      // path and the rest after the host segment
};

class SealedRewrite : public ::testing::TestWithParam<SealedCase> {
 protected:
  ScopedHostKey env_;  // default key
};

TEST_P(SealedRewrite, WritesIvThenCiphertextInLowerCaseHex) {
  const SealedCase& c = GetParam();
  boost::urls::url u(c.server);
  const Outcome<void> err = VpnUrl(true, "gw.example", c.ssl, u);
  ASSERT_TRUE(err) << err.error().text;

  const std::string sealed = Hex(ReferenceCfb(ToBytes(kDefaultHostEncryptKey), c.host));
  EXPECT_EQ(sealed.size(), 2 * c.host.size());
  EXPECT_EQ(std::string(u.buffer()), c.before + std::string(kDefaultIvHex) + sealed + c.after);
}

// Scheme, port, path and user info follow the same rules as with the host in clear; only the host
// segment differs. An IPv6 address is encrypted without its brackets, so "[::1]" contributes the 3
// bytes "::1". The names of 1, 16 and 17 bytes cover a partial block, a full one and the step into
// a second.
INSTANTIATE_TEST_SUITE_P(
    Cases, SealedRewrite,
    ::testing::Values(SealedCase{"WssPathAndQuery", "wss://h.example/tun?a=1", true, "h.example",
                                 "wss://gw.example/wss/", "/tun/?a=1"},
                      SealedCase{"WssOtherPortEmptyPath", "wss://h.example:8443", true, "h.example",
                                 "wss://gw.example/wss-8443/", "/"},
                      SealedCase{"WsOtherPortRootPath", "ws://h.example:1088/", true, "h.example",
                                 "wss://gw.example/ws-1088/", "/"},
                      SealedCase{"WsDefaultPortPlainGateway", "ws://h.example:80/x", false,
                                 "h.example", "ws://gw.example/ws/", "/x/"},
                      SealedCase{"OneByteName", "ws://a/", false, "a", "ws://gw.example/ws/", "/"},
                      SealedCase{"ExactlySixteen", "ws://sixteen.bytes.io/", false,
                                 "sixteen.bytes.io", "ws://gw.example/ws/", "/"},
                      SealedCase{"Seventeen", "ws://seventeen.byte.io/", false, "seventeen.byte.io",
                                 "ws://gw.example/ws/", "/"},
                      SealedCase{"Ipv6NameWithoutBrackets", "ws://[::1]:8080", false, "::1",
                                 "ws://gw.example/ws-8080/", "/"},
                      SealedCase{"UserInfoKept", "https://u:p@h:8443/a?q=1", true, "h",
                                 "https://u:p@gw.example/https-8443/", "/a/?q=1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SealedRewriteLengths, SegmentIs32PlusTwiceNameLengthLowerHexDigits) {
  const ScopedHostKey env;  // default key
  for (std::string_view name : {"a", "sixteen.bytes.io", "seventeen.byte.io"}) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(name.size() == 1 || name.size() == 16 || name.size() == 17);
    boost::urls::url u("ws://" + std::string(name) + "/");
    ASSERT_TRUE(VpnUrl(true, "g", false, u));
    const std::string path(u.encoded_path());
    ASSERT_TRUE(path.starts_with("/ws/") && path.ends_with("/")) << path;
    const std::string segment = path.substr(4, path.size() - 5);
    EXPECT_EQ(segment.size(), 32 + 2 * name.size());
    EXPECT_EQ(segment.find_first_not_of("0123456789abcdef"), std::string::npos) << segment;
    EXPECT_EQ(segment.substr(0, 32), kDefaultIvHex);
  }
}

// ---- VpnUrl, refused input --------------------------------------------------------------------

struct RefusedCase {
  const char* name;
  const char* server;
  const char* gateway;
  // Only a part of the error text, so a case can leave out the wording it does not care about.
  const char* error_part;
};

class RefusedRewrite : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRewrite, FailsAndLeavesUrlAlone) {
  const RefusedCase& c = GetParam();
  for (bool encrypt : {false, true}) {
    boost::urls::url u(c.server);
    const std::string before(u.buffer());
    const Outcome<void> err = VpnUrl(encrypt, c.gateway, true, u);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find(c.error_part), std::string::npos) << err.error().text;
    EXPECT_EQ(std::string(u.buffer()), before);
  }
}

// A bracketed address is refused without a port, while "[::1]:8080" and even "[fe80::2]:" with an
// empty port are accepted in the cases further up. The gateway has to be a host with an optional
// port: an empty text, a space, user info or a path is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRewrite,
    ::testing::Values(
        RefusedCase{"BracketedIpv6WithoutPort", "ws://[::1]/tun", "g",
                    "cannot split host and port of \"[::1]\": missing port in address"},
        RefusedCase{"BracketedLiteralWithoutPortAtEnd", "wss://[2001:db8::7]", "g",
                    "cannot split host and port of \"[2001:db8::7]\""},
        RefusedCase{"FutureLiteralWithColon", "ws://[v1.a:b]/", "g",
                    "cannot split host and port of \"[v1.a:b]\""},
        // An address without brackets: the URL parser ends the host at its first colon.
        RefusedCase{"BareIpv6", "ws://2001:db8::1/tun", "g",
                    "cannot split host and port of \"2001:db8::1\": too many colons in address"},
        RefusedCase{"BareIpv6WithoutPath", "ws://::1", "g",
                    "cannot split host and port of \"::1\": too many colons in address"},
        RefusedCase{"BareIpv6AfterUserInfo", "wss://u@fe80::1/", "g",
                    "cannot split host and port of \"fe80::1\": too many colons in address"},
        RefusedCase{"PortWithLetters", "ws://h:12ab/x", "g",
                    "cannot split host and port of \"h:12ab\": invalid port"},
        RefusedCase{"EmptyGateway", "ws://h/", "", "invalid gateway host \"\""},
        RefusedCase{"GatewayWithSpace", "ws://h/", "gw example", "invalid gateway host"},
        RefusedCase{"GatewayWithUserInfo", "ws://h/", "u@gw", "invalid gateway host \"u@gw\""},
        RefusedCase{"GatewayWithPath", "ws://h/", "gw/x", "invalid gateway host"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the key setting --------------------------------------------------------------------------

TEST_F(HostKeyEnv, DefaultKeyIsTheGatewayKey) {
  // Pins the variable's name and the default key as literals, because a change to either would
  // break existing settings or the agreement with the gateway. The second half shows that the
  // variable is read on each call, as the new value counts at once.
  EXPECT_EQ(kHostEncryptKeyEnv, "VANTREL_VPN_HOST_KEY");
  EXPECT_EQ(HostEncryptKey(), "mossgardenkitel!");
  Set("0123456789abcdef");
  EXPECT_EQ(HostEncryptKey(), "0123456789abcdef");
}

TEST_F(HostKeyEnv, ConfiguredKeyIsUsedForIvAndCiphertext) {
  for (const std::string key :
       {"0123456789abcdef", "0123456789abcdefghijklmn", "0123456789abcdefghijklmnopqrstuv"}) {
    SCOPED_TRACE(key);
    Set(key);
    boost::urls::url u("wss://h.example:8443/tun");
    const Outcome<void> err = VpnUrl(true, "g", true, u);
    ASSERT_TRUE(err) << err.error().text;
    const Bytes bytes = ToBytes(key);
    EXPECT_EQ(std::string(u.buffer()), "wss://g/wss-8443/" +
                                           Hex(Bytes(bytes.begin(), bytes.begin() + 16)) +
                                           Hex(ReferenceCfb(bytes, "h.example")) + "/tun/");
  }
}

TEST_F(HostKeyEnv, UnusableKeyFailsTheEncryptedRewriteOnly) {
  for (const std::string key : {"", "short", "0123456789abcde", "0123456789abcdefg"}) {
    SCOPED_TRACE(key);
    Set(key);
    boost::urls::url u("wss://h.example:8443/tun");
    const Outcome<void> err = VpnUrl(true, "g", true, u);
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("VANTREL_VPN_HOST_KEY"), std::string::npos) << err.error().text;
    EXPECT_NE(err.error().text.find(std::to_string(key.size())), std::string::npos);
    EXPECT_EQ(std::string(u.buffer()), "wss://h.example:8443/tun");

    // The key is not needed for a host in clear.
    ASSERT_TRUE(VpnUrl(false, "g", true, u));
    EXPECT_EQ(std::string(u.buffer()), "wss://g/wss-8443/h.example/tun/");
  }
}

TEST_F(HostKeyEnv, UnsetKeyFallsBackToDefault) {
  boost::urls::url u("ws://example.com/");
  ASSERT_TRUE(VpnUrl(true, "g", false, u));
  EXPECT_EQ(std::string(u.buffer()),
            "ws://g/ws/" + std::string(kDefaultIvHex) + "c8b2d11303da1092ca1320/");
}

}  // namespace
}  // namespace vantrel::plugins::vpn
