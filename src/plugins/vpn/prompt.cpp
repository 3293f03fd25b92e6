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

Error SystemError(int code) {
  return Error::FromCode(boost::system::error_code(code, boost::system::system_category()));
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

Result<std::string> PromptLine(std::string_view prompt, int fd) {
  WritePrompt(prompt);
  Result<std::string> out;
  for (;;) {
    char c = 0;
    const int n = ReadByte(fd, c);
    if (n == 0) {
      out.value.clear();
      out.err = Error::New(std::string(kEndOfInput));
      return out;
    }
    if (n < 0) {
      out.value.clear();
      out.err = SystemError(errno);
      return out;
    }
    if (c == '\n') return out;
    out.value.push_back(c);
  }
}

Result<std::string> PromptPassword(std::string_view prompt, int fd) {
  WritePrompt(prompt);
  Result<std::string> out;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    out.err = SystemError(errno);
    return out;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    out.err = SystemError(errno);
    return out;
  }
  EchoOff restore(fd, saved);
  for (;;) {
    char c = 0;
    const int n = ReadByte(fd, c);
    if (n < 0) {
      const int code = errno;
      ClearSecret(out.value);
      out.err = SystemError(code);
      return out;
    }
    if (n == 0) {
      if (out.value.empty()) out.err = Error::New(std::string(kEndOfInput));
      return out;
    }
    switch (c) {
      case '\n': return out;
      case '\r': break;
      case '\b':
        if (!out.value.empty()) {
          out.value.back() = '\0';
          out.value.pop_back();
        }
        break;
      default: AppendSecret(out.value, c);
    }
  }
}

}  // namespace vantrel::plugins::vpn
