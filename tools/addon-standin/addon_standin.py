#!/usr/bin/env python3
"""Stand-in for the Anki add-on's HTTP endpoint, for tests and demos.

Listens on 127.0.0.1, prints "PORT <n>" as its first stdout line once it
listens, and answers every request; see README.md beside this file for the
modes, the per-request control object and the log format.
"""

import argparse
import ctypes
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Bodies up to this size are logged in full as hex; larger ones by hash only.
LOG_HEX_LIMIT = 64 * 1024
# Bounds of an endless head: it stops at whichever comes first, or when
# the client goes.
ENDLESS_BYTES = 256 << 20
ENDLESS_SECONDS = 30


def pattern(size):
    """The deterministic body for "body_size": byte i is i % 251."""
    period = bytes(range(251))
    return (period * (size // 251 + 1))[:size]


def parse_mode(text):
    if text in ("echo", "silent"):
        return text, None
    prefix = "down-after-"
    count = text[len(prefix):]
    if text.startswith(prefix) and count.isdigit() and int(count) > 0:
        return "down-after", int(count)
    raise argparse.ArgumentTypeError(f"unknown mode {text!r}")


def control_of(body):
    """The "standin" object of a JSON object body, or None."""
    try:
        message = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if isinstance(message, dict) and isinstance(message.get("standin"), dict):
        return message["standin"]
    return None


class StandinServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # many clients connect at once in tests

    def __init__(self, port, mode, answers_left, log):
        super().__init__(("127.0.0.1", port), Handler)
        self.mode = mode
        self.answers_left = answers_left  # None: unlimited
        self.log = log
        self.lock = threading.Lock()  # guards answers_left, down, connections and log writes
        self.down = False  # set with the last answer; later connections are closed at once
        self.connections = 0  # accepted so far; each handler numbers its own

    def write_log(self, entry):
        if self.log is None:
            return
        with self.lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self.log.flush()

    def number_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def take_answer(self):
        """Counts one answer; True when it was the last one allowed."""
        with self.lock:
            if self.answers_left is None:
                return False
            self.answers_left -= 1
            self.down = self.answers_left <= 0
            return self.down

    def verify_request(self, request, client_address):
        with self.lock:
            return not self.down


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, like a real add-on server
    # Headers and body go out in two writes; without this a kept-alive
    # connection waits for the client's delayed ACK before the body.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # no access log on stderr
        pass

    def setup(self):
        super().setup()
        self.connection_number = self.server.number_connection()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.server.write_log({
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "content_type": self.headers.get("Content-Type"),
            "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(),
            "body_hex": body.hex() if len(body) <= LOG_HEX_LIMIT else None,
            "connection": self.connection_number,
        })

        if self.server.mode == "silent":
            self.wait_for_peer_to_close()
            return

        status, reply, headers = 200, body, {}
        control = control_of(body)
        if control is not None:
            time.sleep(max(0, int(control.get("delay_ms", 0))) / 1000)
            if control.get("drop"):
                self.close_connection = True
                return
            if control.get("reset"):
                self.reset()
                return
            if "raw_hex" in control:
                self.send_raw(bytes.fromhex(str(control["raw_hex"])), control.get("then", "keep"))
                return
            if control.get("endless_headers"):
                self.endless_headers()
                return
            status = int(control.get("status", 200))
            if "body" in control:
                reply = str(control["body"]).encode("utf-8")
            elif "body_size" in control:
                reply = pattern(int(control["body_size"]))
            else:
                reply = b""
            headers = control.get("headers") or {}

        last = self.server.take_answer()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        for name, value in headers.items():
            self.send_header(str(name), str(value))
        if last:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()
        if last:
            # Stop listening: later connections are refused, as when Anki quits.
            threading.Thread(target=self.server.shutdown, daemon=True).start()

    def reset(self):
        """Closes the connection with a reset (RST) and no FIN before it: the
        server would shut the writing side first, so the socket is closed
        here, and the server's later calls on it fail harmlessly."""
        self.close_connection = True
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())

    def send_raw(self, data, then):
        self.wfile.write(data)
        self.wfile.flush()
        if then == "close":
            self.close_connection = True
        elif then == "reset":
            self.reset()

    def endless_headers(self):
        """A status line, then header lines that never end (within bounds)."""
        self.close_connection = True
        line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
        started, sent = time.monotonic(), 0
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            while sent < ENDLESS_BYTES and time.monotonic() - started < ENDLESS_SECONDS:
                self.wfile.write(line * 64)
                sent += len(line) * 64
        except OSError:
            pass  # the client gave up on it

    def wait_for_peer_to_close(self):
        self.close_connection = True
        try:
            while self.rfile.read1(4096):
                pass
        except OSError:
            pass

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = handle_any


def end_with_parent():
    """Ends this process when the one that started it dies, so a test that
    crashes leaves no stand-in behind holding its output pipe open."""
    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass  # not Linux: nothing to tie to
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def become(uid):
    """Gives up root for good, to listen as another account."""
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    end_with_parent()  # a change of credentials clears the parent-death signal


def main():
    end_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--mode", type=parse_mode, default=("echo", None),
                        help="echo (default), silent, or down-after-N")
    parser.add_argument("--log", help="append one JSON line per request here")
    parser.add_argument("--as-user", type=int, metavar="UID",
                        help="listen as this account (root only; the log is opened first)")
    args = parser.parse_args()

    mode, answers = args.mode
    log = open(args.log, "a", encoding="utf-8") if args.log else None
    if args.as_user is not None:
        become(args.as_user)
    server = StandinServer(args.port, "echo" if mode == "down-after" else mode,
                           answers, log)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
