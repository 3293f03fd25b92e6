// The version-check plug-in's decision and its log lines.
#include "plugins/ver/version_plugin.hpp"

#include "common/log.hpp"

#include <string>

namespace vantrel::plugins::ver {
namespace {

constexpr std::string_view kServerVersion = "server version";
constexpr std::string_view kClientVersion = "client version";
constexpr std::string_view kDifferentVersions = "different versions of client and server vantrel.";
constexpr std::string_view kFieldCompVersion = "compatible version code";
constexpr std::string_view kFieldVersionCode = "version code";
constexpr std::string_view kFieldVersion = "vantrel version";
constexpr std::string_view kFieldClientVersion = "client vantrel version";
constexpr std::string_view kFieldServerVersion = "server vantrel version";

std::string Key(std::string_view name) { return std::string(name); }

}  // namespace

Outcome<void> VersionCheckPlugin::OnServerVersion(tunnel::VersionRecord server) {
  log::Info(kServerVersion, {log::F(Key(kFieldCompVersion), server.comp_version),
                             log::F(Key(kFieldVersionCode), server.version_code),
                             log::F(Key(kFieldVersion), server.version)});
  const bool compatible =
      server.comp_version <= tunnel::kVersionCode && server.version_code >= tunnel::kVersionCode;
  if (!compatible) {
    log::Info(kClientVersion, {log::F(Key(kFieldVersionCode), tunnel::kVersionCode),
                               log::F(Key(kFieldVersion), tunnel::kVersion)});
    return Failure::Text(std::string(kErrIncompatible));
  }
  if (server.version != tunnel::kVersion) {
    log::Warn(kDifferentVersions, {log::F(Key(kFieldClientVersion), tunnel::kVersion),
                                   log::F(Key(kFieldServerVersion), server.version)});
  }
  return {};
}

}  // namespace vantrel::plugins::ver
