"""The error names the simulator replies with."""

import dbus

from . import names


class BluezError(dbus.DBusException):
    """An org.bluez.Error.<kind> reply, as bluetoothd sends it."""

    def __init__(self, kind, message=""):
        super().__init__(message, name="org.bluez.Error." + kind)


class ControlError(dbus.DBusException):
    """An error of the control interface."""

    def __init__(self, kind, message):
        super().__init__(message, name=f"{names.CONTROL_ERROR}.{kind}")
