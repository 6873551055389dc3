"""The whole relay on one machine, for tests, the demo, the soak and the
benchmarks: a private bus with bluez-sim, the stand-in add-on on 127.0.0.1
and the real velloro-bridge, all in a temporary home that is removed
afterwards."""

import contextlib
import json
import os
import subprocess
import tempfile
from pathlib import Path

from bluezsim.bus import PrivateBus
from bluezsim.client import Sim, start_simulator

from .standin import Standin
from .status import ADDON_CONFIG, STATUS_FILE, status_lines

# The desktop a headless bridge must not see: it runs without a tray.
DESKTOP_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")


class Stack(contextlib.ExitStack):
    """Starts everything on entry and stops it all, in reverse, on exit.

    Attributes: home, data_home, bus (PrivateBus), simulator (its process),
    sim (Sim), standin (Standin), bridge (Popen), bridge_env, status_file,
    bridge_log (the file the bridge's stderr is appended to, or None: dropped).
    """

    def __init__(self, bridge, simulator_args=(), standin_args=(), bridge_log=None):
        super().__init__()
        self.bridge_path = bridge
        self.bridge_log = bridge_log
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
        self.sim = self.enter_context(Sim(self.bus.address))
        self.standin = Standin(self.home, *self.standin_args)
        self.callback(lambda: self.standin.close())  # the one running at the end
        self.data_home = self.home / "data"
        config = self.data_home / ADDON_CONFIG
        config.parent.mkdir(parents=True)
        config.write_text(json.dumps({"port": self.standin.port}))
        self.status_file = self.data_home / STATUS_FILE
        self.bridge_env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
        self.bridge_env.update(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address,
                               XDG_DATA_HOME=str(self.data_home), HOME=str(self.home),
                               QT_QPA_PLATFORM="offscreen")
        self.start_bridge()
        self.callback(self.stop_bridge)

    def start_bridge(self):
        """Starts velloro-bridge with `bridge_env` (again, after stop_bridge)."""
        if self.bridge_log is None:
            self.bridge = subprocess.Popen([self.bridge_path], env=self.bridge_env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        else:
            with open(self.bridge_log, "ab") as log:
                self.bridge = subprocess.Popen([self.bridge_path], env=self.bridge_env,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=log)
        return self.bridge

    def stop_bridge(self):
        """Ends velloro-bridge: SIGTERM, SIGKILL after 10 s."""
        if self.bridge.poll() is None:
            self.bridge.terminate()
            try:
                self.bridge.wait(10)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
                self.bridge.wait()

    def restart_standin(self):
        """Stops the stand-in add-on and starts a new one on the same port
        (the port the bridge's configuration names)."""
        port = self.standin.port
        self.standin.close()
        self.standin = Standin(self.home, *self.standin_args, port=port)
        return self.standin

    def status_lines(self):
        """The status file split at line feeds ([] while there is none)."""
        return status_lines(self.data_home)

    def status(self):
        """The status text: the file's second line, or None."""
        return (self.status_lines()[1:2] or [None])[0]
