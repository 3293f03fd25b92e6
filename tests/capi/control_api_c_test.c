/* The C control API driven from plain C11, linked against libvantrel.so alone: the proof
 * that the public header is usable from C, and an end-to-end run of the three functions
 * against real loopback tunnel server processes, with curl as the SOCKS5 client.
 *
 * Every result text is released with free(); under the sanitizer build a missing or a
 * wrong release shows up. The program prints "N passed, N failed" last and exits non-zero
 * on any failure.
 */
#define _GNU_SOURCE /* pidfd_open, pipe2 */

#include <vantrel/control_api.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef VANTREL_LOOPBACK_SERVER
#error "VANTREL_LOOPBACK_SERVER must name the loopback tunnel server program"
#endif

enum {
  kServerReadyLimitMs = 10000, /* the server prints its port */
  kExitLimitMs = 10000,        /* a process ends after SIGTERM */
  kCurlLimitMs = 20000,        /* curl's own --max-time is 10 s */
  kShutdownLimitMs = 10000,    /* a client ends or a close frame arrives */
};

static const char kEstablishing[] = "establishing connection error: ";
static const char kEmptyRemote[] = "empty remote address";
static const char kIncompatible[] = "incompatible protocol version of client and server";
static const char kIncompatibleAnswer[] =
    "{\"version\":\"9.0.0\",\"comp_version\":5,\"version_code\":9,\"status_page\":false}";
/* Compatible, another version text, and a status page the built-in check would announce. */
static const char kOtherVersionAnswer[] =
    "{\"version\":\"0.5.0\",\"comp_version\":4,\"version_code\":4,\"status_page\":true}";

/* ---- checks ---------------------------------------------------------------------------- */

static _Atomic int passed; /* bumped by waiter threads too */
static _Atomic int failed;

static void check(bool ok, int line, const char* what, const char* detail) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  fprintf(stderr, "FAIL %s:%d: %s%s%s\n", __FILE__, line, what, detail ? ": " : "",
          detail ? detail : "");
}

#define CHECK(cond, detail) check((cond), __LINE__, #cond, (detail))

static bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Checks that the API gave a text at all, copies it into `out` and frees it. */
static void take_text(char* result, int line, char* out, size_t size) {
  check(result != NULL, line, "result != NULL", "the API returned a null pointer");
  snprintf(out, size, "%s", result ? result : "");
  free(result);
}

#define TAKE(result, buf) take_text((result), __LINE__, (buf), sizeof(buf))

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- processes ------------------------------------------------------------------------- */

/* Waits up to `limit_ms` for `pid` to end; kills it after that. Returns the wait status. */
static int wait_child(pid_t pid, int limit_ms) {
  int status = 0;
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    struct pollfd p = {.fd = pidfd, .events = POLLIN};
    if (poll(&p, 1, limit_ms) == 0) {
      fprintf(stderr, "process %d did not end within %d ms; killing it\n", (int)pid, limit_ms);
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

/* Reads from `fd` into `buf` until `stop` occurs in it, EOF, or `deadline`. */
static size_t read_until(int fd, char* buf, size_t size, const char* stop, long deadline) {
  size_t len = 0;
  buf[0] = '\0';
  while (len + 1 < size && (stop == NULL || strstr(buf, stop) == NULL)) {
    const long left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    const int ready = poll(&p, 1, (int)left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(fd, buf + len, size - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += (size_t)n;
    buf[len] = '\0';
  }
  return len;
}

/* A loopback tunnel server process and the thread that copies its log to our stderr. */
struct server {
  pid_t pid;
  int port;
  const char* message_log; /* NULL unless started with one */
  int log_fd;
  pthread_t drain;
  bool draining;
};

static void* drain_log(void* arg) {
  struct server* s = arg;
  char buf[4096];
  ssize_t n;
  while ((n = read(s->log_fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fwrite(buf, 1, (size_t)n, stderr) != (size_t)n) break;
  }
  return NULL;
}

/* Starts the server on a port of its choosing and reads the port from its first log line.
 * `version_answer` replaces its version record when not NULL; with `message_log` the server
 * appends what it receives (and how each tunnel ended) to that file. */
static bool server_start_keyed(struct server* s, const char* version_answer,
                               const char* message_log, const char* key) {
  memset(s, 0, sizeof *s);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    char* argv[10] = {VANTREL_LOOPBACK_SERVER, "--listen", "127.0.0.1:0"};
    int argc = 3;
    if (version_answer != NULL) {
      argv[argc++] = "--version-answer";
      argv[argc++] = (char*)version_answer;
    }
    if (message_log != NULL) {
      argv[argc++] = "--log-messages";
      argv[argc++] = (char*)message_log;
    }
    if (key != NULL) {
      argv[argc++] = "--key";
      argv[argc++] = (char*)key;
    }
    execv(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  s->pid = pid;
  s->log_fd = fds[0];
  s->message_log = message_log;
  char line[1024];
  read_until(s->log_fd, line, sizeof line, "\n", now_ms() + kServerReadyLimitMs);
  fputs(line, stderr);
  const char* at = strstr(line, " port=");
  if (at != NULL) s->port = atoi(at + strlen(" port="));
  /* The server logs on; keep its pipe drained so it never blocks on a full pipe. */
  s->draining = pthread_create(&s->drain, NULL, drain_log, s) == 0;
  return s->port > 0;
}

static bool server_start(struct server* s, const char* version_answer, const char* message_log) {
  return server_start_keyed(s, version_answer, message_log, NULL);
}

/* Ends the server with SIGTERM (it closes its tunnels with a normal close frame). */
static int server_stop(struct server* s) {
  if (s->pid <= 0) return -1;
  kill(s->pid, SIGTERM);
  const int status = wait_child(s->pid, kExitLimitMs);
  s->pid = 0;
  if (s->draining) pthread_join(s->drain, NULL);
  close(s->log_fd);
  return status;
}

/* How many tunnels the server saw end with a close frame carrying the normal closure code. */
/* How many records of the server's message log hold `needle`; -1 when it cannot be read. */
static int count_records(const struct server* s, const char* needle) {
  FILE* f = fopen(s->message_log, "r");
  if (f == NULL) return -1;
  int count = 0;
  char line[8192];
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, needle) != NULL) ++count;
  }
  fclose(f);
  return count;
}

static int normal_closes(const struct server* s) {
  return count_records(s, "\"event\":\"closed\",\"code\":1000,");
}

static int handshakes(const struct server* s) {
  return count_records(s, "\"event\":\"handshake\"");
}

/* Copies the server's "closed" records to stderr, to show how the tunnels ended. */
static void dump_tunnel_ends(const struct server* s) {
  FILE* f = fopen(s->message_log, "r");
  if (f == NULL) return;
  char line[8192];
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, "\"event\":\"closed\"") != NULL) fprintf(stderr, "server saw: %s", line);
  }
  fclose(f);
}

