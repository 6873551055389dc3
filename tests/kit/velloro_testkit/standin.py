"""The stand-in add-on (tools/addon-standin) as a child process, and the
request bodies that steer its answers."""

import json
import subprocess
import sys
from pathlib import Path


class Standin:
    """The stand-in add-on on 127.0.0.1, logging each request to
    folder/standin.log. `port` 0 picks a free one; the chosen port is
    `self.port`. Runs until close() or the end of a `with` block."""

    def __init__(self, folder, *args, port=0):
        self.log = Path(folder) / "standin.log"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "addon_standin", "--port", str(port), "--log", str(self.log),
             *args], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if line[:1] != ["PORT"]:
            self.close()
            raise RuntimeError("the stand-in add-on did not start "
                               "(is tools/addon-standin on PYTHONPATH?)")
        self.port = int(line[1])

    def requests(self):
        """Every request logged whole so far, as the log's JSON objects.

        A line the stand-in is still appending may be read in part: only
        lines with their newline count."""
        if not self.log.exists():
            return []
        text = self.log.read_text()
        return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def steer(**answer):
    """A request body that steers the stand-in's answer (status, body,
    body_size, delay_ms, headers, drop)."""
    return json.dumps({"standin": answer}).encode()


def pattern(size):
    """The stand-in's body for "body_size": byte i is i % 251."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]
