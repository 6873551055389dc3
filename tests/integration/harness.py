"""Fixtures for the integration tests: a private bus with the simulator, the
tiny peripheral, the stand-in add-on and the real velloro-bridge process.

Every fixture makes its own temporary folder, bus and ports, so tests can run
in parallel; every wait is bounded.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "bluez-sim"))

from bluezsim.client import Phone, PrivateBus, Sim, start_simulator  # noqa: E402, F401
from bluezsim.stack import Stack  # noqa: E402

TINY_PERIPHERAL = Path(__file__).resolve().parent / "tiny_peripheral.py"

READY = "Bereit — warte aufs iPhone"
CONNECTED = "Verbunden mit iPhone"
OFF = "Bluetooth ist aus"


def wait_until(predicate, timeout, what="condition"):
    """Polls predicate until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class SimTestCase(unittest.TestCase):
    """A private bus with a running simulator: self.bus, self.sim."""

    simulator_args = ()

    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        simulator = start_simulator(self.bus.address, "--quiet", *self.simulator_args)
        simulator.__enter__()
        self.addCleanup(simulator.__exit__, None, None, None)
        self.sim = Sim(self.bus.address)
        self.addCleanup(self.sim.close)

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
                raise AssertionError("%s failed: %s" % (cmd, reply))

    def calls(self, member=None):
        with self.lock:
            return [e for e in self.seen if "call" in e and member in (None, e["call"])]

    def entries(self):
        with self.lock:
            return list(self.seen)

    def wait_call(self, member, count=1, timeout=5):
        return wait_until(lambda: self.calls(member)[count - 1:] and self.calls(member),
                          timeout, "%d × %s" % (count, member))

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def bridge_binary():
    path = os.environ.get("VELLORO_BRIDGE")
    if not path:
        raise unittest.SkipTest("VELLORO_BRIDGE names no velloro-bridge binary")
    return path


class BridgeTestCase(unittest.TestCase):
    """The whole stack: simulator, stand-in add-on, velloro-bridge."""

    simulator_args = ()
    standin_args = ()

    def setUp(self):
        stack = Stack(bridge_binary(), self.simulator_args, self.standin_args)
        self.stack = stack.__enter__()
        self.addCleanup(stack.close)
        self.sim = stack.sim
        self.standin = stack.standin
        self.bridge = stack.bridge
        self.status_file = stack.status_file

    def wait_status(self, text, timeout=10):
        """Waits until the status file's second line is `text`; checks the
        whole file's shape then."""
        wait_until(lambda: self.stack.status() == text, timeout,
                   "status %r (have %r)" % (text, self.stack.status_lines()))
        lines = self.stack.status_lines()
        self.assertEqual(len(lines), 4, lines)  # three lines, each ended by "\n"
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(lines[2], "Anki-Port: %d" % self.standin.port)
        self.assertEqual(lines[3], "")
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")

    def ready_phone(self, address="4C:57:CA:00:00:01", mtu=185):
        """Waits for the bridge to advertise, connects a phone and subscribes."""
        self.assertTrue(self.sim.wait("advertising", 10), "the bridge never advertised")
        self.wait_status(READY)
        phone = self.sim.connect(address, mtu=mtu)
        phone.subscribe()
        self.wait_status(CONNECTED)
        return phone