static void pause_briefly(void) {
  const struct timespec step = {.tv_sec = 0, .tv_nsec = 20 * 1000 * 1000};
  nanosleep(&step, NULL);
}

/* Waits until the server has seen `want` normal closes; the file is written as the server
 * reads each close frame, so this looks again in short steps. */
static bool wait_normal_closes(const struct server* s, int want, int limit_ms) {
  const long deadline = now_ms() + limit_ms;
  while (normal_closes(s) < want) {
    if (now_ms() > deadline) {
      dump_tunnel_ends(s);
      return false;
    }
    pause_briefly();
  }
  return true;
}

static void server_url(const struct server* s, char* out, size_t size) {
  snprintf(out, size, "ws://127.0.0.1:%d/", s->port);
}

/* ---- local sockets --------------------------------------------------------------------- */

static int listen_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

/* A port nobody listens on right now (the client binds it itself). */
static int free_port(void) {
  int port = 0;
  const int fd = listen_loopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

static bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
  close(fd);
  return ok;
}

/* Whether `port` stops accepting within `limit_ms`. The API tells nobody when a client ends
 * by itself, so this looks at the listener, in short steps. */
static bool stops_accepting(int port, int limit_ms) {
  const long deadline = now_ms() + limit_ms;
  while (accepts_connections(port)) {
    if (now_ms() > deadline) return false;
    pause_briefly();
  }
  return true;
}

static void addr_text(int port, char* out, size_t size) {
  snprintf(out, size, "127.0.0.1:%d", port);
}

/* The next connection on a listening socket; -1 once the socket is shut down. */
static int accept_conn(int fd) {
  for (;;) {
    const int conn = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (conn >= 0 || (errno != EINTR && errno != ECONNABORTED)) return conn;
  }
}

/* A tiny HTTP origin: every request gets one fixed answer, then the connection is closed. */
struct origin {
  int fd;
  int port;
  pthread_t thread;
  char body[64];
};

static void* origin_serve(void* arg) {
  struct origin* o = arg;
  for (;;) {
    const int conn = accept_conn(o->fd);
    if (conn < 0) break; /* shut down */
    char request[4096];
    read_until(conn, request, sizeof request, "\r\n\r\n", now_ms() + 5000);
    char answer[256];
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                           "Connection: close\r\n\r\n%s",
                           strlen(o->body), o->body);
    if (write(conn, answer, (size_t)n) != n) fprintf(stderr, "origin: short write\n");
    close(conn);
  }
  return NULL;
}

static bool origin_start(struct origin* o) {
  snprintf(o->body, sizeof o->body, "hello from origin %d", (int)getpid());
  o->fd = listen_loopback(&o->port);
  return o->fd >= 0 && pthread_create(&o->thread, NULL, origin_serve, o) == 0;
}

static void origin_stop(struct origin* o) {
  shutdown(o->fd, SHUT_RDWR); /* wakes the blocked accept */
  pthread_join(o->thread, NULL);
  close(o->fd);
}

/* Fetches the origin's page through the SOCKS5 listener on `socks_port` with curl; true
 * when curl succeeded and printed exactly the origin's body. */
static bool fetch_through(int socks_port, const struct origin* o) {
  char proxy[64];
  char url[64];
  addr_text(socks_port, proxy, sizeof proxy);
  snprintf(url, sizeof url, "http://localhost:%d/", o->port);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    char* argv[] = {"curl", "--silent", "--show-error", "--max-time", "10", "--socks5-hostname",
                    proxy,  url,        NULL};
    execvp(argv[0], argv);
    _exit(127);
  }
  close(fds[1]);
  char out[256];
  read_until(fds[0], out, sizeof out, NULL, now_ms() + kCurlLimitMs);
  close(fds[0]);
  const int status = wait_child(pid, kExitLimitMs);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && strcmp(out, o->body) == 0;
  if (!ok) {
    fprintf(stderr, "curl through %s: status %d, output \"%s\"\n", proxy, status, out);
  }
  return ok;
}

/* ---- an origin whose answer never ends -------------------------------------------------- */

/* Answers its one connection with a response head and then body bytes for as long as the
 * connection lasts (no length, no chunks: the body ends only with the connection). */
struct endless_origin {
  int fd;
  int port;
  int conn;
  pthread_t thread;
};

static void* endless_serve(void* arg) {
  struct endless_origin* o = arg;
  o->conn = accept_conn(o->fd);
  if (o->conn < 0) return NULL;
  char request[4096];
  read_until(o->conn, request, sizeof request, "\r\n\r\n", now_ms() + 5000);
  static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  if (send(o->conn, head, strlen(head), MSG_NOSIGNAL) < 0) return NULL;
  char piece[16384];
  memset(piece, 'x', sizeof piece);
  while (send(o->conn, piece, sizeof piece, MSG_NOSIGNAL) > 0) {
  }
  return NULL;
}

static bool endless_start(struct endless_origin* o) {
  o->conn = -1;
  o->fd = listen_loopback(&o->port);
  return o->fd >= 0 && pthread_create(&o->thread, NULL, endless_serve, o) == 0;
}

