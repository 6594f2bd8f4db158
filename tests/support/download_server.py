#!/usr/bin/env python3
"""Loopback HTTP(S) server for the model download tests.

Prints its port on the first line of stdout, then serves until killed.
  /file/N              N bytes of a fixed pattern, with Content-Length
  /nolength/N          the same bytes, without Content-Length (connection closes at the end)
  /redirect/K/PATH     K redirects, then PATH
  /status/CODE         an empty answer with that status
  /short/N             declares N bytes, sends half, closes
  /stall/N             declares N bytes, sends 1000, then goes silent
  /silent              accepts the request and never answers
  /headers/N           declares N bytes, sends the headers only, closes
  /slow/N              N bytes in 16 pieces 50 ms apart
  /slowshort/N         declares N bytes, sends half of them in 8 pieces 50 ms apart, closes
  /requests            how many requests came before this one (the counter then resets)
  /files/NAME          the file NAME from the --root directory
  /slowfiles/S/NAME    that file spread evenly over S seconds (a first download of a large model)
  /heldfiles/NAME      half of that file, then a byte every 0.2 s (never silent long enough to be
                       given up) until /release is asked for (or --hold-limit seconds passed), then
                       the rest
  /release             lets every held file, and every later one, go to its end
With --cert and --key it speaks HTTPS.
"""
import argparse
import os
import http.server
import socketserver
import ssl
import sys
import threading
import time

COUNT = 0
ROOT = None
LOCK = threading.Lock()
RELEASED = threading.Event()
HOLD_LIMIT = None


def pattern(n):
    block = bytes((i * 31 + 7) & 0xFF for i in range(65536))
    full, rest = divmod(n, len(block))
    return block * full + block[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_pattern(self, n):
        """Streams n pattern bytes without building them in memory."""
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        block = pattern(65536)
        for _ in range(n // len(block)):
            self.wfile.write(block)
        self.wfile.write(block[: n % len(block)])

    def send_body(self, body, length=True):
        self.send_response(200)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        if not length:
            self.close_connection = True

    def do_GET(self):
        global COUNT
        parts = self.path.strip("/").split("/")
        if parts[0] == "release":
            RELEASED.set()
            return self.send_body(b"")
        if parts[0] == "requests":
            with LOCK:
                n, COUNT = COUNT, 0
            return self.send_body(str(n).encode())
        with LOCK:
            COUNT += 1
        kind = parts[0]
        name = parts[-1]
        if kind in ("files", "slowfiles", "heldfiles") and ROOT and len(parts) == (3 if kind == "slowfiles" else 2) and name not in ("", ".", ".."):
            try:
                with open(os.path.join(ROOT, name), "rb") as f:
                    body = f.read()
            except OSError:
                body = None
            if body is not None and kind == "files":
                return self.send_body(body)
            if body is not None and kind == "heldfiles":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                at = len(body) // 2
                self.wfile.write(body[:at])
                self.wfile.flush()
                until = time.monotonic() + HOLD_LIMIT
                while not RELEASED.wait(0.2) and time.monotonic() < until:
                    if at < len(body) - 1:
                        self.wfile.write(body[at:at + 1])
                        self.wfile.flush()
                        at += 1
                self.wfile.write(body[at:])
                return
            if body is not None:
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                pieces = 20
                step = -(-len(body) // pieces)
                for at in range(0, len(body), step):
                    time.sleep(float(parts[1]) / pieces)
                    self.wfile.write(body[at:at + step])
                    self.wfile.flush()
                return
        if kind == "file":
            return self.send_pattern(int(parts[1]))
        if kind == "nolength":
            return self.send_body(pattern(int(parts[1])), length=False)
        if kind == "redirect":
            k = int(parts[1])
            rest = "/".join(parts[2:])
            target = f"/redirect/{k - 1}/{rest}" if k > 1 else "/" + rest
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if kind == "status":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if kind == "silent":
            time.sleep(3600)
            return
        if kind in ("headers", "slow", "slowshort"):
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            body = pattern(n if kind == "slow" else n // 2 if kind == "slowshort" else 0)
            pieces = 16 if kind == "slow" else 8
            step = -(-len(body) // pieces) if body else 1
            for at in range(0, len(body), step):
                time.sleep(0.05)
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
            self.close_connection = True
            return
        if kind in ("short", "stall"):
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = n // 2 if kind == "short" else 1000
            self.wfile.write(pattern(sent))
            self.wfile.flush()
            if kind == "stall":
                time.sleep(3600)
            self.close_connection = True
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root")
    parser.add_argument("--hold-limit", type=float, default=3600.0)
    args = parser.parse_args()
    global ROOT, HOLD_LIMIT
    ROOT = args.root
    HOLD_LIMIT = args.hold_limit
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
