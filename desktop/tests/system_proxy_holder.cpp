// Not a test: points the desktop's proxy settings at SOCKS5 address argv[1] (and HTTP address
// argv[2], may be empty), says "in use" on standard output and waits until it is killed (or its
// standard input closes). desktop_system_proxy_test kills it to play a crashed desktop client.
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "system_proxy.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKS5 HTTP\n", argv[0]);
    return 2;
  }
  vantrel::desktop::SystemProxy proxy;
  if (!proxy.Use(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot use the system proxy\n");
    return 1;
  }
  std::printf("in use\n");
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