static void endless_stop(struct endless_origin* o) {
  shutdown(o->fd, SHUT_RDWR);
  if (o->conn >= 0) shutdown(o->conn, SHUT_RDWR); /* ends a send that waits for room */
  pthread_join(o->thread, NULL);
  if (o->conn >= 0) close(o->conn);
  close(o->fd);
}

/* A stop on its own thread, so that a stop that never returns fails the check instead of
 * hanging the program. */
struct stop_call {
  uintptr_t handle;
  int done[2]; /* the thread writes one byte when the stop returned */
  bool answered; /* the stop returned a text (checked on the main thread, after the join) */
  char text[512];
};

static void* stop_on_thread(void* arg) {
  struct stop_call* c = arg;
  char* result = StopClientWrapper(c->handle);
  c->answered = result != NULL;
  snprintf(c->text, sizeof c->text, "%s", result ? result : "");
  free(result);
  if (write(c->done[1], "x", 1) != 1) fprintf(stderr, "stop thread: cannot signal\n");
  return NULL;
}

/* ---- a gateway that records what it is sent ------------------------------------------- */

/* Answers every request with an empty 200 and no cookie, so a gateway login ends at its
 * credential post with "no cookie ..."; keeps each request line and body. */
struct gateway {
  int fd;
  int port;
  pthread_t thread;
  pthread_mutex_t mu;
  char seen[16384]; /* one "request-line body\n" per request */
  int requests;
};

/* Reads a request's head and its Content-Length body into `buf`; false when it breaks off. */
static bool read_request(int fd, char* buf, size_t size) {
  const long deadline = now_ms() + 5000;
  size_t len = read_until(fd, buf, size, "\r\n\r\n", deadline);
  const char* head_end = strstr(buf, "\r\n\r\n");
  if (head_end == NULL) return false;
  const char* length = strcasestr(buf, "\r\nContent-Length:");
  const size_t body = length != NULL && length < head_end
                          ? strtoul(length + strlen("\r\nContent-Length:"), NULL, 10)
                          : 0;
  const size_t want = (size_t)(head_end + 4 - buf) + body;
  while (len < want && len + 1 < size) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    const long left = deadline - now_ms();
    if (left <= 0 || poll(&p, 1, (int)left) <= 0) return false;
    const ssize_t n = read(fd, buf + len, size - 1 - len);
    if (n <= 0) return false;
    len += (size_t)n;
    buf[len] = '\0';
  }
  return len >= want;
}

static void* gateway_serve(void* arg) {
  static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct gateway* g = arg;
  for (;;) {
    const int conn = accept_conn(g->fd);
    if (conn < 0) break; /* shut down */
    char request[8192];
    if (read_request(conn, request, sizeof request)) {
      const char* line_end = strstr(request, "\r\n");
      const char* body = strstr(request, "\r\n\r\n") + 4;
      pthread_mutex_lock(&g->mu);
      const size_t used = strlen(g->seen);
      snprintf(g->seen + used, sizeof g->seen - used, "%.*s %s\n", (int)(line_end - request),
               request, body);
      ++g->requests;
      pthread_mutex_unlock(&g->mu);
      if (write(conn, answer, strlen(answer)) != (ssize_t)strlen(answer)) {
        fprintf(stderr, "gateway: short write\n");
      }
    }
    close(conn);
  }
  return NULL;
}

static bool gateway_start(struct gateway* g) {
  memset(g, 0, sizeof *g);
  pthread_mutex_init(&g->mu, NULL);
  g->fd = listen_loopback(&g->port);
  return g->fd >= 0 && pthread_create(&g->thread, NULL, gateway_serve, g) == 0;
}

static void gateway_stop(struct gateway* g) {
  shutdown(g->fd, SHUT_RDWR);
  pthread_join(g->thread, NULL);
  close(g->fd);
  pthread_mutex_destroy(&g->mu);
}

/* Whether the gateway was sent a request whose line and body read `line_and_body`, and how
 * many requests it had so far. */
static bool gateway_saw(struct gateway* g, const char* line_and_body, int* requests) {
  pthread_mutex_lock(&g->mu);
  const bool saw = line_and_body != NULL && strstr(g->seen, line_and_body) != NULL;
  if (requests != NULL) *requests = g->requests;
  pthread_mutex_unlock(&g->mu);
  return saw;
}

/* ---- the process's standard streams ---------------------------------------------------- */

/* Puts `fd` (1 or 2) on a temporary file, to see what the library writes there. */
struct capture {
  int fd;
  int saved;
  char path[64];
};

static bool capture_begin(struct capture* c, int fd) {
  snprintf(c->path, sizeof c->path, "/tmp/vantrel-capture-XXXXXX");
  const int file = mkstemp(c->path);
  if (file < 0) return false;
  fflush(fd == STDOUT_FILENO ? stdout : stderr);
  c->fd = fd;
  c->saved = dup(fd);
  dup2(file, fd);
  close(file);
  return c->saved >= 0;
}

/* Ends the capture and gives what was written (up to `size` - 1 bytes). */
static void capture_end(struct capture* c, char* out, size_t size) {
  fflush(c->fd == STDOUT_FILENO ? stdout : stderr);
  dup2(c->saved, c->fd);
  close(c->saved);
  size_t n = 0;
  FILE* f = fopen(c->path, "r");
  if (f != NULL) {
    n = fread(out, 1, size - 1, f);
    fclose(f);
  }
  out[n] = '\0';
  unlink(c->path);
}

/* Standard input that carries `text` and then ends; returns the descriptor to restore. */
static int stdin_from(const char* text) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (write(fds[1], text, strlen(text)) != (ssize_t)strlen(text)) fprintf(stderr, "short write\n");
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  return saved;
}

static void stdin_restore(int saved) {
  if (saved < 0) return;
  dup2(saved, STDIN_FILENO);
  close(saved);
}

/* ---- the API with the desktop's usual settings ----------------------------------------- */

