// Tests of the terminal prompts: the line reader on a pipe and the password reader on a pipe
// and on a pseudo-terminal.
#include "plugins/vpn/prompt.hpp"

#include "plugin_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace vantrel::plugins::vpn {
namespace {

// Each case loads a pipe and closes its write end before PromptLine runs, so reading past the text
// meets end of input instead of blocking.
TEST(PromptLine, ReadsOneLineAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;        // the answer
    std::string want_error;  // "" for success
    std::string left;        // what the next reader of the input still gets
  };
  const Case cases[] = {
      {"line", "bob\n", "bob", "", ""},
      {"carriage return stays", "bob\r\n", "bob\r", "", ""},
      {"following lines are left unread", "a b\nsecond\n", "a b", "", "second\n"},
      {"empty line", "\n", "", "", ""},
      {"end of input before the line end", "bob", "", "EOF", ""},
      {"no input", "", "", "EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pipe in, out;
    in.Write(c.input);
    in.CloseWrite();
    Outcome<std::string> r;
    {
      // The redirection must end before out is drained: while descriptor 1 still duplicates the
      // write end, Drain would never see end of input and would hang.
      testing::FdRedirect to_pipe(STDOUT_FILENO, out.write_end);
      r = PromptLine("Name? ", in.read_end);
    }
    EXPECT_EQ(out.Drain(), "Name? ");
    EXPECT_EQ(r.error().text, c.want_error);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
    // For "a b\nsecond\n" this must still find "second\n", so PromptLine may not read ahead beyond
    // the first line end.
    EXPECT_EQ(in.Drain(), c.left);
  }
}

TEST(PromptPassword, FailsWhenTheInputIsNoTerminal) {
  testing::Pipe in, out;
  in.Write("secret\n");
  Outcome<std::string> r;
  {
    testing::FdRedirect to_pipe(STDOUT_FILENO, out.write_end);
    r = PromptPassword("Password? ", in.read_end);
  }
  EXPECT_EQ(out.Drain(), "Password? ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code.value(), ENOTTY);
  EXPECT_EQ(in.Drain(), "secret\n");  // nothing was read
}

TEST(PromptPassword, ReadsTheLineOfATerminalWithEchoOffAndRestoresIt) {
  // The master side plays the keyboard and the slave side is the terminal handed to
  // PromptPassword. grantpt and unlockpt have to come before the slave is opened, and O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  // The backspace removes the "x", so "s3cx" plus "ret" gives "s3cret". The bytes are queued
  // before the call because one thread plays both sides; a reader that discarded pending input
  // would then wait forever.
  const std::string typed = "s3cx\bret\r";  // a backspace, and Enter sends "\r"
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  testing::Pipe out;
  Outcome<std::string> r;
  {
    testing::FdRedirect to_pipe(STDOUT_FILENO, out.write_end);
    r = PromptPassword("Password? ", slave);
  }
  EXPECT_EQ(out.Drain(), "Password? ");  // nothing after the answer
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "s3cret");

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace vantrel::plugins::vpn
