// When a running client gives memory back: the rule stepped by hand through
// the stories of a load, and the allocator really giving back what a load freed.
#include "client/memory_return.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1 << 20;

TEST(MemoryReturn, DueOnlyOnceALoadHasDrainedAndNotTooOften) {
  const MemoryReturn::Clock::time_point t0{};
  struct Step {
    std::chrono::seconds at;
    std::uint64_t queued;
    std::uint64_t resident;
    bool due;
    std::uint64_t after;  // the resident size once given back
    const char* why;
  };
  const Step story[] = {
      {0s, 0, 10 * kMiB, false, 0, "the first sample only takes the size"},
      {1s, 30 * kMiB, 150 * kMiB, false, 0, "a load under way keeps its memory"},
      {2s, 2 * kMiB, 150 * kMiB, false, 0, "queues not yet drained"},
      {3s, kMiB, 150 * kMiB, true, 12 * kMiB, "drained, and grown well past the start"},
      {4s, 0, 140 * kMiB, false, 0, "a second load: given back just now, not again so soon"},
      {8s, 0, 140 * kMiB, true, 12 * kMiB, "the spacing has passed"},
      {20s, 0, 27 * kMiB, false, 0, "grown less than is worth it since"},
      {21s, 0, 29 * kMiB, true, 12 * kMiB, "grown enough"},
  };
  MemoryReturn rule;
  for (const Step& s : story) {
    SCOPED_TRACE(s.why);
    const auto now = t0 + s.at;
    EXPECT_EQ(rule.Due(s.queued, s.resident, now), s.due);
    if (s.due) rule.Returned(s.after, now);
  }
}

TEST(MemoryReturn, SmallerThanAtTheLastReturnLowersTheMark) {
  const MemoryReturn::Clock::time_point t0{};
  MemoryReturn rule;
  EXPECT_FALSE(rule.Due(0, 100 * kMiB, t0));
  EXPECT_FALSE(rule.Due(0, 20 * kMiB, t0 + 1s));  // it shrank by itself
  EXPECT_TRUE(rule.Due(0, 37 * kMiB, t0 + 2s)) << "measured from the smaller size";
}

// What a tunnel thread allocated and freed stays with the process until it is
// given back: pieces of a message's size, as a queue holds them, freed all but
// the last, which keeps the allocator from shrinking its heap by itself.
TEST(MemoryReturn, GivingBackShrinksTheProcessAfterAThreadFreedALoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#endif
  constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> last;
  std::thread([&last] {
    // Freeing one large block makes the allocator take the next ones from its heap.
    std::make_unique<char[]>(4 * kMiB).reset();
    std::vector<std::unique_ptr<char[]>> pieces;
    for (int i = 0; i < 512; ++i) {
      pieces.push_back(std::make_unique<char[]>(kPiece));
      for (std::size_t b = 0; b < kPiece; b += 4096) pieces.back()[b] = 1;
    }
    last = std::move(pieces.back());
  }).join();
  const std::uint64_t left = ResidentBytes();
  const std::uint64_t after = GiveMemoryBack();
  EXPECT_LT(after + 64 * kMiB, left) << "from " << left / kMiB << " MiB to " << after / kMiB;
}

}  // namespace
}  // namespace vantrel::client
