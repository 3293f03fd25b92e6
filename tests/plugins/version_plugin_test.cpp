// Tests of the version-check plug-in's decision table and its log lines.
#include "plugins/ver/version_plugin.hpp"

#include "plugin_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::plugins::ver {
namespace {

TEST(VersionCheckPlugin, DecisionTable) {
  const std::string kRefused = "incompatible protocol version of client and server";
  const std::string kClientRecord =
      R"(level=info msg="client version" vantrel version=0.5.0-rc.3 version code=4)";
  const std::string kWarning =
      R"(level=warning msg="different versions of client and server vantrel." )"
      R"(client vantrel version=0.5.0-rc.3 server vantrel version=)";
  struct Case {
    const char* name;
    tunnel::VersionRecord server;
    std::string want_error;
    std::string want_second;  // the record after "server version"; "" for none
  };
  const Case cases[] = {
      {"same version", {"0.5.0-rc.3", 4, 4, false}, "", ""},
      {"lowest compatible codes", {"0.5.0-rc.3", 0, 4, true}, "", ""},
      {"higher version code", {"0.5.0-rc.3", 2, 9, false}, "", ""},
      {"other version text", {"0.5.0", 4, 4, false}, "", kWarning + "0.5.0"},
      {"longer version text", {"0.5.0-rc.3.1", 0, 4, false}, "", kWarning + "0.5.0-rc.3.1"},
      {"compatible version code too high", {"0.5.0-rc.3", 5, 100, false}, kRefused, kClientRecord},
      {"version code too low", {"0.5.0-rc.3", 0, 3, false}, kRefused, kClientRecord},
      {"empty answer", {"", 0, 0, false}, kRefused, kClientRecord},
      // Unsigned comparisons: the largest codes are neither wrapped nor truncated.
      {"largest version code", {"0.5.0-rc.3", 4, UINT64_MAX, false}, "", ""},
      {"largest compatible version code", {"0.5.0-rc.3", UINT64_MAX, UINT64_MAX, false}, kRefused,
       kClientRecord},
  };
  VersionCheckPlugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const Outcome<void> err = plugin.OnServerVersion(c.server);
    EXPECT_EQ(err.error().text, c.want_error);

    const auto records = logs.Records();
    ASSERT_EQ(records.size(), c.want_second.empty() ? 1u : 2u);
    const std::string want_first = "level=info msg=\"server version\" compatible version code=" +
                                   std::to_string(c.server.comp_version) + " vantrel version=" +
                                   (c.server.version.empty() ? "\"\"" : c.server.version) +
                                   " version code=" + std::to_string(c.server.version_code) + "\n";
    EXPECT_NE(records[0].find(want_first), std::string::npos) << records[0];
    if (!c.want_second.empty()) {
      EXPECT_NE(records[1].find(c.want_second), std::string::npos) << records[1];
    }
  }
}

}  // namespace
}  // namespace vantrel::plugins::ver
