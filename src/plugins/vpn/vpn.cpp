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
  Enable = other.Enable;
  Username = other.Username;
  Password = other.Password;
  TargetVpn = other.TargetVpn;
  HostEncrypt = other.HostEncrypt;
  ForceLogout = other.ForceLogout;
  PromptOnTerminal = other.PromptOnTerminal;
  ConnOptions = other.ConnOptions;
}

GatewayPlugin& GatewayPlugin::operator=(const GatewayPlugin& other) {
  Replace(other);
  return *this;
}

GatewayPlugin::~GatewayPlugin() { Wipe(Password); }

void GatewayPlugin::Replace(const GatewayPlugin& other) {
  if (&other == this) return;
  GatewayPlugin copy(other);  // taken under other's lock only, so two records never lock each other
  std::lock_guard lock(mu_);
  Wipe(Password);
  Enable = copy.Enable;
  Username = std::move(copy.Username);
  Password.swap(copy.Password);  // the copy's destructor wipes what is left there
  TargetVpn = std::move(copy.TargetVpn);
  HostEncrypt = copy.HostEncrypt;
  ForceLogout = copy.ForceLogout;
  PromptOnTerminal = copy.PromptOnTerminal;
  ConnOptions = std::move(copy.ConnOptions);
}

}  // namespace vantrel::plugins::vpn
