"""One run of the simulated bluetoothd: org.bluez on a bus connection of its own.

Closing that connection is bluetoothd exiting: the name and every
registration go at once, and a new run starts from a fresh state with a new
unique name. Everything here runs on the GLib main loop of the process.
"""

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from . import names
from .advertising import parse_advertisement
from .errors import BluezError, ControlError
from .gatt import parse_application
from .objects import PropertyObject
from .phone import Phone

SUPPORTED_INSTANCES = 4
STOP_NOTIFY_DELAY_MS = 5

# dbus_error_to_att_ecode() of bluetoothd 5.66.
ATT_CODES = {
    "org.bluez.Error.NotPermitted": 0x03,
    "org.bluez.Error.NotAuthorized": 0x08,
    "org.bluez.Error.NotSupported": 0x06,
    "org.bluez.Error.InvalidOffset": 0x07,
    "org.bluez.Error.InvalidValueLength": 0x0D,
    "org.bluez.Error.InProgress": 0xFE,
}
ATT_UNLIKELY = 0x0E


def att_code(error):
    """The ATT error a central sees for the app's D-Bus error reply."""
    name = error.get_dbus_name()
    if name == "org.bluez.Error.Failed":
        message = error.get_dbus_message() or ""
        try:
            code = int(message, 0)
        except ValueError:
            return 0x80
        return code if 0x80 <= code <= 0x9F else ATT_UNLIKELY
    return ATT_CODES.get(name, ATT_UNLIKELY)


def _options(phone):
    return dbus.Dictionary({"device": dbus.ObjectPath(phone.path), "link": "LE",
                            "mtu": dbus.UInt16(phone.mtu)}, signature="sv")


class App:
    """A registered GATT application."""

    def __init__(self, owner, path, services):
        self.owner = owner
        self.path = path
        self.services = services
        self.matches = []

    def characteristics(self):
        return [c for s in self.services for c in s.characteristics]


class Root(dbus.service.Object):
    def __init__(self, bluez):
        super().__init__(bluez.conn, "/")
        self.bluez = bluez

    @dbus.service.method(names.OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        # bluetoothd lists its own managers first; they are not an adapter.
        managed = {"/org/bluez": {"org.bluez.AgentManager1": {}, "org.bluez.ProfileManager1": {}}}
        objects = [self.bluez.adapter] if self.bluez.adapter else []
        objects += [p.device for p in self.bluez.phones.values()]
        managed.update({o.path: o.props for o in objects})
        return dbus.Dictionary(managed, signature="oa{sa{sv}}")

    @dbus.service.signal(names.OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(names.OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropertyObject):
    """hci0 with Adapter1, GattManager1 and LEAdvertisingManager1."""

    def __init__(self, bluez, address, powered):
        super().__init__(bluez.conn, names.ADAPTER_PATH)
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
                "ActiveInstances": dbus.Byte(0),
                "SupportedInstances": dbus.Byte(SUPPORTED_INSTANCES),
                "SupportedIncludes": dbus.Array(["tx-power", "appearance", "local-name"],
                                                signature="s"),
                "SupportedSecondaryChannels": dbus.Array([], signature="s"),
            },
        }
        self.setters = {
            (names.ADAPTER, "Powered"): self._set_powered,
            (names.ADAPTER, "Alias"): self._set_alias,
            (names.ADAPTER, "Discoverable"): self._set_bool("Discoverable"),
            (names.ADAPTER, "Pairable"): self._set_bool("Pairable"),
        }

    @property
    def powered(self):
        return bool(self.props[names.ADAPTER]["Powered"])

    @property
    def name_for_adverts(self):
        return str(self.props[names.ADAPTER]["Alias"])

    def _set_powered(self, value):
        if not isinstance(value, dbus.Boolean):
            raise BluezError("InvalidArguments", "Invalid arguments in method call")
        self.bluez.set_powered(bool(value))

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

    @dbus.service.method(names.GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path, options, sender, ok, err):
        self.bluez.register_application(sender, path, options, ok, err)

    @dbus.service.method(names.GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path, sender):
        self.bluez.unregister_application(sender, path)

    @dbus.service.method(names.AD_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path, options, sender, ok, err):
        self.bluez.register_advertisement(sender, path, options, ok, err)

    @dbus.service.method(names.AD_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender):
        self.bluez.unregister_advertisement(sender, path)