/* Starts `handle` with every flag 0 and empty gateway texts. */
static char* start_plain(uintptr_t handle, const char* socks5, const char* remote) {
  char socks5_buf[64];
  char remote_buf[256];
  char http[] = "127.0.0.1:1";
  char empty[] = "";
  snprintf(socks5_buf, sizeof socks5_buf, "%s", socks5);
  snprintf(remote_buf, sizeof remote_buf, "%s", remote);
  return StartClientWrapper(handle, socks5_buf, remote_buf, http, 0, 0, 0, 0, 0, empty, empty,
                            empty);
}

static char* start_on_port(uintptr_t handle, int socks_port, const struct server* s) {
  char socks5[64];
  char remote[64];
  addr_text(socks_port, socks5, sizeof socks5);
  server_url(s, remote, sizeof remote);
  return start_plain(handle, socks5, remote);
}

/* ---- cases ----------------------------------------------------------------------------- */

static void handles_are_distinct_and_not_zero(void) {
  const uintptr_t a = NewClientHandles();
  const uintptr_t b = NewClientHandles();
  CHECK(a != 0, NULL);
  CHECK(b != 0, NULL);
  CHECK(a != b, NULL);
}

/* The first start of the process registers the plug-ins before it looks at the server
 * address, so it fails with "empty remote address" and leaves the slots filled: the next
 * start's server record is judged by the version-check plug-in (its own log lines; no status
 * page announced), not by the built-in check. */
static void first_start_fills_the_plugin_slots(void) {
  char text[512];
  const uintptr_t h = NewClientHandles();
  char socks5[] = "127.0.0.1:1";
  char remote[] = "";
  char http[] = "127.0.0.1:1";
  char target[] = "127.0.0.1:1";
  char user[] = "alice";
  char password[] = "pw-first-Kq3v";
  TAKE(StartClientWrapper(h, socks5, remote, http, 0, 0, 1, 0, 0, target, user, password), text);
  CHECK(strcmp(text, kEmptyRemote) == 0, text);

  struct server other;
  const bool have_other = server_start(&other, kOtherVersionAnswer, NULL);
  CHECK(have_other, "loopback server with another version started");
  if (!have_other) return;
  static char log[65536];
  struct capture err;
  const bool capturing = capture_begin(&err, STDERR_FILENO);
  const int port = free_port();
  char started[512];
  char stopped[512];
  TAKE(start_on_port(h, port, &other), started);
  TAKE(StopClientWrapper(h), stopped);
  if (capturing) capture_end(&err, log, sizeof log);
  fputs(log, stderr);
  server_stop(&other);

  CHECK(strcmp(started, "") == 0, started);
  CHECK(strcmp(stopped, "") == 0, stopped);
  CHECK(capturing, "standard error captured");
  CHECK(strstr(log, "msg=\"server version\" compatible version code=4 vantrel version=0.5.0 "
                    "version code=4") != NULL,
        "the version-check plug-in logs the server's record");
  CHECK(strstr(log, "msg=\"different versions of client and server vantrel.\"") != NULL,
        "the plug-in's warning for another version text");
  CHECK(strstr(log, "version number=") == NULL, "no record of the built-in check");
  CHECK(strstr(log, "server status is available") == NULL, "no status page announced");
  CHECK(strstr(log, password) == NULL, "the gateway password is never logged");
}

/* Each start copies its gateway settings over the registered plug-in: the credential post of
 * each start carries that start's user name and password, the error names that start's
 * gateway, and a start with the gateway off uses none. Neither password is ever logged. */
static void each_start_refreshes_the_gateway_settings(const struct server* s) {
  struct gateway g;
  const bool have_gateway = gateway_start(&g);
  CHECK(have_gateway, "recording gateway started");
  if (!have_gateway) return;
  static const struct {
    const char* user;
    const char* password;
    const char* form; /* the credential post's body */
  } logins[] = {
      {"alice", "pw-alice-7Qz", "auth_type=local&password=pw-alice-7Qz&sms_code=&username=alice"},
      {"bob smith", "pw-bob&8Rx",
       "auth_type=local&password=pw-bob%268Rx&sms_code=&username=bob+smith"},
  };
  char socks5[64];
  char remote[64];
  char http[] = "127.0.0.1:1";
  char target[64];
  addr_text(free_port(), socks5, sizeof socks5);
  server_url(s, remote, sizeof remote);
  addr_text(g.port, target, sizeof target);
  char want[256];
  snprintf(want, sizeof want, "error vpn login: no cookie while auto login to http://%s/do-login ",
           target);

  static char log[65536];
  struct capture err;
  const bool capturing = capture_begin(&err, STDERR_FILENO);
  const uintptr_t h = NewClientHandles();
  char results[2][512];
  for (size_t i = 0; i < 2; ++i) {
    char user[64];
    char password[64];
    snprintf(user, sizeof user, "%s", logins[i].user);
    snprintf(password, sizeof password, "%s", logins[i].password);
    TAKE(StartClientWrapper(h, socks5, remote, http, 0, 0, 1, 0, 0, target, user, password),
         results[i]);
  }
  int before = 0;
  gateway_saw(&g, NULL, &before);
  char empty[] = "";
  char text[512];
  TAKE(StartClientWrapper(h, socks5, remote, http, 0, 0, 0, 0, 0, target, empty, empty), text);
  char stopped[64];
  TAKE(StopClientWrapper(h), stopped);
  if (capturing) capture_end(&err, log, sizeof log);
  fputs(log, stderr);

  CHECK(capturing, "standard error captured");
  CHECK(strcmp(stopped, "") == 0, stopped);
  for (size_t i = 0; i < 2; ++i) {
    CHECK(strcmp(results[i], want) == 0, results[i]);
    char line[256];
    snprintf(line, sizeof line, "POST /do-login HTTP/1.1 %s\n", logins[i].form);
    CHECK(gateway_saw(&g, line, NULL), line);
    CHECK(strstr(log, logins[i].password) == NULL, "the gateway password is never logged");
  }
  CHECK(strcmp(text, "") == 0, text);
  int after = 0;
  gateway_saw(&g, NULL, &after);
  CHECK(after == before, "the start with the gateway off sent the gateway nothing");
  gateway_stop(&g);
}

