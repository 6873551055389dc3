"""org.freedesktop.hostname1, the part of hostnamed that bluetoothd reads."""

import dbus
import dbus.service

from . import names
from .objects import PropertyObject


class Hostname(PropertyObject):
    """Host names; on_change() runs after each real change."""

    def __init__(self, conn, pretty, static, on_change):
        super().__init__(conn, names.HOSTNAME_PATH)
        self.on_change = on_change
        self.props = {names.HOSTNAME: {
            "Hostname": static, "StaticHostname": static, "PrettyHostname": pretty,
            "IconName": "computer", "Chassis": "desktop",
        }}

    def adapter_name(self):
        """bluetoothd's hostname plugin: the pretty name, else the static one."""
        props = self.props[names.HOSTNAME]
        return str(props["PrettyHostname"]) or str(props["StaticHostname"])

    def set(self, **changes):
        self.update(names.HOSTNAME, **{k: dbus.String(v) for k, v in changes.items()})
        self.on_change()

    @dbus.service.method(names.HOSTNAME, in_signature="sb")
    def SetHostname(self, name, interactive):
        self.set(Hostname=name)

    @dbus.service.method(names.HOSTNAME, in_signature="sb")
    def SetStaticHostname(self, name, interactive):
        self.set(StaticHostname=name, Hostname=name or self.props[names.HOSTNAME]["Hostname"])

    @dbus.service.method(names.HOSTNAME, in_signature="sb")
    def SetPrettyHostname(self, name, interactive):
        self.set(PrettyHostname=name)
