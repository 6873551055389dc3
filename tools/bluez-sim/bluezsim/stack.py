"""The whole relay on one machine, for tests, the demo and the benchmarks:
a private bus with bluez-sim, the stand-in add-on on 127.0.0.1 and the real
velloro-bridge, all in a temporary home that is removed afterwards."""

import contextlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from .client import PrivateBus, Sim, start_simulator

STANDIN = Path(__file__).resolve().parents[2] / "addon-standin" / "addon_standin.py"


class Standin:
    """The stand-in add-on on an ephemeral port, logging each request."""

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


class Stack(contextlib.ExitStack):
    """Starts everything on entry and stops it all on exit.

    Attributes: bus (PrivateBus), sim (Sim), standin (Standin), bridge
    (Popen), home, status_file.
    """

    def __init__(self, bridge, simulator_args=(), standin_args=()):
        super().__init__()
        self.bridge_path = bridge
        self.simulator_args = simulator_args
        self.standin_args = standin_args

    def __enter__(self):
        super().__enter__()
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _start(self):
        self.home = Path(self.enter_context(tempfile.TemporaryDirectory(prefix="velloro-")))
        self.bus = self.enter_context(PrivateBus())
        self.simulator = self.enter_context(
            start_simulator(self.bus.address, "--quiet", *self.simulator_args))
        self.sim = Sim(self.bus.address)
        self.callback(self.sim.close)
        self.standin = Standin(self.home, *self.standin_args)
        self.callback(self.standin.close)
        data = self.home / "data"
        config = data / "Anki2/addons21/velloro_connect/user_files/config.json"
        config.parent.mkdir(parents=True)
        config.write_text(json.dumps({"port": self.standin.port}))
        self.status_file = data / "VelloroBridge/status.txt"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, XDG_DATA_HOME=str(data),
                   HOME=str(self.home), QT_QPA_PLATFORM="offscreen")
        self.bridge = subprocess.Popen([self.bridge_path], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.callback(self._stop_bridge)

    def _stop_bridge(self):
        if self.bridge.poll() is None:
            self.bridge.terminate()
            try:
                self.bridge.wait(10)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
                self.bridge.wait()

    def status_lines(self):
        """The status file split at line feeds ([] while there is none)."""
        try:
            return self.status_file.read_text(encoding="utf-8").split("\n")
        except FileNotFoundError:
            return []

    def status(self):
        return (self.status_lines()[1:2] or [None])[0]
