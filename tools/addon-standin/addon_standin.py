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
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Bodies up to this size are logged in full as hex; larger ones by hash only.
LOG_HEX_LIMIT = 64 * 1024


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
        self.lock = threading.Lock()  # guards answers_left, down and log writes
        self.down = False  # set with the last answer; later connections are closed at once

    def write_log(self, entry):
        if self.log is None:
            return
        with self.lock:
            self.log.write(json.dumps(entry, separators=(",", ":")) + "\n")
            self.log.flush()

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


def main():
    end_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--mode", type=parse_mode, default=("echo", None),
                        help="echo (default), silent, or down-after-N")
    parser.add_argument("--log", help="append one JSON line per request here")
    args = parser.parse_args()

    mode, answers = args.mode
    log = open(args.log, "a", encoding="utf-8") if args.log else None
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
