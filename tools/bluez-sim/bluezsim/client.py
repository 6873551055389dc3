"""Client of the simulator's control interface, for tests and simctl.

Blocking calls on a connection of its own; needs no main loop. Times are in
seconds here, milliseconds on the bus.
"""

import contextlib
import subprocess
from pathlib import Path

import dbus
import dbus.bus

from . import names

SIMULATOR = Path(__file__).resolve().parents[1] / "bluez-sim"
CALL_MARGIN_S = 5  # a waiting call's D-Bus time-out beyond its own


@contextlib.contextmanager
def start_simulator(address, *args, stderr=None):
    """Runs bluez-sim on the bus until the block ends; yields the process."""
    process = subprocess.Popen([SIMULATOR, "--bus", address, *args], stdout=subprocess.PIPE,
                               stderr=stderr, text=True)
    try:
        if process.stdout.readline().strip() != "READY":
            raise RuntimeError("bluez-sim did not start")
        yield process
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


class Sim:
    """The control interface of a running simulator."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)
        self.proxy = dbus.Interface(self.conn.get_object(names.CONTROL, names.CONTROL_PATH,
                                                         introspect=False),
                                    names.CONTROL_IFACE)

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_powered(self, powered):
        self.proxy.SetPowered(powered)

    def remove_adapter(self, name="hci0"):
        self.proxy.RemoveAdapterNamed(name)

    def add_adapter(self, name="hci0"):
        self.proxy.AddAdapterNamed(name)

    def vanish(self):
        self.proxy.Vanish()

    def come_back(self):
        self.proxy.Return()

    def set_hostnames(self, pretty, static="velloro-test"):
        self.proxy.SetHostnames(pretty, static)

    def advertising(self):
        return [_plain(a) for a in self.proxy.Advertising()]

    def applications(self):
        return [_plain(a) for a in self.proxy.Applications()]

    def wait(self, what, timeout=10):
        """True once `what` holds (advertising, not-advertising, application,
        no-application), False after the time-out."""
        return bool(self.proxy.Wait(what, int(timeout * 1000),
                                    timeout=timeout + CALL_MARGIN_S))

    def connect(self, address, mtu=names.DEFAULT_MTU, name="iPhone", bonded=False, scan=5,
                adapter=None):
        """A phone connects once it sees an advert (on `adapter`, else on
        any), looking for up to `scan` s."""
        options = {"mtu": dbus.UInt16(mtu), "name": name, "bonded": dbus.Boolean(bonded),
                   "scan_ms": dbus.UInt32(int(scan * 1000))}
        if adapter:
            options["adapter"] = adapter
        path = self.proxy.Connect(address, dbus.Dictionary(options, signature="sv"),
                                  timeout=scan + CALL_MARGIN_S)
        return Phone(self, str(path), bonded)

    def connect_keyboard(self, address, name="Keyboard"):
        """A keyboard the computer connects to, advertising or not."""
        path = self.proxy.Connect(address, dbus.Dictionary(
            {"kind": "keyboard", "name": name}, signature="sv"))
        return Phone(self, str(path))

    def events(self, since=0):
        return [(int(n), str(t)) for n, t in self.proxy.Events(since)]

    def hold_acquire_replies(self, holding=True):
        """Holds the app's AcquireNotify answers unread (True) until released
        (False), when they are handled in order with the state of then."""
        self.proxy.HoldAcquireReplies(holding)

    def refuse_next_socket(self):
        """The next socket the app answers AcquireNotify with is taken as
        unusable: closed unread, StartNotify instead."""
        self.proxy.RefuseNextSocket()


class Phone:
    """One simulated phone, by its Device1 path."""

    def __init__(self, sim, path, bonded=False):
        self.sim = sim
        self.path = path
        self.bonded = bonded

    @property
    def _proxy(self):
        return self.sim.proxy

    def disconnect(self):
        self._proxy.Disconnect(self.path)

    def disconnect_then_write(self, value):
        """The link drops; a write sent just before reaches the app after
        the disconnect was announced."""
        self._proxy.DisconnectThenWrite(self.path, dbus.ByteArray(bytes(value)))

    def reconnect(self, mtu=names.DEFAULT_MTU):
        """Connects again, bonded as before, on the same adapter."""
        address = self.path.rsplit("/dev_", 1)[1].replace("_", ":")
        adapter = self.path.split("/")[3]
        return self.sim.connect(address, mtu=mtu, bonded=self.bonded, adapter=adapter)

    def set_mtu(self, mtu):
        self._proxy.SetMtu(self.path, dbus.UInt16(mtu))

    def subscribe(self, uuid=""):
        self._proxy.Subscribe(self.path, uuid)

    def unsubscribe(self, uuid=""):
        self._proxy.Unsubscribe(self.path, uuid)

    def pause_reading(self, paused=True, uuid=""):
        """Holds (or releases) the notify socket serving this phone unread."""
        self._proxy.PauseReading(self.path, uuid, paused)

    def write(self, value, uuid="", kind=None):
        """One ATT write; "" on success, else the ATT error as "0xNN"."""
        return str(self._proxy.Write(self.path, uuid, dbus.ByteArray(bytes(value)),
                                     _write_options(kind, None),
                                     timeout=names.ATTRIBUTE_TIMEOUT_S + CALL_MARGIN_S))

    def write_frame(self, payload, uuid="", chunk=None, kind=None, timeout=60):
        """Frames the payload and writes it in chunks (default MTU - 3)."""
        return str(self._proxy.WriteFrame(self.path, uuid, dbus.ByteArray(bytes(payload)),
                                          _write_options(kind, chunk), timeout=timeout))

    def read(self, uuid=""):
        return bytes(self._proxy.Read(self.path, uuid, byte_arrays=True,
                                      timeout=names.ATTRIBUTE_TIMEOUT_S + CALL_MARGIN_S))

    def frames(self):
        return [bytes(f) for f in self._proxy.Frames(self.path, byte_arrays=True)]

    def wait_frames(self, count, timeout=10):
        """Takes `count` reply frames, waiting up to `timeout` seconds for them;
        raises dbus.DBusException (…Error.Timeout) when they do not come."""
        return [bytes(f) for f in self._proxy.WaitFrames(
            self.path, count, int(timeout * 1000), byte_arrays=True,
            timeout=timeout + CALL_MARGIN_S)]

    def received(self):
        return {str(k): int(v) for k, v in self._proxy.Received(self.path).items()}

    def request(self, payload, timeout=10, **write_options):
        """Writes one request frame and returns the next reply frame."""
        result = self.write_frame(payload, **write_options)
        if result:
            raise RuntimeError("write failed with ATT error " + result)
        return self.wait_frames(1, timeout)[0]


def _write_options(kind, chunk):
    options = {}
    if kind:
        options["type"] = kind
    if chunk:
        options["chunk"] = dbus.UInt32(chunk)
    return dbus.Dictionary(options, signature="sv")


def _plain(value):
    """dbus-python values as plain Python ones."""
    if isinstance(value, dbus.ByteArray):
        return bytes(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, dbus.Array)):
        if getattr(value, "signature", None) == "y":
            return bytes(value)
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int,)):
        return int(value)
    return value
