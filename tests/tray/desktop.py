"""A desktop as a panel sees it, for the tray tests: Xvfb, a private session
bus with the stand-in StatusNotifierWatcher, a private system bus with the
BlueZ simulator, and the real velloro-bridge process. A probe reads the
item and its menu over D-Bus the way a panel does.

Every piece is private to one test (its own display, buses and folders), so
tests run in parallel; every wait is bounded.
"""

import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import dbus
import dbus.bus
from bluezsim.bus import PrivateBus
from bluezsim.client import Sim, start_simulator
from velloro_testkit import status
from velloro_testkit import wait_until as wait_for

ROOT = Path(__file__).resolve().parents[2]
WATCHER = Path(__file__).resolve().parent / "standin_watcher.py"
BRIDGE = os.environ.get("VELLORO_BRIDGE", str(ROOT / "build" / "shell" / "velloro-bridge"))

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"


def wait_until(predicate, timeout, what):
    """The kit's bounded wait, with a D-Bus error counting as "not yet": a
    panel asks services that may still be starting."""
    return wait_for(predicate, timeout, what, retry_on=(dbus.DBusException,))


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


class Xvfb:
    """An X server on a display number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp"], pass_fds=[write],
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        stop(self.process)


class SessionBus:
    """A private session bus."""

    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        stop(self.process)
        self.process.stdout.close()


class StandInWatcher:
    """standin_watcher.py on the session bus, until stopped."""

    def __init__(self, env, host_after=0):
        self.process = subprocess.Popen([sys.executable, str(WATCHER), "--host-after", str(host_after)],
                                        env=env, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "READY":
            raise RuntimeError("the stand-in watcher did not start")

    def close(self):
        stop(self.process)
        self.process.stdout.close()


class Desktop:
    """Everything one test needs; close(), or the end of a `with` block,
    tears it down in reverse."""

    def __init__(self, display=True, session_bus=True, powered=True):
        self._closers = contextlib.ExitStack()
        self.watcher = None
        self.bridge = None
        self._probe = None
        try:
            self._start(display, session_bus, powered)
        except BaseException:
            self.close()  # what did start
            raise

    def _start(self, display, session_bus, powered):
        self.folder = Path(self._closers.enter_context(
            tempfile.TemporaryDirectory(prefix="velloro-tray-", ignore_cleanup_errors=True)))
        (self.folder / "runtime").mkdir(mode=0o700)
        self.data_home = self.folder / "data"
        self.data_home.mkdir()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.folder),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_RUNTIME_DIR": str(self.folder / "runtime"),
            "XDG_CONFIG_HOME": str(self.folder / "config"),
        }
        if display:
            x = Xvfb()
            self._closers.callback(x.close)
            self.env["DISPLAY"] = x.display
        self.session = None
        if session_bus:
            self.session = SessionBus()
            self._closers.callback(self.session.close)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.session.address
        system = self._closers.enter_context(PrivateBus())
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = system.address
        self._closers.enter_context(
            start_simulator(system.address, "--quiet", *([] if powered else ["--unpowered"])))
        self.sim = self._closers.enter_context(Sim(system.address))

    def close(self):
        self._closers.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start_watcher(self, host_after=0):
        self.watcher = StandInWatcher(self.env, host_after)
        self._closers.callback(self.watcher.close)
        return self.watcher

    def start_bridge(self):
        with open(self.folder / "bridge.log", "ab") as log:
            self.bridge = subprocess.Popen([BRIDGE], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=log)
        self._closers.callback(stop, self.bridge)
        return self.bridge

    def log(self, category):
        """The texts of the bridge's log lines of `category` so far, in order."""
        path = self.folder / "bridge.log"
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines() if path.exists() else []
        return [line.split(": ", 1)[1] for line in lines if line.startswith(category + ": ")]

    def status_file(self):
        """The status file's text; "" while there is none."""
        return "\n".join(status.status_lines(self.data_home))

    # What a panel sees.

    def probe(self):
        if self._probe is None:
            self._probe = dbus.bus.BusConnection(self.session.address)
            self._closers.callback(self._probe.close)
        return self._probe

    def registered_items(self):
        watcher = self.probe().get_object(WATCHER_NAME, "/StatusNotifierWatcher", introspect=False)
        return [str(i) for i in watcher.Get(WATCHER_NAME, "RegisteredStatusNotifierItems",
                                            dbus_interface=PROPERTIES)]

    def item(self, timeout=10):
        """The registered item as (bus name, object path), once there is one."""
        entry = wait_until(lambda: self.registered_items(), timeout, "the item to register")[0]
        name, path = entry.split("/", 1)
        return name, "/" + path

    def item_properties(self):
        name, path = self.item()
        item = self.probe().get_object(name, path, introspect=False)
        return item.GetAll(ITEM, dbus_interface=PROPERTIES)

    def menu_entries(self):
        """The menu's top level as a list of dicts with id, type, label,
        enabled, shortcut."""
        name, _ = self.item()
        menu_path = self.item_properties()["Menu"]
        menu = self.probe().get_object(name, menu_path, introspect=False)
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        entries = []
        for child_id, props, _ in children:
            entries.append({
                "id": int(child_id),
                "type": str(props.get("type", "standard")),
                "label": str(props.get("label", "")),
                "enabled": bool(props.get("enabled", True)),
                "shortcut": [[str(k) for k in keys] for keys in props.get("shortcut", [])],
            })
        return entries

    def click(self, entry_id):
        name, _ = self.item()
        menu = self.probe().get_object(name, self.item_properties()["Menu"], introspect=False)
        menu.Event(dbus.Int32(entry_id), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)

    def activate(self, x=300, y=10):
        """A left click on the item, as a host sends it."""
        name, path = self.item()
        item = self.probe().get_object(name, path, introspect=False)
        item.Activate(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM)

    def visible_windows(self, pid):
        """The X windows of process `pid` that are on screen."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), ""], env=self.env,
                               capture_output=True, text=True)
        return set(found.stdout.split())

    def status_line(self):
        return self.menu_entries()[2]["label"]

    def icon(self):
        """(IconName, sizes of IconPixmap, tooltip title)."""
        props = self.item_properties()
        sizes = [(int(w), int(h)) for w, h, _ in props["IconPixmap"]]
        return str(props["IconName"]), sizes, str(props["ToolTip"][2])
