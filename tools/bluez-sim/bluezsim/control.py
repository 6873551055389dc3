"""The control interface, org.velloro.BluezSim1, on a connection that outlives
every run of the simulated bluetoothd."""

import time

import dbus
import dbus.service
from gi.repository import GLib

from . import names, uuids
from .daemon import adapter_path
from .errors import ControlError
from .framing import frame

POLL_MS = 10
SCAN_MS = 5000  # how long a phone looks for an advert before it gives up


def _uuid(text, default):
    uuid = uuids.normalize(text) if text else default
    if uuid is None:
        raise ControlError("Invalid", f"not a UUID: {text}")
    return uuid


class Control(dbus.service.Object):
    def __init__(self, conn, log, host, start_bluez):
        super().__init__(conn, names.CONTROL_PATH)
        self.log = log
        self.host = host
        self.start_bluez = start_bluez  # (first run?) → a new Bluez run
        self.bluez = start_bluez(True)
        log.listeners.append(lambda seq, text: self.Event(seq, text))

    def _run(self):
        if self.bluez is None:
            raise ControlError("NoAdapter", "bluetoothd is gone")
        return self.bluez

    # -- the adapter and the daemon

    @dbus.service.method(names.CONTROL_IFACE, in_signature="b")
    def SetPowered(self, powered):
        self._run().set_powered(bool(powered))

    @dbus.service.method(names.CONTROL_IFACE)
    def RemoveAdapter(self):
        self._run().remove_adapter()

    @dbus.service.method(names.CONTROL_IFACE)
    def AddAdapter(self):
        self._run().add_adapter()

    @dbus.service.method(names.CONTROL_IFACE, in_signature="s")
    def RemoveAdapterNamed(self, name):
        self._run().remove_adapter(str(name))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="s")
    def AddAdapterNamed(self, name):
        self._run().add_adapter(str(name))

    @dbus.service.method(names.CONTROL_IFACE)
    def Vanish(self):
        self._run().shutdown()
        self.bluez = None

    @dbus.service.method(names.CONTROL_IFACE)
    def Return(self):
        if self.bluez is not None:
            raise ControlError("Invalid", "bluetoothd is running")
        self.bluez = self.start_bluez(False)

    @dbus.service.method(names.CONTROL_IFACE, in_signature="ss")
    def SetHostnames(self, pretty, static):
        self.host.set(PrettyHostname=pretty, StaticHostname=static, Hostname=static)

    def host_changed(self):
        if self.bluez:
            self.bluez.host_changed()

    # -- what apps registered

    @dbus.service.method(names.CONTROL_IFACE, out_signature="aa{sv}")
    def Advertising(self):
        adverts = self.bluez.on_air() if self.bluez else []
        return dbus.Array([dbus.Dictionary({
            "owner": a.owner, "path": a.path, "adapter": adapter.rsplit("/", 1)[1],
            "type": a.type,
            "service_uuids": dbus.Array(a.service_uuids, signature="s"),
            "local_name": a.name.decode("utf-8", "replace"),
            "local_name_bytes": dbus.ByteArray(a.name),
            "name_shortened": dbus.Boolean(a.name_shortened),
            "discoverable": dbus.Boolean(a.discoverable),
        }, signature="sv") for adapter, a in adverts], signature="a{sv}")

    @dbus.service.method(names.CONTROL_IFACE, out_signature="aa{sv}")
    def Applications(self):
        apps = self.bluez.apps.values() if self.bluez else []
        return dbus.Array([dbus.Dictionary({
            "owner": a.owner, "path": a.path, "adapter": a.adapter.rsplit("/", 1)[1],
            "services": dbus.Array([s.uuid for s in a.services], signature="s"),
            "characteristics": dbus.Array([c.uuid for c in a.characteristics()],
                                          signature="s"),
        }, signature="sv") for a in apps], signature="a{sv}")

    @dbus.service.method(names.CONTROL_IFACE, in_signature="su", out_signature="b",
                         async_callbacks=("ok", "err"))
    def Wait(self, what, timeout_ms, ok, err):
        conditions = {
            "advertising": lambda b: bool(b and b.on_air()),
            "not-advertising": lambda b: not (b and b.on_air()),
            "application": lambda b: bool(b and b.apps),
            "no-application": lambda b: not (b and b.apps),
        }
        if what not in conditions:
            raise ControlError("Invalid", f"cannot wait for {what}")
        self._poll(lambda: conditions[what](self.bluez), timeout_ms, ok)

    def _poll(self, condition, timeout_ms, done):
        """done(True) once condition() holds, done(False) after timeout_ms."""
        deadline = time.monotonic() + timeout_ms / 1000

        def check():
            if condition():
                done(True)
            elif time.monotonic() >= deadline:
                done(False)
            else:
                return True
            return False
        if check():
            GLib.timeout_add(POLL_MS, check)

    # -- phones

    @dbus.service.method(names.CONTROL_IFACE, in_signature="sa{sv}", out_signature="o",
                         async_callbacks=("ok", "err"))
    def Connect(self, address, options, ok, err):
        mtu = int(options.get("mtu", names.DEFAULT_MTU))
        if not 23 <= mtu <= 517:
            raise ControlError("Invalid", "the ATT MTU is 23 to 517")
        kind = str(options.get("kind", "phone"))
        if kind not in ("phone", "keyboard"):
            raise ControlError("Invalid", "kind is phone or keyboard")
        keyboard = kind == "keyboard"
        wanted = adapter_path(str(options["adapter"])) if "adapter" in options else None

        def on_air():
            """The adapter a phone finds the peripheral on, or None."""
            adverts = self.bluez.on_air(wanted) if self.bluez else []
            return min((adapter for adapter, _ in adverts), default=None)

        def scanned(found):
            if not found:
                err(ControlError("NotConnected", "nothing is advertising"))
                return
            try:
                phone = self.bluez.connect(str(address).upper(), mtu,
                                           str(options.get("name",
                                                           "Keyboard" if keyboard else "iPhone")),
                                           bool(options.get("bonded", False)), keyboard,
                                           wanted or (names.ADAPTER_PATH if keyboard
                                                      else on_air()))
            except dbus.DBusException as error:
                err(error)
                return
            ok(dbus.ObjectPath(phone.path))
        if keyboard:
            # The computer connects to a keyboard: no advert needed.
            self._run()
            scanned(True)
            return
        # Like a phone's app, scan until the peripheral is on air.
        self._poll(lambda: on_air() is not None, int(options.get("scan_ms", SCAN_MS)), scanned)

    @dbus.service.method(names.CONTROL_IFACE, in_signature="o")
    def Disconnect(self, device):
        bluez = self._run()
        bluez.disconnect(bluez.connected_phone(device))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="oay", byte_arrays=True)
    def DisconnectThenWrite(self, device, value):
        bluez = self._run()
        bluez.disconnect_then_write(bluez.connected_phone(device), bytes(value))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="b")
    def HoldAcquireReplies(self, holding):
        self._run().hold_acquire_replies(bool(holding))

    @dbus.service.method(names.CONTROL_IFACE)
    def RefuseNextSocket(self):
        self._run().refuse_next_socket = True

    @dbus.service.method(names.CONTROL_IFACE, in_signature="oq")
    def SetMtu(self, device, mtu):
        self._run().phone(device).mtu = int(mtu)

    @dbus.service.method(names.CONTROL_IFACE, in_signature="os")
    def Subscribe(self, device, uuid):
        bluez = self._run()
        bluez.subscribe(bluez.connected_phone(device), _uuid(uuid, names.RESPONSE_UUID))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="os")
    def Unsubscribe(self, device, uuid):
        bluez = self._run()
        bluez.unsubscribe(bluez.connected_phone(device), _uuid(uuid, names.RESPONSE_UUID))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="osb")
    def PauseReading(self, device, uuid, paused):
        """Stops or resumes reading the notify socket that serves the device,
        so that the app's writes fill it."""
        bluez = self._run()
        phone = bluez.phone(device)
        _, chrc = bluez.characteristic(_uuid(uuid, names.RESPONSE_UUID), phone.adapter)
        sock = bluez.notify_socket(phone, chrc)
        if sock is None:
            raise ControlError("NotFound", f"no notify socket serves {device}")
        sock.set_paused(bool(paused))

    @dbus.service.method(names.CONTROL_IFACE, in_signature="osaya{sv}", out_signature="s",
                         async_callbacks=("ok", "err"), byte_arrays=True)
    def Write(self, device, uuid, value, options, ok, err):
        bluez = self._run()
        kind = str(options["type"]) if "type" in options else None
        bluez.write(bluez.connected_phone(device), _uuid(uuid, names.REQUEST_UUID),
                    bytes(value), kind, ok)

    @dbus.service.method(names.CONTROL_IFACE, in_signature="osaya{sv}", out_signature="s",
                         async_callbacks=("ok", "err"), byte_arrays=True)
    def WriteFrame(self, device, uuid, payload, options, ok, err):
        bluez = self._run()
        phone = bluez.connected_phone(device)
        uuid = _uuid(uuid, names.REQUEST_UUID)
        kind = str(options["type"]) if "type" in options else None
        chunk = int(options.get("chunk", phone.mtu - 3))
        if chunk <= 0:
            raise ControlError("Invalid", "chunk must be positive")
        stream = frame(payload)
        pieces = [stream[i:i + chunk] for i in range(0, len(stream), chunk)]

        def next_piece(result=""):
            if result or not pieces:
                ok(result)
                return
            if not phone.connected:
                err(ControlError("NotConnected", f"{device} disconnected"))
                return
            try:
                bluez.write(phone, uuid, pieces.pop(0), kind, next_piece)
            except dbus.DBusException as error:
                err(error)
        next_piece()

    @dbus.service.method(names.CONTROL_IFACE, in_signature="os", out_signature="ay",
                         async_callbacks=("ok", "err"))
    def Read(self, device, uuid, ok, err):
        bluez = self._run()
        bluez.read(bluez.connected_phone(device), _uuid(uuid, names.RESPONSE_UUID),
                   lambda value: ok(dbus.ByteArray(value)), err)

    @dbus.service.method(names.CONTROL_IFACE, in_signature="o", out_signature="aay")
    def Frames(self, device):
        return self._frames(self._run().phone(device).take())

    @dbus.service.method(names.CONTROL_IFACE, in_signature="ouu", out_signature="aay",
                         async_callbacks=("ok", "err"))
    def WaitFrames(self, device, count, timeout_ms, ok, err):
        def expired(have):
            err(ControlError("Timeout", f"{have} of {count} frames after {timeout_ms} ms"))
        self._run().phone(device).wait(int(count), int(timeout_ms),
                                       lambda frames: ok(self._frames(frames)), expired)

    @staticmethod
    def _frames(frames):
        return dbus.Array([dbus.ByteArray(f) for f in frames], signature="ay")

    @dbus.service.method(names.CONTROL_IFACE, in_signature="o", out_signature="a{sv}")
    def Received(self, device):
        stats = self._run().phone(device).snapshot()
        return dbus.Dictionary({k: dbus.UInt64(v) if k == "bytes" else dbus.UInt32(v)
                                for k, v in stats.items()}, signature="sv")

    @dbus.service.method(names.CONTROL_IFACE, in_signature="u", out_signature="a(us)")
    def Events(self, since):
        return dbus.Array(self.log.since(int(since)), signature="(us)")

    @dbus.service.signal(names.CONTROL_IFACE, signature="us")
    def Event(self, seq, text):
        pass
