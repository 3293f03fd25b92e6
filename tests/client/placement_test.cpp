// The placement rule as a table.
#include "client/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::client {
namespace {

// One row of the table: the loads by tunnel index, and the index PlaceConnection must return, with
// nullopt when no tunnel is live.
struct PlaceCase {
  std::string name;
  std::vector<TunnelLoad> loads;
  std::optional<std::size_t> want;
};

// Rows for a later key hold the earlier keys equal, and rows for an earlier key let the later ones
// argue against it. With 2 streams, tunnel 1 wins over 3 and 4 although it alone has 1 MiB
// buffered and 50 sent.
TEST(Placement, AvoidsWaitingReadersThenFollowsStreamsThenBufferedThenRecentThenIndex) {
  // {live, waiting, streams, buffered, recent_sent}
  const std::vector<PlaceCase> cases = {
      {"no tunnels", {}, std::nullopt},
      {"one live", {{true, false, 7, 100, 9}}, 0},
      {"none live", {{false, false, 0, 0, 0}, {false, false, 0, 0, 0}}, std::nullopt},
      {"fewest streams wins over less buffered",
       {{true, false, 3, 0, 0}, {true, false, 2, 1 << 20, 50}, {true, false, 4, 0, 0}}, 1},
      {"streams tie: fewest buffered", {{true, false, 2, 500, 0}, {true, false, 2, 100, 0}}, 1},
      {"streams and buffered tie: least sent lately",
       {{true, false, 1, 0, 40}, {true, false, 1, 0, 3}, {true, false, 1, 0, 10}}, 1},
      {"full tie: lowest index", {{true, false, 1, 5, 5}, {true, false, 1, 5, 5}, {true, false, 1, 5, 5}}, 0},
      {"dead tunnel skipped though idle", {{false, false, 0, 0, 0}, {true, false, 9, 9, 9}}, 1},
      {"dead tunnels between live ones",
       {{true, false, 5, 0, 0}, {false, false, 0, 0, 0}, {true, false, 5, 0, 0}, {false, false, 0, 0, 0}}, 0},
      {"a waiting reader is passed over though it carries less",
       {{true, true, 0, 0, 0}, {true, false, 9, 1 << 20, 99}}, 1},
      {"every reader waits: the usual order",
       {{true, true, 3, 0, 0}, {true, true, 1, 0, 0}}, 1},
      {"a dead tunnel is never chosen over a waiting one",
       {{false, false, 0, 0, 0}, {true, true, 5, 0, 0}}, 1},
      {"last of sixteen", std::vector<TunnelLoad>(15, {true, false, 1, 0, 0}), 0},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(PlaceConnection(c.loads), c.want) << c.name;
  }
  // Fifteen tunnels carry 2 streams and the last carries 1, so a scan that stopped early would
  // answer 0, not 15.
  std::vector<TunnelLoad> sixteen(16, TunnelLoad{true, false, 2, 0, 0});
  sixteen[15].streams = 1;
  EXPECT_EQ(PlaceConnection(sixteen), 15u);
}

}  // namespace
}  // namespace vantrel::client
