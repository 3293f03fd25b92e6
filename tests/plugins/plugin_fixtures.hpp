// Fixtures shared by the plug-in tests: a captured log, standard input and output redirected
// for the terminal prompts, and a configurable model of the WebVPN gateway's pages.
#pragma once

#include "common/log.hpp"
#include "support/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::testing {

// Collects the log records (key=value format) while it lives.
class LogCapture {
 public:
  LogCapture() : output_(std::make_shared<Output>()) { previous_ = log::SetOutput(output_); }
  ~LogCapture() { log::SetOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Records() const {
    std::lock_guard lock(output_->mu);
    return output_->records;
  }
  std::string Text() const {
    std::string all;
    for (const auto& r : Records()) all += r;
    return all;
  }

 private:
  struct Output final : log::Output {
    void Write(std::string_view record) override {
      std::lock_guard lock(mu);
      records.emplace_back(record);
    }
    bool IsTerminal() const override { return false; }
    mutable std::mutex mu;
    std::vector<std::string> records;
  };
  std::shared_ptr<Output> output_;
  std::shared_ptr<log::Output> previous_;
};

// Puts `fd` (0 or 1) on another descriptor for the life of the object and restores it after.
class FdRedirect {
 public:
  FdRedirect(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) {
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(replacement, fd_), fd_);
  }
  ~FdRedirect() {
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// A pipe whose ends close with the object.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (read_end >= 0) ::close(read_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseWrite() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  void Write(std::string_view text) const {
    EXPECT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What is in the pipe now (the write end must be closed, or the text must be all there is).
  std::string Drain() {
    CloseWrite();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// Standard input that carries `input` and then ends, and standard output into a pipe, for the
// life of the object (or until Output).
class PromptTerminal {
 public:
  explicit PromptTerminal(std::string_view input) {
    in_.Write(input);
    in_.CloseWrite();
    stdin_ = std::make_unique<FdRedirect>(STDIN_FILENO, in_.read_end);
    stdout_ = std::make_unique<FdRedirect>(STDOUT_FILENO, out_.write_end);
  }
  // Everything written to standard output so far; ends the redirection.
  std::string Output() {
    stdout_.reset();
    stdin_.reset();
    return out_.Drain();
  }

 private:
  Pipe in_, out_;
  std::unique_ptr<FdRedirect> stdin_, stdout_;
};

// The gateway's pages. "{host}" in a Location value stands for the request's Host header,
// "{port}" for its port.
struct GatewayModel {
  // GET / without cookies (the HTTPS test) over plain HTTP and over TLS: a 302 to this
  // Location, or 200 when empty.
  std::string plain_root_location;
  std::string tls_root_location;
  // POST /do-login.
  unsigned login_status = 200;
  std::vector<std::pair<std::string, std::string>> login_headers;
  // GET / with cookies.
  std::string start_page = "<html><body>welcome</body></html>\n";
  // The start page breaks off: its Content-Length promises more than start_page, and the
  // connection ends after start_page.
  bool start_page_breaks_off = false;
  // A WebSocket upgrade is accepted when its Cookie header is exactly this, else 403.
  std::string ws_cookie;
  // The exchange that gets no answer at all: "root" (GET / without cookies over plain HTTP),
  // "tls root" (the same over TLS), "login", "start page" or "logout"; "" for none.
  std::string hang;

  GatewayReply Answer(const GatewayRequest& r) const {
    auto expand = [&](std::string text) {
      const std::string host = r.Header("Host");
      if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, host);
      if (auto at = text.find("{port}"); at != std::string::npos) {
        text.replace(at, 6, host.substr(host.rfind(':') + 1));
      }
      return text;
    };
    GatewayReply reply;
    if (!hang.empty() && hang == ExchangeOf(r)) {
      reply.hang = true;
      return reply;
    }
    if (r.IsWebSocketUpgrade()) {
      reply.accept_websocket = r.Header("Cookie") == ws_cookie;
      reply.status = 403;
      return reply;
    }
    if (r.method == "GET" && r.target == "/" && r.Header("Cookie").empty()) {
      const std::string& location = r.tls ? tls_root_location : plain_root_location;
      if (!location.empty()) {
        reply.status = 302;
        reply.headers.emplace_back("Location", expand(location));
      } else {
        reply.body = "gateway root";
      }
      return reply;
    }
    if (r.method == "GET" && r.target == "/") {
      reply.body = start_page;
      if (start_page_breaks_off) {
        reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(start_page.size() + 1000) + "\r\n\r\n" + start_page;
      }
      return reply;
    }
    if (r.method == "POST" && r.target == "/do-login") {
      reply.status = login_status;
      for (const auto& [name, value] : login_headers) {
        reply.headers.emplace_back(name, expand(value));
      }
      return reply;
    }
    if (r.method == "POST" && r.target == "/do-confirm-login") {
      reply.body = "logged out";
      return reply;
    }
    reply.status = 404;
    return reply;
  }

  static std::string ExchangeOf(const GatewayRequest& r) {
    if (r.IsWebSocketUpgrade()) return "websocket";
    if (r.method == "GET" && r.target == "/") {
      if (!r.Header("Cookie").empty()) return "start page";
      return r.tls ? "tls root" : "root";
    }
    if (r.method == "POST" && r.target == "/do-login") return "login";
    if (r.method == "POST" && r.target == "/do-confirm-login") return "logout";
    return "other";
  }

  // A handler that reads the model at request time (so a test may still change it).
  static FakeGateway::Handler HandlerFor(std::shared_ptr<GatewayModel> model) {
    return [model](const GatewayRequest& r) { return model->Answer(r); };
  }
};

// Requests whose method and target are as given.
inline std::vector<GatewayRequest> RequestsTo(const FakeGateway& gw, std::string_view method,
                                              std::string_view target) {
  std::vector<GatewayRequest> out;
  for (auto& r : gw.Requests()) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

}  // namespace vantrel::testing