/* With the gateway on, a server host that has no host:port form is refused before any login
 * (by the plug-in, or already as an address that is no URL), and the process goes on. */
static void unsplittable_server_hosts_are_refused(void) {
  struct gateway g;
  const bool have_gateway = gateway_start(&g);
  CHECK(have_gateway, "recording gateway started");
  if (!have_gateway) return;
  static const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"ws://[::1]/tun", "cannot split host and port of \"[::1]\": missing port in address"},
      {"ws://2001:db8::1/tun",
       "failed to parse url \"ws://2001:db8::1/tun\": invalid port after the host (an IPv6 "
       "address goes in brackets)"},
  };
  char target[64];
  addr_text(g.port, target, sizeof target);
  const uintptr_t h = NewClientHandles();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char socks5[64];
    char remote[64];
    char http[] = "127.0.0.1:1";
    char user[] = "alice";
    char password[] = "pw-Zx81";
    addr_text(free_port(), socks5, sizeof socks5);
    snprintf(remote, sizeof remote, "%s", cases[i].remote);
    char text[512];
    TAKE(StartClientWrapper(h, socks5, remote, http, 0, 0, 1, 0, 0, target, user, password),
         text);
    CHECK(strcmp(text, cases[i].want) == 0, text);
  }
  int requests = -1;
  gateway_saw(&g, NULL, &requests);
  CHECK(requests == 0, "no login for a server address the gateway URL cannot carry");
  gateway_stop(&g);
}

/* The library never reads standard input (it belongs to the host application): a missing user
 * name or password fails the start with a text that says which, nothing is prompted, what
 * standard input holds stays unread, and the gateway is not contacted. */
static void missing_credentials_fail_without_a_prompt(const struct server* s) {
  struct gateway g;
  const bool have_gateway = gateway_start(&g);
  CHECK(have_gateway, "recording gateway started");
  if (!have_gateway) return;
  static const char typed[] = "carol\npw-typed\n";
  const struct {
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"", "pw-Zx81", "VPN is enabled but the user name is empty"},
      {"alice", "", "VPN is enabled but the password is empty"},
      {"", "", "VPN is enabled but the user name is empty"},
  };
  char socks5[64];
  char remote[64];
  char target[64];
  addr_text(free_port(), socks5, sizeof socks5);
  server_url(s, remote, sizeof remote);
  addr_text(g.port, target, sizeof target);
  const uintptr_t h = NewClientHandles();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char prompts[256];
    char text[512];
    struct capture out;
    const int saved_stdin = stdin_from(typed);
    const bool capturing = capture_begin(&out, STDOUT_FILENO);
    TAKE(StartClientWrapper(h, socks5, remote, "127.0.0.1:1", 0, 0, 1, 0, 0, target,
                            cases[i].user, cases[i].password),
         text);
    if (capturing) capture_end(&out, prompts, sizeof prompts);
    char left[64] = "";
    const ssize_t n = read(STDIN_FILENO, left, sizeof left - 1);
    if (n > 0) left[n] = '\0';
    stdin_restore(saved_stdin);
    CHECK(saved_stdin >= 0 && capturing, "standard input and output redirected");
    CHECK(strcmp(text, cases[i].want) == 0, text);
    CHECK(strcmp(prompts, "") == 0, prompts);
    CHECK(strcmp(left, typed) == 0, left);
  }
  int requests = -1;
  gateway_saw(&g, NULL, &requests);
  CHECK(requests == 0, "the gateway is not contacted without credentials");
  gateway_stop(&g);
}

/* A fresh handle stops as a no-op, then runs a client that relays SOCKS5 traffic; two stops
 * after one start, and the handle starts again afterwards. */
static void running_client_relays_and_stops_once(const struct server* s, const struct origin* o) {
  char text[512];
  const uintptr_t h = NewClientHandles();
  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);

  for (int round = 0; round < 2; ++round) {
    const int port = free_port();
    TAKE(start_on_port(h, port, s), text);
    CHECK(strcmp(text, "") == 0, text);
    CHECK(fetch_through(port, o), "SOCKS5 relay through the running client");

    const int closes = normal_closes(s);
    TAKE(StopClientWrapper(h), text);
    CHECK(strcmp(text, "") == 0, text);
    CHECK(!accepts_connections(port), "the stop closes the SOCKS5 listener");
    CHECK(wait_normal_closes(s, closes + 1, kShutdownLimitMs),
          "the stop closes the WebSocket with the normal closure code");
    TAKE(StopClientWrapper(h), text); /* nothing left to stop */
    CHECK(strcmp(text, "") == 0, text);
  }
}

/* A stop returns at once while the plain HTTP proxy relays a response that never ends: the
 * handler's exchange is not waited for, and the local connection is ended by the stop. */
