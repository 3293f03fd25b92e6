// Terminal queries through isatty and TIOCGWINSZ.
#include "common/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::terminal {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Outcome<int> Height(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Failure(ec, "reading terminal size: " + ec.message());
  }
  return static_cast<int>(size.ws_row);
}

Outcome<int> StdoutHeight() { return Height(STDOUT_FILENO); }

}  // namespace vantrel::terminal
