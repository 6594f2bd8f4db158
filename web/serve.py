#!/usr/bin/env python3
"""Serves the demo web application on loopback: every page path gets index.html, which renders
the page for its path; other files are served as they are, cacheable for ten minutes.
Prints the port once listening."""
import argparse
import functools
import http.server
import os
import sys

PAGES = {"/", "/scratchpad", "/login"}


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?", 1)[0].split("#", 1)[0] in PAGES:
            self.path = "/index.html"
        super().do_GET()

    def end_headers(self):
        if not self.path.endswith(".html"):
            self.send_header("Cache-Control", "max-age=600")
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", default=os.path.dirname(os.path.abspath(__file__)))
    args = parser.parse_args()
    root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), functools.partial(Handler, directory=root))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
