"""Exported objects with org.freedesktop.DBus.Properties, as bluetoothd has them."""

import dbus
import dbus.service

from . import names
from .errors import BluezError


class PropertyObject(dbus.service.Object):
    """An object whose properties live in self.props[interface][name].

    Subclasses register writable properties in self.setters; a setter gets
    the new value, checks its type and applies it (raising BluezError).
    """

    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.path = path
        self.props = {}
        self.setters = {}

    def update(self, interface, **changes):
        """Changes properties and signals what really changed."""
        current = self.props[interface]
        changed = {k: v for k, v in changes.items() if current.get(k) != v}
        if not changed:
            return
        current.update(changed)
        self.PropertiesChanged(interface, changed, dbus.Array([], signature="s"))

    @dbus.service.method(names.PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.props[interface][name]
        except KeyError:
            raise BluezError("InvalidArguments", f"No such property '{name}'") from None

    @dbus.service.method(names.PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in self.props:
            raise BluezError("InvalidArguments", f"No such interface '{interface}'")
        return dbus.Dictionary(self.props[interface], signature="sv")

    @dbus.service.method(names.PROPERTIES, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        setter = self.setters.get((interface, name))
        if setter is None:
            raise BluezError("InvalidArguments", f"Property '{name}' is not writable")
        setter(value)

    @dbus.service.signal(names.PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass
