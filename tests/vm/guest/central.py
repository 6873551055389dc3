#!/usr/bin/env python3
"""The phone's side of the real-stack check, run inside the guest.

Starts the stand-in add-on and the peripheral under test on hci0, then acts
as the phone on hci1 through bluetoothd's own GATT client over D-Bus: scans,
connects, subscribes, writes request frames and rebuilds the reply frames
from the notifications. Each check writes one line to the results file as
soon as it ends ("PASS <name>" or "FAIL <name>: <why>"), so a guest that is
stopped by its watchdog still reports what it got through.
"""

import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

SERVICE = "a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"
REQUEST = "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01"
RESPONSE = "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"
PERIPHERAL_ADAPTER = "/org/bluez/hci0"
CENTRAL_ADAPTER = "/org/bluez/hci1"

READY = "Bereit — warte aufs iPhone"
CONNECTED = "Verbunden mit iPhone"
BLUETOOTH_OFF = "Bluetooth ist aus"
ADDON_DOWN = {"result": None, "error": "Anki antwortet nicht. Läuft es gerade?"}

ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Failure(Exception):
    pass


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def log(text):
    print(f"[{uptime():7.2f} s] {text}", flush=True)


def pattern(size):
    """The stand-in's body for "body_size": byte i is i % 251."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


class Results:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def check(self, name, action):
        """Runs one check; True when it passed."""
        started = uptime()
        log(f"check: {name}")
        try:
            action()
            line = f"PASS {name} ({uptime() - started:.1f} s)"
        except Exception as error:  # a check's fault never stops the run
            line = f"FAIL {name}: {type(error).__name__}: {error}"
        log(line)
        self.file.write(line + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())
        return line.startswith("PASS")


class Loop:
    """Waits on the GLib main loop, so D-Bus signals keep arriving."""

    def __init__(self):
        self.context = GLib.MainContext.default()
        GLib.timeout_add(100, lambda: True)  # wakes every wait at least this often

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {timeout} s")
            self.context.iteration(True)

    def pause(self, seconds):
        deadline = time.monotonic() + seconds
        self.wait_for(lambda: time.monotonic() > deadline, seconds + 1, "pause")


class StatusFile:
    """The bridge's status file: timestamp, status text, "Anki-Port: N"."""

    def __init__(self, path, port):
        self.path = path
        self.port = port

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("utf-8").split("\n")
        except (OSError, UnicodeDecodeError):
            return None

    def wait_for(self, loop, text, timeout=30):
        loop.wait_for(lambda: (self.lines() or [None, None])[1:2] == [text], timeout,
                      f"status {text!r} in the status file (it holds {self.lines()!r})")
        lines = self.lines()
        if len(lines) != 4 or lines[3] != "":
            raise Failure(f"not three lines ended by line feeds: {lines!r}")
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", lines[0]):
            raise Failure(f"timestamp {lines[0]!r}")
        if lines[2] != f"Anki-Port: {self.port}":
            raise Failure(f"third line {lines[2]!r}")