class Device(PropertyObject):
    def __init__(self, bluez, address, name, bonded):
        path = names.ADAPTER_PATH + "/dev_" + address.replace(":", "_")
        super().__init__(bluez.conn, path)
        self.bluez = bluez
        self.props = {names.DEVICE: {
            "Address": address, "AddressType": "random", "Name": name, "Alias": name,
            "Paired": dbus.Boolean(bonded), "Bonded": dbus.Boolean(bonded),
            "Trusted": dbus.Boolean(False), "Blocked": dbus.Boolean(False),
            "LegacyPairing": dbus.Boolean(False), "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "UUIDs": dbus.Array([], signature="s"),
            "Adapter": dbus.ObjectPath(names.ADAPTER_PATH),
        }}

    @dbus.service.method(names.DEVICE)
    def Disconnect(self):
        phone = self.bluez.phones[self.path]
        if phone.connected:
            self.bluez.disconnect(phone)


class Bluez:
    """The simulated daemon's whole state; built fresh for every run."""

    def __init__(self, address, host, log, powered=True, with_adapter=True,
                 adapter_address="00:AA:01:00:00:01"):
        self.host = host
        self.log = log
        self.adapter_address = adapter_address
        self.conn = dbus.bus.BusConnection(address)
        self.apps = {}  # (owner, path) → App
        self.pending = set()  # (owner, path) of registrations under way
        self.adverts = {}  # (owner, path) → Advertisement
        self.owner_watches = {}  # unique name → match
        self.phones = {}  # device path → Phone
        self.root = Root(self)
        self.adapter = Adapter(self, adapter_address, powered) if with_adapter else None
        self.conn.request_name(names.BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        self.log("bluetoothd up as %s" % self.conn.get_unique_name())

    # -- life cycle

    def shutdown(self):
        """bluetoothd exits: adverts are released, the connection closes."""
        if self.adapter:
            self._release_adverts()
        self.conn.flush()
        self.conn.close()
        self.log("bluetoothd gone")

    def remove_adapter(self):
        self._require_adapter()
        self._release_adverts()
        for key in list(self.apps):
            self._drop_app(key)
        for phone in list(self.phones.values()):
            if phone.connected:
                self.disconnect(phone)
            self.root.InterfacesRemoved(phone.path, [names.DEVICE])
            phone.device.remove_from_connection()
        self.phones.clear()
        self.root.InterfacesRemoved(self.adapter.path, list(self.adapter.props))
        self.adapter.remove_from_connection()
        self.adapter = None
        self.log("adapter removed")

    def add_adapter(self):
        if self.adapter:
            raise ControlError("Invalid", "the adapter is already there")
        self.adapter = Adapter(self, self.adapter_address, True)
        self.root.InterfacesAdded(self.adapter.path, self.adapter.props)
        self.log("adapter added")

    def set_powered(self, powered):
        self._require_adapter()
        if powered == self.adapter.powered:
            return
        if not powered:
            for phone in list(self.phones.values()):
                if phone.connected:
                    self.disconnect(phone)
        self.adapter.update(names.ADAPTER, Powered=dbus.Boolean(powered))
        self.log("powered %s" % ("on" if powered else "off"))

    def host_changed(self):
        if self.adapter:
            self.adapter.follow_name()

    def _require_adapter(self):
        if self.adapter is None:
            raise ControlError("NoAdapter", "there is no adapter")

    def _watch_owner(self, owner):
        if owner not in self.owner_watches:
            def changed(new_owner):
                if not new_owner:
                    self._owner_left(owner)
            self.owner_watches[owner] = self.conn.watch_name_owner(owner, changed)

    def _owner_left(self, owner):
        self.owner_watches.pop(owner).cancel()
        for key in [k for k in self.apps if k[0] == owner]:
            self._drop_app(key)
            self.log("application %s %s dropped: owner left" % key)
        for key in [k for k in self.adverts if k[0] == owner]:
            self._drop_advert(key)
            self.log("advertisement %s %s dropped: owner left" % key)

    # -- GATT applications

    def register_application(self, owner, path, options, ok, err):
        if not isinstance(path, dbus.ObjectPath) or not isinstance(options, dbus.Dictionary):
            raise BluezError("InvalidArguments", "Invalid arguments in method call")
        key = (owner, str(path))
        if key in self.apps or key in self.pending:
            raise BluezError("AlreadyExists", "Already Exists")
        self.pending.add(key)

        def finish(objects):
            self.pending.discard(key)
            try:
                parsed = parse_application(key[1], objects)
            except BluezError as error:
                self.log("RegisterApplication %s %s failed: %s" % (owner, path, error))
                err(error)
                return
            for handle_path, interface, handle in parsed.handle_writes:
                self.conn.call_async(owner, handle_path, names.PROPERTIES, "Set", "ssv",
                                     (interface, "Handle", dbus.UInt16(handle)),
                                     None, lambda e: None)
            self._add_app(App(owner, key[1], parsed.services))
            self.log("RegisterApplication %s %s ok" % key)
            ok()

        def failed(error):
            self.pending.discard(key)
            self.log("RegisterApplication %s %s failed: GetManagedObjects: %s"
                     % (owner, path, error.get_dbus_name()))
            err(BluezError("Failed", "No object received"))

        self.conn.call_async(owner, key[1], names.OBJECT_MANAGER, "GetManagedObjects", "", (),
                             finish, failed)

    def _add_app(self, app):
        self.apps[(app.owner, app.path)] = app
        self._watch_owner(app.owner)
        app.matches.append(self.conn.add_signal_receiver(
            lambda iface, changed, invalidated, path: self._app_properties(
                app, path, iface, changed, invalidated),
            signal_name="PropertiesChanged", dbus_interface=names.PROPERTIES,
            bus_name=app.owner, path_keyword="path", byte_arrays=True))
        app.matches.append(self.conn.add_signal_receiver(
            lambda path, interfaces: self._app_removed(app, str(path), interfaces),
            signal_name="InterfacesRemoved", dbus_interface=names.OBJECT_MANAGER,
            bus_name=app.owner, path=app.path))

    def unregister_application(self, owner, path):
        key = (owner, str(path))
        if key not in self.apps:
            raise BluezError("DoesNotExist", "Does Not Exist")
        self._drop_app(key)
        self.log("UnregisterApplication %s %s" % key)

    def _drop_app(self, key):
        app = self.apps.pop(key)
        for match in app.matches:
            match.remove()
        for chrc in app.characteristics():
            self._forget_characteristic(chrc)

    def _app_removed(self, app, path, interfaces):
        if names.GATT_SERVICE not in interfaces:
            return
        for service in [s for s in app.services if s.path == path]:
            app.services.remove(service)
            for chrc in service.characteristics:
                self._forget_characteristic(chrc)
            self.log("service %s removed by %s" % (path, app.owner))

    def _forget_characteristic(self, chrc):
        for phone in self.phones.values():
            phone.ccc.discard(chrc)
        chrc.subscribers = 0

    def characteristic(self, uuid):
        """The first registered characteristic with this UUID."""
        for app in self.apps.values():
            for chrc in app.characteristics():
                if chrc.uuid == uuid:
                    return app, chrc
        raise ControlError("NotFound", "no registered characteristic %s" % uuid)

    def _app_properties(self, app, path, interface, changed, invalidated):
        if interface != names.GATT_CHRC:
            return
        chrc = next((c for c in app.characteristics() if c.path == path), None)
        if chrc is None:
            return
        if "Value" in invalidated:
            self.log("fault: Value among the invalidated properties of %s" % path)
        if "Value" not in changed:
            return
        value = bytes(changed["Value"])[:names.MAX_ATTRIBUTE_VALUE]
        for phone in self.phones.values():
            if phone.connected and chrc in phone.ccc:
                cut = value[:phone.notification_limit]
                phone.receive(cut, len(cut) < len(value))
                if chrc.indicates:
                    self._send_no_reply(app.owner, chrc.path, "Confirm")

    # -- advertising

    def register_advertisement(self, owner, path, options, ok, err):
        self._require_adapter_for_call()
        if not isinstance(path, dbus.ObjectPath) or not isinstance(options, dbus.Dictionary):
            raise BluezError("InvalidArguments", "Invalid arguments in method call")
        key = (owner, str(path))
        if key in self.adverts or key in self.pending:
            raise BluezError("AlreadyExists", "Already Exists")
        if len(self.adverts) >= SUPPORTED_INSTANCES:
            raise BluezError("NotPermitted", "Maximum advertisements reached")
        self.pending.add(key)

        def finish(props):
            self.pending.discard(key)
            try:
                advert = parse_advertisement(owner, key[1], props, self.adapter.name_for_adverts)
            except BluezError as error:
                self.log("RegisterAdvertisement %s %s failed" % key)
                err(error)
                return
            self.adverts[key] = advert
            self._watch_owner(owner)
            self._count_adverts()
            self.log("RegisterAdvertisement %s %s ok" % key)
            ok()

        def failed(error):
            self.pending.discard(key)
            err(BluezError("Failed", "Failed to parse advertisement."))

        self.conn.call_async(owner, key[1], names.PROPERTIES, "GetAll", "s",
                             (names.ADVERTISEMENT,), finish, failed)

    def unregister_advertisement(self, owner, path):
        self._require_adapter_for_call()
        key = (owner, str(path))
        if key not in self.adverts:
            raise BluezError("DoesNotExist", "Does Not Exist")
        self._drop_advert(key)
        self.log("UnregisterAdvertisement %s %s" % key)

    def _drop_advert(self, key):
        del self.adverts[key]
        self._count_adverts()

    def _release_adverts(self):
        for key in list(self.adverts):
            self._send_no_reply(key[0], key[1], "Release", names.ADVERTISEMENT)
            self._drop_advert(key)
            self.log("Release %s %s" % key)

    def _count_adverts(self):
        if self.adapter:
            self.adapter.update(names.AD_MANAGER, ActiveInstances=dbus.Byte(len(self.adverts)))

    def _require_adapter_for_call(self):
        if self.adapter is None:
            raise BluezError("Failed", "No adapter")

    def on_air(self):
        """The adverts being sent: all registered ones while powered."""
        if self.adapter is None or not self.adapter.powered:
            return []
        return list(self.adverts.values())

    # -- phones

    def connect(self, address, mtu, name, bonded):
        self._require_adapter()
        if not self.on_air():
            raise ControlError("NotConnected", "nothing is advertising")
        path = names.ADAPTER_PATH + "/dev_" + address.replace(":", "_")
        phone = self.phones.get(path)
        if phone is None:
            phone = Phone(Device(self, address, name, bonded), address, name, bonded, mtu)
            self.phones[path] = phone
            self.root.InterfacesAdded(path, phone.device.props)
        elif phone.connected:
            raise ControlError("Invalid", "%s is already connected" % address)
        phone.mtu = mtu
        phone.connected = True
        phone.device.update(names.DEVICE, Connected=dbus.Boolean(True),
                            ServicesResolved=dbus.Boolean(True))
        self.log("%s connected, mtu %d" % (path, mtu))
        return phone

    def disconnect(self, phone):
        phone.drop_link()
        phone.device.update(names.DEVICE, Connected=dbus.Boolean(False),
                            ServicesResolved=dbus.Boolean(False))
        self.log("%s disconnected" % phone.path)
        if phone.bonded:
            return
        for chrc in list(phone.ccc):
            self._disable(phone, chrc, STOP_NOTIFY_DELAY_MS)

    def phone(self, path):
        phone = self.phones.get(str(path))
        if phone is None:
            raise ControlError("NotFound", "no device %s" % path)
        return phone

    def connected_phone(self, path):
        phone = self.phone(path)
        if not phone.connected:
            raise ControlError("NotConnected", "%s is not connected" % path)
        return phone

    def subscribe(self, phone, uuid):
        app, chrc = self.characteristic(uuid)
        if not chrc.notifiable:
            raise ControlError("Invalid", "%s cannot notify" % uuid)
        if chrc in phone.ccc:
            return  # the same CCC value again: bluetoothd calls nothing
        phone.ccc.add(chrc)
        chrc.subscribers += 1
        self._send_no_reply(app.owner, chrc.path, "StartNotify")
        self.log("StartNotify %s" % chrc.path)

    def unsubscribe(self, phone, uuid):
        _, chrc = self.characteristic(uuid)
        if chrc in phone.ccc:
            self._disable(phone, chrc, 0)

    def _disable(self, phone, chrc, delay_ms):
        phone.ccc.discard(chrc)
        chrc.subscribers -= 1
        if chrc.subscribers:
            return

        def stop():
            app = next((a for a in self.apps.values() if chrc in a.characteristics()), None)
            if app is not None and chrc.subscribers == 0:
                self._send_no_reply(app.owner, chrc.path, "StopNotify")
                self.log("StopNotify %s" % chrc.path)
            return False
        if delay_ms:
            GLib.timeout_add(delay_ms, stop)
        else:
            stop()

    def write(self, phone, uuid, value, kind, done):
        """One ATT write from the phone; done(result) with "" or "0xNN"."""
        app, chrc = self.characteristic(uuid)
        if kind is None:
            kind = "command" if chrc.write_without_response else "request"
        if kind == "command":
            if len(value) > phone.mtu - 3:
                raise ControlError("Invalid", "a write command carries at most MTU - 3 bytes")
            if not chrc.write_without_response:
                self.log("write command to %s dropped: no write-without-response" % chrc.path)
            else:
                self._write_value(app, chrc, phone, value, None)
            done("")
            return
        if kind != "request":
            raise ControlError("Invalid", "type is command or request")
        if len(value) > names.MAX_ATTRIBUTE_VALUE:
            raise ControlError("Invalid", "a write request carries at most 512 bytes")
        if chrc.write_without_response:
            # No owner queue: bluetoothd acknowledges the request itself.
            self._write_value(app, chrc, phone, value, None)
            done("")
        elif not chrc.writable:
            done("0x03")
        else:
            self._queue_request(phone, lambda finished: self._write_value(
                app, chrc, phone, value, lambda result: (done(result), finished())))

    def _queue_request(self, phone, start):
        """ATT allows one outstanding request per bearer: later ones wait."""
        def finished():
            phone.requests.pop(0)
            if phone.requests:
                phone.requests[0](finished)
        phone.requests.append(start)
        if len(phone.requests) == 1:
            start(finished)

    def _write_value(self, app, chrc, phone, value, done):
        self.log("WriteValue %s %d bytes%s" % (chrc.path, len(value),
                                              "" if done else " (no reply)"))
        args = (dbus.ByteArray(value), _options(phone))
        if done is None:
            self._send_no_reply(app.owner, chrc.path, "WriteValue", names.GATT_CHRC,
                                "aya{sv}", args)
            return

        def replied(*result):
            if result:
                self.log("fault: WriteValue of %s returned a value" % chrc.path)
                done("0x06")
            else:
                done("")

        def failed(error):
            code = att_code(error)
            self.log("WriteValue %s failed: %s → 0x%02x" % (chrc.path, error.get_dbus_name(), code))
            done("0x%02x" % code)

        self.conn.call_async(app.owner, chrc.path, names.GATT_CHRC, "WriteValue", "aya{sv}",
                             args, replied, failed, timeout=names.ATTRIBUTE_TIMEOUT_S)

    def read(self, phone, uuid, ok, err):
        app, chrc = self.characteristic(uuid)
        if not chrc.readable:
            err(ControlError("Att", "0x02"))
            return

        def failed(error):
            err(ControlError("Att", "0x%02x" % att_code(error)))

        self.conn.call_async(app.owner, chrc.path, names.GATT_CHRC, "ReadValue", "a{sv}",
                             (_options(phone),),
                             lambda value: ok(bytes(value)[:names.MAX_ATTRIBUTE_VALUE]),
                             failed, timeout=names.ATTRIBUTE_TIMEOUT_S, byte_arrays=True)

    def _send_no_reply(self, owner, path, method, interface=names.GATT_CHRC,
                       signature=None, args=()):
        message = dbus.lowlevel.MethodCallMessage(owner, path, interface, method)
        if args:
            message.append(*args, signature=signature)
        message.set_no_reply(True)
        self.conn.send_message(message)
