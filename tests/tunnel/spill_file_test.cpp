// Spill files on a real file system: bytes come back in order, the file has
// no name and is the user's alone, and a failing disk says so.
#include "tunnel/spill_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vantrel::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

template <class T>
T Await(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return std::move(*out);
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class SpillFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "spill-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<SpillFile> Make(const std::string& dir) {
    auto made = Await(SpillFile::Create(dir));
    EXPECT_FALSE(made.ec) << made.ec.message();
    return made.file;
  }

  // The modes of the files this process holds open in `dir` (unnamed ones included).
  std::vector<unsigned> OpenModesIn(const std::string& dir) {
    std::vector<unsigned> modes;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (ec || target.rfind(dir + "/", 0) != 0) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
    }
    return modes;
  }

  std::string dir_;
};

TEST_F(SpillFileTest, BytesComeBackInOrderAcrossAppendsAndReads) {
  auto file = Make(dir_);
  ASSERT_TRUE(file);
  std::vector<std::vector<std::uint8_t>> first{Bytes("abc"), {}, Bytes("defg")};
  EXPECT_FALSE(Await(file->Append(std::move(first))));
  EXPECT_FALSE(Await(file->Append({Bytes("hij")})));
  EXPECT_EQ(Text(Await(file->Read(2)).bytes), "ab");
  EXPECT_EQ(Text(Await(file->Read(6)).bytes), "cdefgh");
  EXPECT_FALSE(Await(file->Append({std::vector<std::uint8_t>(1 << 20, 'x')})));
  EXPECT_EQ(Text(Await(file->Read(3)).bytes), "ijx");
  const auto rest = Await(file->Read((1 << 20) - 1)).bytes;
  EXPECT_EQ(rest, std::vector<std::uint8_t>((1 << 20) - 1, 'x'));
  // Asking for more than was written is a failure, not made-up bytes.
  EXPECT_TRUE(Await(file->Read(1)).ec);
}

TEST_F(SpillFileTest, TheFileHasNoNameAndOnlyItsUserMayReadIt) {
  const std::string missing = dir_ + "/made-on-first-use";
  auto file = Make(missing);
  ASSERT_TRUE(file);
  EXPECT_FALSE(Await(file->Append({Bytes("secret")})));
  EXPECT_TRUE(fs::is_empty(missing)) << "nothing to leave behind however the process ends";
  EXPECT_EQ(fs::status(missing).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(OpenModesIn(missing), std::vector<unsigned>{0600});
  file.reset();
  EXPECT_TRUE(OpenModesIn(missing).empty());
}

TEST_F(SpillFileTest, AFolderThatCannotHoldFilesAndAFullDiskAreErrors) {
  const std::string blocker = dir_ + "/a-file";
  { std::ofstream(blocker) << "x"; }
  EXPECT_TRUE(Await(SpillFile::Create(blocker + "/below")).ec);

  // A file size limit stands in for a full disk: the write fails, the process lives.
  auto file = Make(dir_);
  ASSERT_TRUE(file);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto ec = Await(file->Append({std::vector<std::uint8_t>(8192, 'x')}));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace vantrel::tunnel