static void stop_returns_while_a_plain_http_response_streams(const struct server* s) {
  struct endless_origin o;
  const bool have_origin = endless_start(&o);
  CHECK(have_origin, "endless origin started");
  if (!have_origin) return;
  char socks5[64];
  char remote[64];
  char http[64];
  const int http_port = free_port();
  addr_text(free_port(), socks5, sizeof socks5);
  server_url(s, remote, sizeof remote);
  addr_text(http_port, http, sizeof http);
  char text[512];
  const uintptr_t h = NewClientHandles();
  TAKE(StartClientWrapper(h, socks5, remote, http, 1, 0, 0, 0, 0, "", "", ""), text);
  CHECK(strcmp(text, "") == 0, text);

  /* A plain proxy request, and a good part of the endless body through it. */
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)http_port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
  CHECK(connected, "connected to the plain HTTP proxy");
  char request[256];
  const int n = snprintf(request, sizeof request,
                         "GET http://127.0.0.1:%d/endless HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                         o.port, o.port);
  CHECK(connected && write(fd, request, (size_t)n) == n, "request sent");
  size_t streamed = 0;
  const long deadline = now_ms() + kShutdownLimitMs;
  char buf[65536];
  while (connected && streamed < 4 * sizeof buf && now_ms() < deadline) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    streamed += (size_t)got;
  }
  CHECK(streamed >= 4 * sizeof buf, "the endless response streams through the proxy");

  struct stop_call call = {.handle = h};
  bool returned = false;
  pthread_t stopper;
  if (pipe2(call.done, O_CLOEXEC) == 0 &&
      pthread_create(&stopper, NULL, stop_on_thread, &call) == 0) {
    /* Keep reading meanwhile, as a browser would: the stream must not hold the stop. */
    const long stop_deadline = now_ms() + kShutdownLimitMs;
    while (!returned && now_ms() < stop_deadline) {
      struct pollfd p[2] = {{.fd = call.done[0], .events = POLLIN}, {.fd = fd, .events = POLLIN}};
      if (poll(p, connected ? 2 : 1, 100) <= 0) continue;
      if (p[0].revents != 0) returned = true;
      if (connected && (p[1].revents & (POLLIN | POLLHUP)) != 0 && read(fd, buf, sizeof buf) <= 0) {
        connected = false; /* the stop ended the local connection */
      }
    }
    CHECK(returned, "StopClientWrapper returned while the response streamed");
    if (!returned) {
      /* The stop is stuck: nothing after this can be trusted. */
      printf("%d passed, %d failed\n", passed, failed);
      fflush(stdout);
      _exit(1);
    }
    pthread_join(stopper, NULL);
    close(call.done[0]);
    close(call.done[1]);
    CHECK(call.answered, "the stop returned a text");
    CHECK(strcmp(call.text, "") == 0, call.text);
  }
  CHECK(returned, "stop thread ran");
  CHECK(!accepts_connections(http_port), "the stop closes the plain HTTP proxy");
  if (fd >= 0) close(fd);
  endless_stop(&o);
}

/* The scheme of the server address is case-insensitive, here as on the command line. */
static void upper_case_scheme_starts(const struct server* s, const struct origin* o) {
  char socks5[64];
  char remote[64];
  char text[512];
  const int port = free_port();
  addr_text(port, socks5, sizeof socks5);
  snprintf(remote, sizeof remote, "WS://127.0.0.1:%d/", s->port);
  const uintptr_t h = NewClientHandles();
  TAKE(start_plain(h, socks5, remote), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(port, o), "SOCKS5 relay through a client started with WS://");
  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);
}

/* Two handles run clients side by side, and stopping one leaves the other running. */
static void handles_run_side_by_side(const struct server* s, const struct origin* o) {
  char text[512];
  const uintptr_t a = NewClientHandles();
  const uintptr_t b = NewClientHandles();
  const int port_a = free_port();
  TAKE(start_on_port(a, port_a, s), text);
  CHECK(strcmp(text, "") == 0, text);
  const int port_b = free_port();
  TAKE(start_on_port(b, port_b, s), text);
  CHECK(strcmp(text, "") == 0, text);

  TAKE(StopClientWrapper(a), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(port_b, o), "the other handle's client still relays");
  TAKE(StopClientWrapper(b), text);
  CHECK(strcmp(text, "") == 0, text);
}

/* Failed starts return their texts and leave the handle idle: a stop does nothing, and the
 * same handle then starts normally. */
static void failed_starts_leave_the_handle_usable(const struct server* s) {
  struct server incompatible;
  const bool have_incompatible = server_start(&incompatible, kIncompatibleAnswer, NULL);
  CHECK(have_incompatible, "incompatible loopback server started");
  char incompatible_url[64];
  server_url(&incompatible, incompatible_url, sizeof incompatible_url);

  struct {
    const char* remote;
    const char* want; /* exact text, or the prefix when `prefix` */
    bool prefix;
  } cases[] = {
      {"", kEmptyRemote, false},
      {"ws://127.0.0.1:1/", kEstablishing, true}, /* nobody listens on port 1 */
      {incompatible_url, kIncompatible, false},
  };
  const uintptr_t h = NewClientHandles();
  char text[512];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char socks5[64];
    addr_text(free_port(), socks5, sizeof socks5);
    TAKE(start_plain(h, socks5, cases[i].remote), text);
    const bool ok = cases[i].prefix ? starts_with(text, cases[i].want)
                                    : strcmp(text, cases[i].want) == 0;
    CHECK(ok, text);
    TAKE(StopClientWrapper(h), text);
    CHECK(strcmp(text, "") == 0, text);
  }

  /* A server address that is no URL reference: the parser's own message, before any dial. */
  char socks5[64];
  addr_text(free_port(), socks5, sizeof socks5);
  TAKE(start_plain(h, socks5, "127.0.0.1:1088"), text);
  CHECK(strcmp(text, "") != 0 && !starts_with(text, kEstablishing), text);

  /* Null text arguments count as empty texts. */
  TAKE(StartClientWrapper(h, NULL, NULL, NULL, 0, 0, 0, 0, 0, NULL, NULL, NULL), text);
  CHECK(strcmp(text, kEmptyRemote) == 0, text);

  const int port = free_port();
  TAKE(start_on_port(h, port, s), text);
  CHECK(strcmp(text, "") == 0, text);
  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);

  if (have_incompatible) server_stop(&incompatible);
}

/* A local port that cannot be bound fails the start with the bind error, naming the setting,
 * before the server is dialled, and nothing of the client stays: the other local port is not
 * served either, and a later start on free ports works. */
