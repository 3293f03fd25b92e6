#!/usr/bin/env python3
"""A keep-alive origin for the browser tests.

Serves the files of a directory on 127.0.0.1 over HTTP/1.1, keeping every connection open
between requests (as nginx and most origins do), optionally over TLS. Prints the port it
listens on as one line on standard output, then serves until it is killed. Requests are
logged on standard error.
"""
import argparse
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--directory", required=True)
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM key of the certificate")
    args = parser.parse_args()

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The TLS handshake runs on the connection's own thread: a slow client must not hold up
        # the accepting one.
        def finish_request(self, request, client_address):
            if tls is not None:
                request = tls.wrap_socket(request, server_side=True)
            super().finish_request(request, client_address)

    handler = functools.partial(Handler, directory=args.directory)
    with Server(("127.0.0.1", 0), handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
