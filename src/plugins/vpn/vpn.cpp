// The gateway plug-in record: copying, replacing and wiping its settings.
#include "plugins/vpn/vpn.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace vantrel::plugins::vpn {
namespace {

void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

GatewayPlugin::GatewayPlugin(const GatewayPlugin& other)
    : client::OptionPlugin(), client::RequestPlugin() {
  std::lock_guard lock(other.mu_);
  enable = other.enable;
  username = other.username;
  password = other.password;
  target_vpn = other.target_vpn;
  host_encrypt = other.host_encrypt;
  force_logout = other.force_logout;
  prompt_on_terminal = other.prompt_on_terminal;
  conn_options = other.conn_options;
}

GatewayPlugin& GatewayPlugin::operator=(const GatewayPlugin& other) {
  Replace(other);
  return *this;
}

GatewayPlugin::~GatewayPlugin() { Wipe(password); }

void GatewayPlugin::Replace(const GatewayPlugin& other) {
  if (&other == this) return;
  GatewayPlugin copy(other);  // taken under other's lock only, so two records never lock each other
  std::lock_guard lock(mu_);
  Wipe(password);
  enable = copy.enable;
  username = std::move(copy.username);
  password.swap(copy.password);  // the copy's destructor wipes what is left there
  target_vpn = std::move(copy.target_vpn);
  host_encrypt = copy.host_encrypt;
  force_logout = copy.force_logout;
  prompt_on_terminal = copy.prompt_on_terminal;
  conn_options = std::move(copy.conn_options);
}

}  // namespace vantrel::plugins::vpn
