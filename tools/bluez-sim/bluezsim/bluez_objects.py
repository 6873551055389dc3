"""The objects bluetoothd exports: the object manager at "/", the adapter
with its GATT and advertising managers, and one Device1 per phone."""

import dbus
import dbus.service
from gi.repository import GLib

from . import names
from .errors import BluezError
from .objects import PropertyObject

SUPPORTED_INSTANCES = 4


class Root(dbus.service.Object):
    def __init__(self, bluez):
        super().__init__(bluez.conn, "/")
        self.bluez = bluez

    @dbus.service.method(names.OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        # bluetoothd lists its own managers first; they are not an adapter.
        managed = {"/org/bluez": {"org.bluez.AgentManager1": {}, "org.bluez.ProfileManager1": {}}}
        objects = list(self.bluez.adapters.values())
        objects += [p.device for p in self.bluez.phones.values()]
        managed.update({o.path: dict(o.props) for o in objects})
        for adapter in self.bluez.adapters.values():
            if adapter.staged:
                # The losing side of bluetoothd's own race, every time: the
                # advertising manager is announced just after this reply.
                GLib.idle_add(lambda a=adapter: a.announce_advertising_manager() and False)
        return dbus.Dictionary(managed, signature="oa{sa{sv}}")

    @dbus.service.signal(names.OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(names.OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropertyObject):
    """An adapter (hci0, or another one) with Adapter1, GattManager1 and
    LEAdvertisingManager1.

    Staged, it comes as bluetoothd registers an adapter: Adapter1 and
    GattManager1 first, LEAdvertisingManager1 later in an InterfacesAdded
    of its own (bluetoothd waits for the controller's advertising features).
    """

    def __init__(self, bluez, path, address, powered, staged=False, advertising_manager=True):
        super().__init__(bluez.conn, path)
        self.bluez = bluez
        self.alias = None  # set by the user; None follows Name
        name = bluez.host.adapter_name()
        self.props = {
            names.ADAPTER: {
                "Address": address, "AddressType": "public", "Name": name, "Alias": name,
                "Class": dbus.UInt32(0x7C010C), "Powered": dbus.Boolean(powered),
                "Discoverable": dbus.Boolean(False), "DiscoverableTimeout": dbus.UInt32(180),
                "Pairable": dbus.Boolean(True), "PairableTimeout": dbus.UInt32(0),
                "Discovering": dbus.Boolean(False),
                "UUIDs": dbus.Array(["00001801-0000-1000-8000-00805f9b34fb",
                                     "00001800-0000-1000-8000-00805f9b34fb"], signature="s"),
                "Modalias": "usb:v1D6Bp0246d0542",
                "Roles": dbus.Array(["central", "peripheral"], signature="s"),
            },
            names.GATT_MANAGER: {},
            names.AD_MANAGER: {
                # SupportedInstances is what is left: bluetoothd counts
                # down as advertisements are registered (source).
                "ActiveInstances": dbus.Byte(0),
                "SupportedInstances": dbus.Byte(SUPPORTED_INSTANCES),
                "SupportedIncludes": dbus.Array(["tx-power", "appearance", "local-name"],
                                                signature="s"),
                "SupportedSecondaryChannels": dbus.Array([], signature="s"),
            },
        }
        if bluez.features.connectable:
            self.props[names.ADAPTER]["Connectable"] = dbus.Boolean(True)
        # LEAdvertisingManager1 while it is not announced yet, else None.
        self.held_manager = self.props.pop(names.AD_MANAGER) if staged else None
        # A controller that cannot advertise (BR/EDR only): never announced.
        self.advertising_manager = advertising_manager
        if not advertising_manager:
            self.props.pop(names.AD_MANAGER, None)
            self.held_manager = None
        self.setters = {
            (names.ADAPTER, "Powered"): self._set_powered,
            (names.ADAPTER, "Alias"): self._set_alias,
            (names.ADAPTER, "Discoverable"): self._set_bool("Discoverable"),
            (names.ADAPTER, "Pairable"): self._set_bool("Pairable"),
        }

    # bluetoothd answers the app's calls in the order it reads them, after
    # the answers it read before them: while the app's AcquireNotify answers
    # are held unread, so are its reads here.
    @dbus.service.method(names.PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok=None, err=None):
        def answer():
            try:
                ok(PropertyObject.Get(self, interface, name))
            except dbus.DBusException as error:
                err(error)
        if self.bluez.held_replies is None:
            answer()
        else:
            self.bluez.held_replies.append(answer)

    @property
    def staged(self):
        return self.held_manager is not None

    def announce_advertising_manager(self):
        """Registers LEAdvertisingManager1; once per adapter."""
        if self.held_manager is None or self.bluez.adapters.get(self.path) is not self:
            return
        self.props[names.AD_MANAGER] = self.held_manager
        self.held_manager = None
        self.bluez.root.InterfacesAdded(self.path, {names.AD_MANAGER: self.props[names.AD_MANAGER]})
        self.bluez.log("advertising manager announced")

    def _require_advertising_manager(self):
        if self.held_manager is not None or not self.advertising_manager:
            raise dbus.exceptions.DBusException(
                f"Unknown method or interface {names.AD_MANAGER}",
                name="org.freedesktop.DBus.Error.UnknownMethod")

    @property
    def powered(self):
        return bool(self.props[names.ADAPTER]["Powered"])

    @property
    def name_for_adverts(self):
        return str(self.props[names.ADAPTER]["Alias"])

    def _set_powered(self, value):
        if not isinstance(value, dbus.Boolean):
            raise BluezError("InvalidArguments", "Invalid arguments in method call")
        self.bluez.set_powered(bool(value), self.path.rsplit("/", 1)[1])

    def _set_alias(self, value):
        if not isinstance(value, dbus.String):
            raise BluezError("InvalidArguments", "Invalid arguments in method call")
        self.alias = str(value) or None
        self.follow_name()

    def _set_bool(self, key):
        def setter(value):
            if not isinstance(value, dbus.Boolean):
                raise BluezError("InvalidArguments", "Invalid arguments in method call")
            self.update(names.ADAPTER, **{key: value})
        return setter

    def follow_name(self):
        """Name is the host's name; Alias follows it unless the user set one."""
        name = self.bluez.host.adapter_name()
        self.update(names.ADAPTER, Name=name, Alias=self.alias or name)

    # bluetoothd checks the arguments itself: a missing or mistyped one is
    # InvalidArguments, not a binding error.
    @dbus.service.method(names.GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path=None, options=None, sender=None, ok=None, err=None):
        _check((path, dbus.ObjectPath), (options, dbus.Dictionary))
        self.bluez.register_application(self, sender, path, options, ok, err)

    @dbus.service.method(names.GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path=None, sender=None):
        _check((path, dbus.ObjectPath))
        self.bluez.unregister_application(self, sender, path)

    @dbus.service.method(names.AD_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path=None, options=None, sender=None, ok=None, err=None):
        self._require_advertising_manager()
        _check((path, dbus.ObjectPath), (options, dbus.Dictionary))
        self.bluez.register_advertisement(self, sender, path, options, ok, err)

    @dbus.service.method(names.AD_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path=None, sender=None):
        self._require_advertising_manager()
        _check((path, dbus.ObjectPath))
        self.bluez.unregister_advertisement(self, sender, path)


def _check(*arguments):
    """Each (value, type) pair must match."""
    if not all(isinstance(value, kind) for value, kind in arguments):
        raise BluezError("InvalidArguments", "Invalid arguments in method call")


HID_UUID = "00001812-0000-1000-8000-00805f9b34fb"
KEYBOARD_APPEARANCE = 0x03C1


class Device(PropertyObject):
    def __init__(self, bluez, path, address, name, bonded, keyboard=False,
                 adapter=names.ADAPTER_PATH):
        super().__init__(bluez.conn, path)
        self.bluez = bluez
        self.props = {names.DEVICE: {
            "Address": address, "AddressType": "random", "Name": name, "Alias": name,
            "Paired": dbus.Boolean(bonded), "Bonded": dbus.Boolean(bonded),
            "Trusted": dbus.Boolean(False), "Blocked": dbus.Boolean(False),
            "LegacyPairing": dbus.Boolean(False), "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "UUIDs": dbus.Array([], signature="s"),
            "Adapter": dbus.ObjectPath(adapter),
        }}
        if keyboard:
            # A HID keyboard the computer connected to as central, as
            # bluetoothd lists one beside the phones.
            self.props[names.DEVICE].update({
                "Icon": "input-keyboard", "Appearance": dbus.UInt16(KEYBOARD_APPEARANCE),
                "UUIDs": dbus.Array([HID_UUID], signature="s")})

    @dbus.service.method(names.DEVICE)
    def Disconnect(self):
        phone = self.bluez.phones[self.path]
        if phone.connected:
            self.bluez.disconnect(phone)
