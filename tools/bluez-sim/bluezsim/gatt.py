"""A GATT application as bluetoothd parses it from GetManagedObjects.

parse_application() takes the reply of the app's ObjectManager and returns
the services it declares, or raises BluezError with the message bluetoothd
5.66 gives for the same input.
"""

import itertools
from dataclasses import dataclass, field

import dbus

from . import names, uuids
from .errors import BluezError

CHRC_FLAGS = {
    "broadcast", "read", "write-without-response", "write", "notify",
    "indicate", "authenticated-signed-writes", "extended-properties",
    "reliable-write", "writable-auxiliaries", "encrypt-read",
    "encrypt-write", "encrypt-notify", "encrypt-indicate",
    "encrypt-authenticated-read", "encrypt-authenticated-write",
    "encrypt-authenticated-notify", "encrypt-authenticated-indicate",
    "secure-read", "secure-write", "secure-notify", "secure-indicate",
    "authorize",
}
DESC_FLAGS = {
    "read", "write", "encrypt-read", "encrypt-write",
    "encrypt-authenticated-read", "encrypt-authenticated-write",
    "secure-read", "secure-write", "authorize",
}
RESERVED_SERVICES = {uuids.normalize("1800"), uuids.normalize("1801")}

_handles = itertools.count(0x0010)


@dataclass(eq=False)  # identity: phones keep sets of them
class Characteristic:
    path: str
    uuid: str
    flags: frozenset
    service: "Service" = None
    subscribers: int = 0  # devices whose CCC is on (bluetoothd's ntfy_cnt)
    # The app declared NotifyAcquired (any value): subscriptions ask it for
    # a socket with AcquireNotify first.
    notify_acquired: bool = False
    # Notify sockets by device path, oldest first; with one socket per
    # characteristic it sits under the path of the device that acquired it.
    sockets: dict = field(default_factory=dict)

    @property
    def notifiable(self):
        return bool(self.flags & {"notify", "indicate", "encrypt-notify",
                                  "encrypt-indicate", "encrypt-authenticated-notify",
                                  "encrypt-authenticated-indicate",
                                  "secure-notify", "secure-indicate"})

    @property
    def indicates(self):
        return any(f.endswith("indicate") for f in self.flags) and \
            not any(f.endswith("notify") for f in self.flags)

    @property
    def writable(self):
        return bool(self.flags & {"write", "encrypt-write", "encrypt-authenticated-write",
                                  "secure-write", "reliable-write"})

    @property
    def write_without_response(self):
        return "write-without-response" in self.flags

    @property
    def readable(self):
        return bool(self.flags & {"read", "encrypt-read", "encrypt-authenticated-read",
                                  "secure-read"})


@dataclass(eq=False)
class Service:
    path: str
    uuid: str
    primary: bool
    characteristics: list = field(default_factory=list)


@dataclass
class Parsed:
    services: list
    handle_writes: list  # (path, interface, handle) that need Properties.Set


def _typed(props, key, dbus_type, required=True):
    """The property if it has the D-Bus type bluetoothd expects."""
    if key not in props:
        if required:
            raise ValueError(f"{key} missing")
        return None
    value = props[key]
    if not isinstance(value, dbus_type):
        raise ValueError(f"{key} has the wrong type")
    return value


def _string_list(props, key):
    value = _typed(props, key, dbus.Array)
    if value.signature != "s" or not all(isinstance(v, dbus.String) for v in value):
        raise ValueError(f"{key} is not as")
    return [str(v) for v in value]


def _uuid(props):
    uuid = uuids.normalize(_typed(props, "UUID", dbus.String))
    if uuid is None:
        raise ValueError("UUID does not parse")
    return uuid


def _handle(path, interface, props, writes):
    handle = _typed(props, "Handle", dbus.UInt16, required=False)
    if handle is not None and int(handle) == 0:
        writes.append((path, interface, next(_handles)))


def _under(root, path):
    return root == "/" or path == root or path.startswith(root + "/")


def parse_application(root, objects):
    """Services of the app at root, from its GetManagedObjects reply."""
    objects = {str(p): ifaces for p, ifaces in objects.items() if _under(root, str(p))}
    if not objects:
        raise BluezError("Failed", "No object received")
    writes = []
    try:
        services = {}
        for path, ifaces in objects.items():
            props = ifaces.get(names.GATT_SERVICE)
            if props is None:
                continue
            uuid = _uuid(props)
            if uuid in RESERVED_SERVICES:
                raise ValueError("reserved service")
            primary = _typed(props, "Primary", dbus.Boolean)
            if "Includes" in props:
                includes = _typed(props, "Includes", dbus.Array)
                if includes.signature != "o":
                    raise ValueError("Includes is not ao")
            _handle(path, names.GATT_SERVICE, props, writes)
            services[path] = Service(path, uuid, bool(primary))
        characteristics = {}
        for path, ifaces in objects.items():
            props = ifaces.get(names.GATT_CHRC)
            if props is None:
                continue
            uuid = _uuid(props)
            service = services.get(str(_typed(props, "Service", dbus.ObjectPath)))
            if service is None:
                raise ValueError("characteristic outside the app's services")
            flags = _string_list(props, "Flags")
            if not set(flags) <= CHRC_FLAGS:
                raise ValueError("Invalid characteristic flag")
            if "Value" in props:
                _typed(props, "Value", dbus.Array)
            _handle(path, names.GATT_CHRC, props, writes)
            chrc = Characteristic(path, uuid, frozenset(flags), service,
                                  notify_acquired="NotifyAcquired" in props)
            service.characteristics.append(chrc)
            characteristics[path] = chrc
        for path, ifaces in objects.items():
            props = ifaces.get(names.GATT_DESC)
            if props is None:
                continue
            _uuid(props)
            if str(_typed(props, "Characteristic", dbus.ObjectPath)) not in characteristics:
                raise ValueError("descriptor outside the app's characteristics")
            if not set(_string_list(props, "Flags")) <= DESC_FLAGS:
                raise ValueError("Invalid descriptor flag")
            _handle(path, names.GATT_DESC, props, writes)
        if not services:
            raise ValueError("no service")
    except ValueError:
        raise BluezError("Failed", "No valid service object found") from None
    return Parsed(sorted(services.values(), key=lambda s: s.path), writes)
