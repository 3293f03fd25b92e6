// The gateway password in the plug-in record: replacing the settings or dropping a record
// leaves no copy of the old password behind, neither in the record's buffer nor in memory it
// hands back to the allocator.
//
// This program replaces the global allocation functions, so that every block freed while a
// check runs can be searched for the password before it goes back to the allocator; it must be
// a program of its own.
#include "plugins/vpn/vpn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <malloc.h>

namespace {

// Long enough to live outside the string object, in a block of its own.
constexpr std::string_view kOldPassword = "old-password-4c2f9e17-of-the-first-start";
constexpr std::string_view kNewPassword = "new-password-b81d05aa-of-the-second-start";

std::atomic<bool> g_watching{false};
std::atomic<int> g_leaked_blocks{0};

bool Contains(const void* block, std::size_t size, std::string_view secret) {
  return ::memmem(block, size, secret.data(), secret.size()) != nullptr;
}

void Release(void* block) noexcept {
  if (block != nullptr && g_watching.load()) {
    if (Contains(block, ::malloc_usable_size(block), kOldPassword)) ++g_leaked_blocks;
  }
  std::free(block);
}

void* Allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace vantrel::plugins::vpn {
namespace {

// Counts the freed blocks that still held the old password while it lives.
class FreedBlockWatch {
 public:
  FreedBlockWatch() {
    g_leaked_blocks = 0;
    g_watching = true;
  }
  ~FreedBlockWatch() { g_watching = false; }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
  int Leaked() const { return g_leaked_blocks.load(); }
};

std::unique_ptr<GatewayPlugin> RecordWith(std::string_view password) {
  auto vpn = std::make_unique<GatewayPlugin>();
  vpn->enable = true;
  vpn->username = "alice";
  vpn->password = std::string(password);
  vpn->target_vpn = "gateway.example";
  return vpn;
}

bool BufferHolds(const std::string& text, std::string_view secret) {
  return Contains(text.data(), text.capacity(), secret);
}

TEST(GatewayPluginPassword, ReplacingTheSettingsWipesTheOldPassword) {
  struct Case {
    const char* name;
    std::string_view next_password;
  };
  const Case cases[] = {
      {"the next start has no password", ""},
      {"the next start has another password", kNewPassword},
      {"the next start has a short password", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registered = RecordWith(kOldPassword);
    auto next = RecordWith(c.next_password);
    {
      FreedBlockWatch watch;
      registered->Replace(*next);
      next.reset();
      EXPECT_EQ(watch.Leaked(), 0);
    }
    const GatewayPlugin now(*registered);
    EXPECT_EQ(now.password, c.next_password);
    EXPECT_FALSE(BufferHolds(registered->password, kOldPassword));
  }
}

TEST(GatewayPluginPassword, CopiesAndRecordsWipeThePasswordWhenTheyGo) {
  auto record = RecordWith(kOldPassword);
  FreedBlockWatch watch;
  {
    const GatewayPlugin copy(*record);
    EXPECT_EQ(copy.password, kOldPassword);
  }
  auto assigned = RecordWith("");
  *assigned = *record;
  assigned.reset();
  record.reset();
  EXPECT_EQ(watch.Leaked(), 0);
}

TEST(GatewayPluginPassword, TheWatchSeesAnUnwipedPassword) {
  // The check itself: a plain string with the password is caught when it is freed.
  FreedBlockWatch watch;
  {
    const std::string plain(kOldPassword);
    asm volatile("" : : "g"(plain.data()) : "memory");  // keep the allocation
  }
  EXPECT_EQ(watch.Leaked(), 1);
}

}  // namespace
}  // namespace vantrel::plugins::vpn
