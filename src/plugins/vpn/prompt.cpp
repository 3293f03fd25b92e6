// Terminal prompts: a line reader and an echo-off password reader.
//
// Input is read one byte at a time straight from the descriptor, so nothing typed after the
// answer's line end is taken away from whoever reads the descriptor next.
#include "plugins/vpn/prompt.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>

#include <termios.h>

namespace vantrel::plugins::vpn {
namespace {

void WritePrompt(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
}

Failure SystemError(int code) {
  return Failure(boost::system::error_code(code, boost::system::system_category()));
}

// Reads one byte: 1 for a byte, 0 at the end of input, -1 with errno set on failure.
int ReadByte(int fd, char& c) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

// Appends to a secret without leaving copies behind in freed memory when it grows.
void AppendSecret(std::string& secret, char c) {
  if (secret.size() == secret.capacity()) {
    std::string bigger;
    bigger.reserve(secret.capacity() * 2 + 32);
    bigger.assign(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.swap(bigger);
  }
  secret.push_back(c);
}

void ClearSecret(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Restores the terminal settings it saved when it goes out of scope.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { ::tcsetattr(fd_, TCSANOW, &saved_); }

 private:
  int fd_;
  termios saved_;
};

}  // namespace

Outcome<std::string> PromptLine(std::string_view prompt, int fd) {
  WritePrompt(prompt);
  std::string line;
  for (;;) {
    char c = 0;
    const int n = ReadByte(fd, c);
    if (n == 0) return Failure::Text(std::string(kEndOfInput));
    if (n < 0) return SystemError(errno);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

Outcome<std::string> PromptPassword(std::string_view prompt, int fd) {
  WritePrompt(prompt);
  // The secret is read into the result itself, so no copy of it is left behind on return.
  Outcome<std::string> out = std::string();
  std::string& secret = *out;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return SystemError(errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return SystemError(errno);
  EchoOff restore(fd, saved);
  for (;;) {
    char c = 0;
    const int n = ReadByte(fd, c);
    if (n < 0) {
      const int code = errno;
      ClearSecret(secret);
      return SystemError(code);
    }
    if (n == 0) {
      if (secret.empty()) return Failure::Text(std::string(kEndOfInput));
      return out;
    }
    switch (c) {
      case '\n': return out;
      case '\r': break;
      case '\b':
        if (!secret.empty()) {
          secret.back() = '\0';
          secret.pop_back();
        }
        break;
      default: AppendSecret(secret, c);
    }
  }
}

}  // namespace vantrel::plugins::vpn
