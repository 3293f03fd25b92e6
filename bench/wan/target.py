#!/usr/bin/env python3
"""The benchmark's HTTP target: /small answers a few bytes, /bytes/N streams N bytes.

   target.py HOST PORT
"""
import http.server
import socketserver
import sys

CHUNK = b"\x5a" * (256 * 1024)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/small":
            body = b"ok\n" * 32
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/bytes/"):
            try:
                n = int(self.path[len("/bytes/"):])
            except ValueError:
                n = -1
            if n >= 0:
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                try:
                    while n > 0:
                        piece = CHUNK if n >= len(CHUNK) else CHUNK[:n]
                        self.wfile.write(piece)
                        n -= len(piece)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
        self.send_error(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


if __name__ == "__main__":
    Server((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