static void taken_local_port_fails_the_start(const struct server* s) {
  char remote[64];
  server_url(s, remote, sizeof remote);
  int taken_port = 0;
  const int taken = listen_loopback(&taken_port);
  CHECK(taken >= 0, "a port held by the test");

  for (int http_taken = 0; http_taken < 2; ++http_taken) {
    const int open_port = free_port();
    char taken_addr[64];
    char free_addr[64];
    addr_text(taken_port, taken_addr, sizeof taken_addr);
    addr_text(open_port, free_addr, sizeof free_addr);
    char* socks5 = http_taken ? free_addr : taken_addr;
    char* http = http_taken ? taken_addr : free_addr;
    char empty[] = "";

    const uintptr_t h = NewClientHandles();
    char text[512];
    const int dialled = handshakes(s);
    TAKE(StartClientWrapper(h, socks5, remote, http, 1, 0, 0, 0, 0, empty, empty, empty), text);
    char want[128];
    snprintf(want, sizeof want, "%s: listen tcp %s: bind: ", http_taken ? "-http-addr" : "-addr",
             taken_addr);
    CHECK(starts_with(text, want), text);
    CHECK(!accepts_connections(open_port), "the other local port is not served");
    CHECK(handshakes(s) == dialled, "the server was not dialled");
    TAKE(StopClientWrapper(h), text);
    CHECK(strcmp(text, "") == 0, text);
    /* The port bound before the failing one was let go. */
    TAKE(start_on_port(h, open_port, s), text);
    CHECK(strcmp(text, "") == 0, text);
    TAKE(StopClientWrapper(h), text);
    CHECK(strcmp(text, "") == 0, text);
  }
  if (taken >= 0) close(taken);
}

/* The server ending the tunnel shuts the client down by itself; the later stop only resets
 * the handle, which then starts again. */
static void server_close_ends_the_client(const struct server* s, const struct origin* o) {
  struct server doomed;
  CHECK(server_start(&doomed, NULL, NULL), "second loopback server started");
  const uintptr_t h = NewClientHandles();
  const int port = free_port();
  char text[512];
  TAKE(start_on_port(h, port, &doomed), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(port, o), "SOCKS5 relay before the server goes");

  uint64_t seen = 0;
  char status_text[8192];
  TAKE(WaitStatusChangeWrapper(h, &seen, 0), status_text);
  CHECK(starts_with(status_text, "{\"state\":\"connected\""), status_text);
  const int status = server_stop(&doomed);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the server ended cleanly on SIGTERM");
  /* The end reaches a waiter as a change: no polling. */
  const long deadline = now_ms() + kShutdownLimitMs;
  do {
    TAKE(WaitStatusChangeWrapper(h, &seen, kShutdownLimitMs), status_text);
  } while (!starts_with(status_text, "{\"state\":\"stopped\"") && now_ms() < deadline);
  CHECK(strcmp(status_text,
               "{\"state\":\"stopped\",\"reason\":\"the vantrel server closed the tunnel\","
               "\"lost\":true}") == 0,
        status_text);
  CHECK(stops_accepting(port, kShutdownLimitMs), "the client closed its SOCKS5 listener");

  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);
  const int again = free_port();
  TAKE(start_on_port(h, again, s), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(again, o), "SOCKS5 relay after the restart");
  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);
}

struct waiter {
  uintptr_t handle;
  uint64_t seen;
  char text[8192];
};

static void* wait_for_change(void* arg) {
  struct waiter* w = arg;
  take_text(WaitStatusChangeWrapper(w->handle, &w->seen, 60000), __LINE__, w->text,
            sizeof w->text);
  return NULL;
}

/* WaitStatusChangeWrapper: at once while the caller is behind, a timeout leaves the count as it
 * was, a failed start says why, and a stop on another thread wakes a waiter. */
static void status_changes_reach_a_waiter(const struct server* s) {
  const uintptr_t h = NewClientHandles();
  char text[8192];
  uint64_t seen = 0;
  TAKE(WaitStatusChangeWrapper(h, &seen, 20), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, text);
  CHECK(seen == 0, "a timeout is no change");

  TAKE(start_plain(h, "127.0.0.1:1", ""), text);
  CHECK(strcmp(text, kEmptyRemote) == 0, text);
  TAKE(WaitStatusChangeWrapper(h, &seen, 60000), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\",\"reason\":\"empty remote address\","
                     "\"lost\":false}") == 0,
        text);
  CHECK(seen != 0, "a failed start is a change");
  TAKE(StatusJsonWrapper(h), text);
  CHECK(strstr(text, "\"reason\":\"empty remote address\"") != NULL, text);

  const int port = free_port();
  TAKE(start_on_port(h, port, s), text);
  CHECK(strcmp(text, "") == 0, text);
  TAKE(WaitStatusChangeWrapper(h, &seen, 60000), text);
  CHECK(starts_with(text, "{\"state\":\"connected\""), text);

  struct waiter w = {.handle = h, .seen = seen};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, wait_for_change, &w) == 0, "waiter started");
  TAKE(StopClientWrapper(h), text);
  pthread_join(thread, NULL);
  CHECK(w.seen != seen, "the stop woke the waiter (it did not time out)");
  /* The waiter may have woken on a tunnel going down during the stop; once the stop has
   * returned, the client has ended. */
  TAKE(StatusJsonWrapper(h), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, text);
  TAKE(WaitStatusChangeWrapper(h, NULL, 60000), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, "no count: the status at once");
  int local = 0;
  TAKE(WaitStatusChangeWrapper((uintptr_t)&local, &seen, 60000), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, "an unknown handle returns at once");
}

/* The number after `key` in `json` (0 when it is missing). */
static unsigned long long json_number(const char* json, const char* key) {
  const char* at = strstr(json, key);
  return at ? strtoull(at + strlen(key), NULL, 10) : 0;
}

/* The status follows the client: stopped before, the status document with the relayed bytes
 * while it runs, stopped after. */
static void status_json_follows_the_client(const struct server* s, const struct origin* o) {
  char text[16384];
  const uintptr_t h = NewClientHandles();
  TAKE(StatusJsonWrapper(h), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, text);

  const int port = free_port();
  TAKE(start_on_port(h, port, s), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(port, o), "SOCKS5 relay through the running client");
  TAKE(StatusJsonWrapper(h), text);
  CHECK(starts_with(text, "{\"state\":\"connected\",\"time\":"), text);
  /* The origin's whole answer plus the SOCKS5 reply, which the server sends as payload too. */
  char answer[256];
  const int n = snprintf(answer, sizeof answer,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                         "Connection: close\r\n\r\n%s",
                         strlen(o->body), o->body);
  CHECK(json_number(text, "\"totals\":{\"bytes_up\":") > 0, text);
  CHECK(json_number(text, "\"bytes_down\":") == (unsigned long long)n + 10, text);
  const char* totals = strstr(text, "\"totals\":");
  CHECK(totals != NULL && json_number(totals, "\"connections\":") == 1, text);

  TAKE(StopClientWrapper(h), text);
  TAKE(StatusJsonWrapper(h), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, text);
  int local = 0;
  TAKE(StatusJsonWrapper((uintptr_t)&local), text);
  CHECK(strcmp(text, "{\"state\":\"stopped\"}") == 0, "an unknown handle reads as stopped");
}