class Addon:
    """The stand-in add-on process on a fixed port once the first run chose one."""

    def __init__(self, logs):
        self.logs = logs
        self.port = 0
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [sys.executable, "addon_standin.py", "--port", str(self.port),
             "--log", os.path.join(self.logs, "addon-requests.log")],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise Failure(f"stand-in add-on said {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Central:
    """The phone, on hci1, through bluetoothd's GATT client."""

    def __init__(self, bus, loop):
        self.bus = bus
        self.loop = loop
        self.device = None
        self.request = None
        self.response = None
        self.inbox = bytearray()
        self.notifications = 0
        self.largest_notification = 0
        self.receiver = None

    def objects(self):
        manager = dbus.Interface(self.bus.get_object("org.bluez", "/"),
                                 "org.freedesktop.DBus.ObjectManager")
        return manager.GetManagedObjects()

    def adapter(self, path=CENTRAL_ADAPTER):
        return dbus.Interface(self.bus.get_object("org.bluez", path), ADAPTER)

    def set_powered(self, path, on):
        properties = dbus.Interface(self.bus.get_object("org.bluez", path), PROPERTIES)
        properties.Set(ADAPTER, "Powered", dbus.Boolean(on))

    def device_property(self, name):
        properties = dbus.Interface(self.bus.get_object("org.bluez", self.device), PROPERTIES)
        return properties.Get(DEVICE, name)

    def peripherals(self):
        """Devices seen by hci1 that advertise the service: path → properties."""
        found = {}
        for path, interfaces in self.objects().items():
            device = interfaces.get(DEVICE)
            if (device and path.startswith(CENTRAL_ADAPTER + "/")
                    and SERVICE in [str(u).lower() for u in device.get("UUIDs", [])]):
                found[str(path)] = device
        return found

    def forget(self):
        """Removes what bluetoothd remembers, so the next scan must see a fresh
        advertisement rather than a cached device."""
        for path in self.peripherals():
            self.adapter().RemoveDevice(dbus.ObjectPath(path))
        self.device = None

    def discover(self, timeout=60):
        """Scans until the service's advertisement with a name is seen.
        The emulated controller reports an advertiser once per scan start and
        the report can be lost, so the scan is restarted every few seconds."""
        adapter = self.adapter()
        adapter.SetDiscoveryFilter({"UUIDs": dbus.Array([SERVICE], signature="s"),
                                    "Transport": "le"})
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                adapter.StartDiscovery()
                try:
                    found = self.loop.wait_for(
                        lambda: {p: d for p, d in self.peripherals().items() if "Name" in d},
                        5, "advertisement")
                except Failure:
                    adapter.StopDiscovery()
                    continue
                self.device, properties = next(iter(found.items()))
                return properties
            raise Failure(f"no advertisement of the service within {timeout} s")
        finally:
            try:
                adapter.StopDiscovery()
            except dbus.DBusException:
                pass  # not discovering any more

    def connect(self, attempts=3):
        device = dbus.Interface(self.bus.get_object("org.bluez", self.device), DEVICE)
        for attempt in range(attempts):
            try:
                device.Connect(timeout=40)
                break
            except dbus.DBusException as error:
                log(f"connect attempt {attempt + 1}: {error}")
                if attempt == attempts - 1:
                    raise
                self.loop.pause(1)
        self.loop.wait_for(lambda: self.device_property("ServicesResolved"), 30,
                           "ServicesResolved")
        self.request = self.response = None
        for path, interfaces in self.objects().items():
            characteristic = interfaces.get(CHARACTERISTIC)
            if characteristic and path.startswith(self.device + "/"):
                uuid = str(characteristic["UUID"]).lower()
                if uuid == REQUEST:
                    self.request = path
                elif uuid == RESPONSE:
                    self.response = path
        if not self.request or not self.response:
            raise Failure("the service lacks its request or response characteristic")

    def subscribe(self):
        if self.receiver:
            self.receiver.remove()
        self.inbox.clear()
        self.receiver = self.bus.add_signal_receiver(
            self.on_changed, signal_name="PropertiesChanged", dbus_interface=PROPERTIES,
            bus_name="org.bluez", path=self.response, byte_arrays=True)
        characteristic = dbus.Interface(self.bus.get_object("org.bluez", self.response),
                                        CHARACTERISTIC)
        characteristic.StartNotify()
        self.loop.wait_for(lambda: self.characteristic_property(self.response, "Notifying"),
                           10, "Notifying")

    def characteristic_property(self, path, name):
        properties = dbus.Interface(self.bus.get_object("org.bluez", path), PROPERTIES)
        return properties.Get(CHARACTERISTIC, name)

    def on_changed(self, interface, changed, invalidated):
        if interface == CHARACTERISTIC and "Value" in changed:
            value = bytes(changed["Value"])
            self.inbox += value
            self.notifications += 1
            self.largest_notification = max(self.largest_notification, len(value))

    def write(self, data, kind):
        characteristic = dbus.Interface(self.bus.get_object("org.bluez", self.request),
                                        CHARACTERISTIC)
        characteristic.WriteValue(dbus.Array(data, signature="y"),
                                  {"type": dbus.String(kind)}, timeout=10)

    def take_frame(self):
        if len(self.inbox) < 4:
            return None
        length = struct.unpack(">I", self.inbox[:4])[0]
        if len(self.inbox) < 4 + length:
            return None
        payload = bytes(self.inbox[4:4 + length])
        del self.inbox[:4 + length]
        return payload

    def exchange(self, payload, pieces=((None, "request"),), timeout=30):
        """Writes payload's frame cut into pieces (size, write type; a size of
        None takes the rest) and returns the payload of the one reply frame."""
        try:
            if self.inbox:
                raise Failure(f"{len(self.inbox)} stray bytes before the request")
            data = frame(payload)
            offset = 0
            for size, kind in pieces:
                end = len(data) if size is None else offset + size
                self.write(data[offset:end], kind)
                offset = end
            if offset != len(data):
                raise Failure("the pieces do not cover the frame")
            reply = self.loop.wait_for(self.take_frame, timeout, "complete reply frame")
            self.loop.pause(0.3)  # anything after the frame would be a fault
            if self.inbox:
                raise Failure(f"{len(self.inbox)} bytes after the reply frame")
            return reply
        except Exception:
            self.resubscribe()
            raise

    def resubscribe(self):
        """After a failed exchange: subscribing anew makes the peripheral drop a
        half-received request, so the next check starts clean."""
        characteristic = dbus.Interface(self.bus.get_object("org.bluez", self.response),
                                        CHARACTERISTIC)
        try:
            characteristic.StopNotify()
            self.loop.pause(0.5)
            self.inbox.clear()
            characteristic.StartNotify()
            self.loop.pause(0.5)
        except dbus.DBusException as error:
            log(f"resubscribing failed: {error}")

    def disconnect(self):
        device = dbus.Interface(self.bus.get_object("org.bluez", self.device), DEVICE)
        device.Disconnect()
        self.wait_disconnected()

    def wait_disconnected(self, timeout=20):
        self.loop.wait_for(lambda: not self.device_property("Connected"), timeout,
                           "disconnection")


class Subject:
    """The peripheral under test on hci0: velloro-bridge, or the control."""

    def __init__(self, target, addon, logs):
        self.target = target
        home = "/run/vm/home"
        self.data = os.path.join(home, ".local/share")
        config = os.path.join(self.data, "Anki2/addons21/velloro_connect/user_files")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "config.json"), "w") as f:
            json.dump({"port": addon.port}, f)
        runtime = "/run/vm/runtime"
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        if target == "bridge":
            command = ["./velloro-bridge"]
            self.status = StatusFile(os.path.join(self.data, "VelloroBridge/status.txt"),
                                     addon.port)
        else:
            command = [sys.executable, "peripheral.py", "--port", str(addon.port)]
            self.status = None
        self.log = open(os.path.join(logs, f"{target}.log"), "w")
        self.process = subprocess.Popen(command, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def alive(self):
        code = self.process.poll()
        if code is not None:
            self.log.flush()
            with open(self.log.name, errors="replace") as f:
                tail = " | ".join(f.read().splitlines()[-5:])
            raise Failure(f"{self.target} exited with {code}: {tail}")


def advertising_instances():
    info = subprocess.run(["btmgmt", "--index", "0", "advinfo"], capture_output=True,
                          text=True, timeout=10).stdout
    found = re.search(r"Instances list with (\d+) item", info)
    return int(found.group(1)) if found else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=["bridge", "control"], required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--logs", required=True)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = Loop()
    results = Results(args.results)
    central = Central(bus, loop)
    addon = Addon(args.logs)
    addon.start()
    log(f"stand-in add-on on port {addon.port}")

    central.set_powered(PERIPHERAL_ADAPTER, True)
    subject = Subject(args.target, addon, args.logs)
    status = subject.status

    def expect_status(name, text):
        if status:
            results.check(f"status file shows {text!r} {name}",
                          lambda: status.wait_for(loop, text))

    def launched():
        subject.alive()
        loop.wait_for(advertising_instances, 40, "advertising instance on hci0")
    if not results.check("peripheral advertises on hci0", launched):
        return
    expect_status("after launch", READY)
    central.set_powered(CENTRAL_ADAPTER, True)

    def found():
        properties = central.discover()
        name = str(properties.get("Name"))
        if name != socket.gethostname():
            raise Failure(f"advertised name {name!r}, computer name {socket.gethostname()!r}")
    if not results.check("advertisement found by service UUID carries the computer's name",
                         found):
        return

    def connected():
        central.connect()
        central.subscribe()
    if not results.check("central connects and subscribes", connected):
        return
    expect_status("after subscribing", CONNECTED)

    def message(size):
        """A JSON request of exactly size bytes, with multi-byte characters."""
        head = json.dumps({"action": "deckNames", "note": ""}, ensure_ascii=False)
        filler = "ü" * ((size - len(head)) // 2) + "x" * ((size - len(head)) % 2)
        return head.replace('""', f'"{filler}"').encode("utf-8")

    # A write with response carries at most 512 bytes (an attribute value's
    # limit), one without response at most MTU - 3.
    cases = [
        ("one write with response", 300, ((None, "request"),)),
        ("one write without response", 500, ((None, "command"),)),
        ("length prefix split over writes with response", 1200,
         ((1, "request"), (2, "request"), (500, "request"), (500, "request"),
          (None, "request"))),
        ("many writes without response", 2000,
         ((3, "command"), (17, "command"), (480, "command"), (500, "command"),
          (500, "command"), (None, "command"))),
        ("mixed write types", 900, ((4, "command"), (500, "request"), (None, "command"))),
    ]
    for name, size, pieces in cases:
        def echoed(request=message(size), pieces=pieces):
            reply = central.exchange(request, pieces)
            if reply != request:
                raise Failure(f"reply {reply[:80]!r}… ({len(reply)} bytes)")
        results.check(f"request frame in {name} gives the reply frame", echoed)

    def large():
        size = 150_000
        started = time.monotonic()
        request = json.dumps({"standin": {"body_size": size}}).encode()
        reply = central.exchange(request, timeout=90)
        seconds = time.monotonic() - started
        log(f"large reply: {len(reply)} bytes in {seconds:.1f} s, "
            f"{central.notifications} notifications so far, "
            f"largest {central.largest_notification} bytes")
        expected = pattern(size)
        if reply != expected:
            first = next((i for i, (a, b) in enumerate(zip(reply, expected)) if a != b),
                         min(len(reply), size))
            raise Failure(f"{len(reply)} bytes, first difference at byte {first}")
    results.check("reply of 150000 bytes arrives whole and in order", large)

    def addon_down():
        addon.stop()
        try:
            reply = central.exchange(b'{"action":"deckNames"}', timeout=40)
            try:
                answer = json.loads(reply.decode("utf-8"))
            except ValueError:
                raise Failure(f"reply is no JSON: {reply[:200]!r}")
            if answer != ADDON_DOWN:
                raise Failure(f"reply {answer!r}")
        finally:
            addon.start()
    results.check("add-on down gives the German error reply", addon_down)

    def addon_back():
        reply = central.exchange(message(400))
        if reply != message(400):
            raise Failure(f"reply {reply[:80]!r}")
    results.check("add-on back: the next request is relayed", addon_back)

    def reconnected():
        central.disconnect()
        if status:
            status.wait_for(loop, READY)
        central.forget()
        central.discover()
        central.connect()
        central.subscribe()
        if status:
            status.wait_for(loop, CONNECTED)
        reply = central.exchange(message(400), ((10, "request"), (None, "command")))
        if reply != message(400):
            raise Failure(f"reply {reply[:80]!r}")
    results.check("disconnect and reconnect: the next request works "
                  "(status Bereit, then Verbunden)", reconnected)

    def power_cycled():
        central.set_powered(PERIPHERAL_ADAPTER, False)
        central.wait_disconnected()
        if status:
            status.wait_for(loop, BLUETOOTH_OFF)
        central.set_powered(PERIPHERAL_ADAPTER, True)
        if status:
            status.wait_for(loop, READY)
        loop.wait_for(advertising_instances, 20, "advertising instance on hci0 again")
        central.forget()
        central.discover()
        central.connect()
        central.subscribe()
        if status:
            status.wait_for(loop, CONNECTED)
        reply = central.exchange(message(400))
        if reply != message(400):
            raise Failure(f"reply {reply[:80]!r}")
    results.check("adapter off and on: the service comes back and relays "
                  "(status Bluetooth ist aus, Bereit, Verbunden)", power_cycled)

    results.check(f"{args.target} still running after every check", subject.alive)


if __name__ == "__main__":
    main()
