"""Fixtures for the simulator's own tests: a private bus with the simulator,
and the tiny peripheral that plays an app against it.

Every fixture makes its own temporary folder, bus and ports, so tests can run
in parallel; every wait is bounded.
"""

import json
import queue
import subprocess
import threading
import unittest
from pathlib import Path

from bluezsim.bus import PrivateBus
from bluezsim.client import Sim, start_simulator
from velloro_testkit import wait_until

ROOT = Path(__file__).resolve().parents[2]
TINY_PERIPHERAL = Path(__file__).resolve().parent / "tiny_peripheral.py"


class SimTestCase(unittest.TestCase):
    """A private bus with a running simulator: self.bus, self.sim."""

    simulator_args = ()

    def setUp(self):
        self.bus = self.enterContext(PrivateBus())
        self.enterContext(start_simulator(self.bus.address, "--quiet", *self.simulator_args))
        self.sim = self.enterContext(Sim(self.bus.address))

    def event_texts(self):
        return [text for _, text in self.sim.events()]


class TinyPeripheral:
    """tiny_peripheral.py on the bus; records the calls and signals it sees."""

    def __init__(self, address, objects=None, advert=None):
        command = [str(TINY_PERIPHERAL), "--bus", address]
        if objects:
            command += ["--objects", objects]
        if advert:
            command += ["--advert", advert]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.replies = queue.Queue()
        self.seen = []  # every call and signal line, in order
        self.lock = threading.Lock()  # guards seen: the reader thread appends
        ready = json.loads(self.process.stdout.readline())
        self.unique_name = ready["ready"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            entry = json.loads(line)
            if "reply" in entry:
                self.replies.put(entry)
            else:
                with self.lock:
                    self.seen.append(entry)

    def command(self, cmd, timeout=10, **fields):
        self.process.stdin.write(json.dumps(dict(fields, cmd=cmd)) + "\n")
        return self.replies.get(timeout=timeout)

    def register(self):
        """Registers the app, then the advert; both must succeed."""
        for cmd in ("register_app", "register_ad"):
            reply = self.command(cmd)
            if reply["reply"] != "ok":
                raise AssertionError(f"{cmd} failed: {reply}")

    def calls(self, member=None):
        with self.lock:
            return [e for e in self.seen if "call" in e and member in (None, e["call"])]

    def entries(self):
        with self.lock:
            return list(self.seen)

    def wait_call(self, member, count=1, timeout=5):
        return wait_until(lambda: self.calls(member)[count - 1:] and self.calls(member),
                          timeout, f"{count} × {member}")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