/* A value NewClientHandles never returned: a start refuses it, a stop ignores it. */
/* StartClientWithConfig: a config's JSON with a key reaches a server that requires it, where
 * the flat start (which has no key) is refused; a bad config fails before any dial. */
static void config_start_carries_the_key(const struct origin* o) {
  struct server keyed;
  const bool have_keyed = server_start_keyed(&keyed, NULL, NULL, "c-api-key");
  CHECK(have_keyed, "keyed loopback server started");
  if (!have_keyed) return;
  char remote[64];
  char socks5[64];
  char config[512];
  char text[512];
  server_url(&keyed, remote, sizeof remote);
  const int port = free_port();
  addr_text(port, socks5, sizeof socks5);
  const uintptr_t h = NewClientHandles();

  TAKE(start_on_port(h, port, &keyed), text);
  CHECK(starts_with(text, kEstablishing), text);

  snprintf(config, sizeof config,
           "{\n  // comments and trailing commas are fine\n  \"addr\": \"%s\",\n"
           "  \"remote\": \"%s\", \"key\": \"wrong\",\n}",
           socks5, remote);
  TAKE(StartClientWithConfig(h, config), text);
  CHECK(starts_with(text, kEstablishing), text);
  /* Nothing of the refused start runs: stopped, with the reason (not "reconnecting"). */
  char status[1024];
  TAKE(StatusJsonWrapper(h), status);
  CHECK(starts_with(status,
                    "{\"state\":\"stopped\",\"reason\":\"establishing connection error: "),
        status);
  CHECK(strstr(status, "401") != NULL && strstr(status, "\"lost\":false}") != NULL, status);

  snprintf(config, sizeof config,
           "{\"addr\": \"%s\", \"remote\": \"%s\", \"key\": \"c-api-key\",}", socks5,
           remote);
  TAKE(StartClientWithConfig(h, config), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(fetch_through(port, o), "SOCKS5 relay through the client started from a config");
  TAKE(StopClientWrapper(h), text);
  CHECK(strcmp(text, "") == 0, text);
  CHECK(!accepts_connections(port), "the stop closes the SOCKS5 listener");

  struct {
    const char* config;
    const char* error;
  } const bad[] = {
      {"{\"addr\": 1080}", "config: \"addr\": expected text host:port, got 1080"},
      {"{\"remote\": \"ws://127.0.0.1:9\", \"key\": 7}",
       "config: \"key\": expected a non-empty text, got a number"},
      {"{\"remote\": \"ws://127.0.0.1:9\", \"colour\": \"red\"}",
       "config: \"colour\": unknown key, expected one of addr, auth, bypass, ca_file, early_reply, "
       "http, http_addr, idle_limit, key, key_file, reconnect, remote, skip_tls_verify, spill_dir, "
       "spill_limit, stall_limit, status_addr, tunnels, ws_header"},
      {"", "config: line 1, column 1: not valid JSON: incomplete JSON"},
      {"{}", "empty remote address"},
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    TAKE(StartClientWithConfig(h, bad[i].config), text);
    CHECK(strcmp(text, bad[i].error) == 0, text);
  }
  TAKE(StartClientWithConfig(h, NULL), text);
  CHECK(strcmp(text, bad[3].error) == 0, text);
  server_stop(&keyed);
}

static void unknown_handle_is_refused(const struct server* s) {
  int local = 0;
  const uintptr_t bogus[] = {0, (uintptr_t)&local};
  for (size_t i = 0; i < sizeof bogus / sizeof bogus[0]; ++i) {
    char text[512];
    TAKE(start_on_port(bogus[i], free_port(), s), text);
    CHECK(strcmp(text, "") != 0, "a start on an unknown handle fails");
    TAKE(StartClientWithConfig(bogus[i], "{}"), text);
    CHECK(strcmp(text, "unknown client handle") == 0, text);
    TAKE(StopClientWrapper(bogus[i]), text);
    CHECK(strcmp(text, "") == 0, text);
  }
}

int main(void) {
  /* Loopback only: no proxy from the environment may come between. */
  const char* proxy_vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                              "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (size_t i = 0; i < sizeof proxy_vars / sizeof proxy_vars[0]; ++i) unsetenv(proxy_vars[i]);

  char message_log[] = "/tmp/vantrel-control-api-XXXXXX";
  const int log_fd = mkstemp(message_log);
  if (log_fd >= 0) close(log_fd);
  struct server s;
  struct origin o;
  if (log_fd < 0 || !server_start(&s, NULL, message_log) || !origin_start(&o)) {
    fprintf(stderr, "cannot start the loopback server or the origin\n");
    printf("0 passed, 1 failed\n");
    return 1;
  }

  handles_are_distinct_and_not_zero();
  first_start_fills_the_plugin_slots(); /* must be the process's first start */
  each_start_refreshes_the_gateway_settings(&s);
  unsplittable_server_hosts_are_refused();
  missing_credentials_fail_without_a_prompt(&s);
  running_client_relays_and_stops_once(&s, &o);
  handles_run_side_by_side(&s, &o);
  upper_case_scheme_starts(&s, &o);
  stop_returns_while_a_plain_http_response_streams(&s);
  failed_starts_leave_the_handle_usable(&s);
  taken_local_port_fails_the_start(&s);
  server_close_ends_the_client(&s, &o);
  config_start_carries_the_key(&o);
  status_json_follows_the_client(&s, &o);
  status_changes_reach_a_waiter(&s);
  unknown_handle_is_refused(&s);

  server_stop(&s);
  origin_stop(&o);
  unlink(message_log);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
