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
import tempfile
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "bluez-sim"))

from bluezsim.client import PrivateBus, Sim, start_simulator  # noqa: E402

TINY_PERIPHERAL = Path(__file__).resolve().parent / "tiny_peripheral.py"
STANDIN = ROOT / "tools" / "addon-standin" / "addon_standin.py"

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
        self.lock = threading.Lock()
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


class Standin:
    """The stand-in add-on on 127.0.0.1 with a request log."""

    def __init__(self, folder, *args):
        self.log = Path(folder) / "standin.log"
        self.process = subprocess.Popen([sys.executable, str(STANDIN), "--port", "0",
                                         "--log", str(self.log), *args],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if line[:1] != ["PORT"]:
            raise RuntimeError("the stand-in add-on did not start")
        self.port = int(line[1])

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()


def bridge_binary():
    path = os.environ.get("VELLORO_BRIDGE")
    if not path:
        raise unittest.SkipTest("VELLORO_BRIDGE names no velloro-bridge binary")
    return path


class BridgeTestCase(SimTestCase):
    """The whole stack: simulator, stand-in add-on, velloro-bridge."""

    standin_args = ()

    def setUp(self):
        binary = bridge_binary()
        super().setUp()
        home = tempfile.TemporaryDirectory(prefix="velloro-it-")
        self.addCleanup(home.cleanup)
        self.home = Path(home.name)
        self.standin = Standin(self.home, *self.standin_args)
        self.addCleanup(self.standin.close)
        config = self.home / "data/Anki2/addons21/velloro_connect/user_files/config.json"
        config.parent.mkdir(parents=True)
        config.write_text(json.dumps({"port": self.standin.port}))
        self.status_file = self.home / "data/VelloroBridge/status.txt"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, XDG_DATA_HOME=str(self.home / "data"),
                   HOME=str(self.home), QT_QPA_PLATFORM="offscreen")
        self.bridge = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop_bridge)

    def _stop_bridge(self):
        if self.bridge.poll() is None:
            self.bridge.terminate()
            try:
                self.bridge.wait(10)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
                self.bridge.wait()

    def status_lines(self):
        try:
            return self.status_file.read_text(encoding="utf-8").split("\n")
        except FileNotFoundError:
            return []

    def wait_status(self, text, timeout=10):
        """Waits until the status file's second line is `text`; checks the
        whole file's shape then."""
        wait_until(lambda: self.status_lines()[1:2] == [text], timeout,
                   "status %r (have %r)" % (text, self.status_lines()))
        lines = self.status_lines()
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
