"""One run of the simulated bluetoothd: org.bluez on a bus connection of its own.

Closing that connection is bluetoothd exiting: the name and every
registration go at once, and a new run starts from a fresh state with a new
unique name. Everything here runs on the GLib main loop of the process.
"""

import dbus
import dbus.bus
import dbus.lowlevel
from gi.repository import GLib

from . import names
from .advertising import parse_advertisement
from .bluez_objects import SUPPORTED_INSTANCES, Adapter, Root
from .errors import BluezError, ControlError
from .gatt import parse_application
from .links import PhoneLinks
from .versions import DEFAULT, VERSIONS


class App:
    """A registered GATT application, on the adapter it was registered with."""

    def __init__(self, owner, path, services, adapter):
        self.owner = owner
        self.path = path
        self.services = services
        self.adapter = adapter  # the adapter's object path
        self.matches = []

    def characteristics(self):
        return [c for s in self.services for c in s.characteristics]


class Bluez(PhoneLinks):
    """The simulated daemon's whole state; built fresh for every run."""

    # How long a staged adapter waits for a GetManagedObjects before it
    # announces its advertising manager anyway.
    STAGED_MANAGER_MS = 200

    def __init__(self, address, host, log, powered=True, with_adapter=True,
                 adapter_address="00:AA:01:00:00:01", staged=False,
                 features=VERSIONS[DEFAULT], advertising_manager=True):
        self.features = features  # the bluetoothd release played
        self.host = host
        self.log = log
        self.adapter_address = adapter_address
        self.conn = dbus.bus.BusConnection(address)
        # Registrations are kept per adapter, as bluetoothd keeps a GATT
        # database and an advertising manager for each.
        self.apps = {}  # (owner, path, adapter path) → App
        self.pending = set()  # (owner, path, adapter path) of registrations under way
        self.adverts = {}  # (owner, path, adapter path) → Advertisement
        # Registered adverts that a power-off took off the controller: they
        # stay registered but are not sent again until registered anew.
        self.lapsed = set()  # keys of self.adverts
        self.owner_watches = {}  # unique name → match
        self.phones = {}  # device path → Phone
        self.staged = staged
        self.advertising_manager = advertising_manager
        self.root = Root(self)
        self.adapters = {}  # object path → Adapter, hci0 first
        # AcquireNotify answers held unread (HoldAcquireReplies), in order,
        # or None while answers are handled as they come.
        self.held_replies = None
        self.refuse_next_socket = False  # RefuseNextSocket
        self.leaked = []  # sockets bluetoothd took and never reads (see _acquire)
        if with_adapter:
            self.adapters[names.ADAPTER_PATH] = Adapter(self, names.ADAPTER_PATH,
                                                        adapter_address, powered, staged,
                                                        advertising_manager)
            self._announce_later(self.adapters[names.ADAPTER_PATH])
        self.conn.request_name(names.BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        self.log(f"bluetoothd up as {self.conn.get_unique_name()}")

    # -- life cycle

    @property
    def adapter(self):
        """hci0, the adapter the control calls without a name act on."""
        return self.adapters.get(names.ADAPTER_PATH)

    def shutdown(self):
        """bluetoothd exits: adverts are released, the connection closes."""
        for adapter in self.adapters.values():
            self._release_adverts(adapter.path)
            adapter.held_manager = None  # nothing is announced after the exit
        for app in self.apps.values():
            for chrc in app.characteristics():
                self._close_sockets(chrc, "bluetoothd gone")
        for sock in self.leaked:
            sock.close()
        self.conn.flush()
        self.conn.close()
        self.log("bluetoothd gone")

    def adapter_at(self, name):
        """The adapter named hciN; NoAdapter when there is none."""
        adapter = self.adapters.get(adapter_path(name))
        if adapter is None:
            raise ControlError("NoAdapter", f"there is no adapter {name}")
        return adapter

    def remove_adapter(self, name="hci0"):
        """The adapter goes (unplugged, unbound): its registrations, its
        devices and their connections go with it; other adapters stay."""
        adapter = self.adapter_at(name)
        self._release_adverts(adapter.path)
        for key in [k for k in self.apps if k[2] == adapter.path]:
            self._drop_app(key)
        for phone in [p for p in self.phones.values() if p.adapter == adapter.path]:
            if phone.connected:
                self.disconnect(phone)
            self.root.InterfacesRemoved(phone.path, [names.DEVICE])
            phone.device.remove_from_connection()
            del self.phones[phone.path]
        del self.adapters[adapter.path]
        self.root.InterfacesRemoved(adapter.path, list(adapter.props))
        adapter.remove_from_connection()
        self.log(f"adapter {name} removed")

    def add_adapter(self, name="hci0"):
        path = adapter_path(name)
        if path in self.adapters:
            raise ControlError("Invalid", f"the adapter {name} is already there")
        index = int(name[3:])
        address = self.adapter_address[:-2] + "%02X" % ((int(self.adapter_address[-2:], 16)
                                                          + index) % 256)
        adapter = Adapter(self, path, address, True, self.staged, self.advertising_manager)
        self.adapters = dict(sorted({**self.adapters, path: adapter}.items()))
        self.root.InterfacesAdded(adapter.path, adapter.props)
        self.log(f"adapter {name} added")
        self._announce_later(adapter)

    def _announce_later(self, adapter):
        """A staged adapter's advertising manager follows the first
        GetManagedObjects after it appeared, or this timer if none comes."""
        if adapter.staged:
            GLib.timeout_add(self.STAGED_MANAGER_MS,
                             lambda: adapter.announce_advertising_manager() and False)

    def set_powered(self, powered, name="hci0"):
        adapter = self.adapter_at(name)
        if powered == adapter.powered:
            return
        if not powered:
            for phone in list(self.phones.values()):
                if phone.connected and phone.adapter == adapter.path:
                    self.disconnect(phone)
            for key in {k for k in self.adverts if k[2] == adapter.path} - self.lapsed:
                self.lapsed.add(key)
                self.log(f"advertisement {key[0]} {key[1]} off air until registered again")
        adapter.update(names.ADAPTER, Powered=dbus.Boolean(powered))
        self.log(f"powered {'on' if powered else 'off'}")

    def host_changed(self):
        for adapter in self.adapters.values():
            adapter.follow_name()

    def _require_adapter(self):
        if not self.adapters:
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
            self.log(f"application {key[0]} {key[1]} dropped: owner left")
        for key in [k for k in self.adverts if k[0] == owner]:
            self._drop_advert(key)
            self.log(f"advertisement {key[0]} {key[1]} dropped: owner left")

    # -- GATT applications

    def register_application(self, adapter, owner, path, options, ok, err):
        key = (owner, str(path), adapter.path)
        if key in self.apps or key in self.pending:
            raise BluezError("AlreadyExists", "Already Exists")
        self.pending.add(key)

        def finish(objects):
            self.pending.discard(key)
            try:
                parsed = parse_application(key[1], objects)
            except BluezError as error:
                self.log(f"RegisterApplication {owner} {path} failed: {error}")
                err(error)
                return
            for handle_path, interface, handle in parsed.handle_writes:
                self._call_ignoring(owner, handle_path, names.PROPERTIES, "Set", "ssv",
                                    (interface, "Handle", dbus.UInt16(handle)))
            if self.adapters.get(adapter.path) is not adapter:
                err(BluezError("Failed", "No adapter"))  # it went meanwhile
                return
            self._add_app(App(owner, key[1], parsed.services, adapter.path))
            self.log(f"RegisterApplication {key[0]} {key[1]} ok" + _on(adapter.path))
            ok()

        def failed(error):
            self.pending.discard(key)
            self.log(f"RegisterApplication {owner} {path} failed: "
                     f"GetManagedObjects: {error.get_dbus_name()}")
            err(BluezError("Failed", "No object received"))

        self.conn.call_async(owner, key[1], names.OBJECT_MANAGER, "GetManagedObjects", "", (),
                             finish, failed)

    def _add_app(self, app):
        self.apps[(app.owner, app.path, app.adapter)] = app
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

    def unregister_application(self, adapter, owner, path):
        key = (owner, str(path), adapter.path)
        if key not in self.apps:
            raise BluezError("DoesNotExist", "Does Not Exist")
        self._drop_app(key)
        self.log(f"UnregisterApplication {key[0]} {key[1]}" + _on(adapter.path))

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
            self.log(f"service {path} removed by {app.owner}")

    def _forget_characteristic(self, chrc):
        for phone in self.phones.values():
            phone.ccc.discard(chrc)
        chrc.subscribers = 0
        self._close_sockets(chrc, "characteristic gone")

    def _close_sockets(self, chrc, why):
        for path in list(chrc.sockets):
            self._close_socket(chrc, path, why)

    def characteristic(self, uuid, adapter=names.ADAPTER_PATH):
        """The first characteristic with this UUID registered on the adapter."""
        for app in self.apps.values():
            if app.adapter != adapter:
                continue
            for chrc in app.characteristics():
                if chrc.uuid == uuid:
                    return app, chrc
        raise ControlError("NotFound", f"no registered characteristic {uuid}")

    def _app_properties(self, app, path, interface, changed, invalidated):
        if interface != names.GATT_CHRC:
            return
        chrc = next((c for c in app.characteristics() if c.path == path), None)
        if chrc is None:
            return
        if "Value" in invalidated:
            self.log(f"fault: Value among the invalidated properties of {path}")
        if "Value" not in changed:
            return
        value = bytes(changed["Value"])[:names.MAX_ATTRIBUTE_VALUE]
        for phone in self.phones.values():
            if phone.connected and chrc in phone.ccc and phone.adapter == app.adapter:
                cut = value[:phone.notification_limit]
                phone.receive(cut, len(cut) < len(value))
                if chrc.indicates:
                    self._send_no_reply(app.owner, chrc.path, "Confirm")

    # -- advertising

    def register_advertisement(self, adapter, owner, path, options, ok, err):
        key = (owner, str(path), adapter.path)
        if key in self.adverts or key in self.pending:
            raise BluezError("AlreadyExists", "Already Exists")
        if len([k for k in self.adverts if k[2] == adapter.path]) >= SUPPORTED_INSTANCES:
            raise BluezError("NotPermitted", "Maximum advertisements reached")
        self.pending.add(key)

        def finish(props):
            self.pending.discard(key)
            if self.adapters.get(adapter.path) is not adapter:
                err(BluezError("Failed", "No adapter"))  # it went meanwhile
                return
            try:
                advert = parse_advertisement(owner, key[1], props, adapter.name_for_adverts)
            except BluezError as error:
                self.log(f"RegisterAdvertisement {key[0]} {key[1]} failed")
                err(error)
                return
            self.adverts[key] = advert
            self._watch_owner(owner)
            self._count_adverts(adapter)
            self.log(f"RegisterAdvertisement {key[0]} {key[1]} ok" + _on(adapter.path))
            ok()
            # The controller's chosen power, written back; apps whose
            # TxPower is read-only refuse, and that is ignored.
            self._call_ignoring(owner, key[1], names.PROPERTIES, "Set", "ssv",
                                (names.ADVERTISEMENT, "TxPower", dbus.Int16(0)))

        def failed(error):
            self.pending.discard(key)
            err(BluezError("Failed", "Failed to parse advertisement."))

        # bluetoothd first asks the advert's path for managed objects and
        # goes on whatever the answer; the properties decide.
        self._call_ignoring(owner, key[1], names.OBJECT_MANAGER, "GetManagedObjects", "", ())
        self.conn.call_async(owner, key[1], names.PROPERTIES, "GetAll", "s",
                             (names.ADVERTISEMENT,), finish, failed)

    def unregister_advertisement(self, adapter, owner, path):
        key = (owner, str(path), adapter.path)
        if key not in self.adverts:
            raise BluezError("DoesNotExist", "Does Not Exist")
        self._drop_advert(key)
        self.log(f"UnregisterAdvertisement {key[0]} {key[1]}" + _on(adapter.path))

    def _drop_advert(self, key):
        del self.adverts[key]
        self.lapsed.discard(key)
        if key[2] in self.adapters:
            self._count_adverts(self.adapters[key[2]])

    def _release_adverts(self, adapter_path_):
        for key in [k for k in self.adverts if k[2] == adapter_path_]:
            self._send_no_reply(key[0], key[1], "Release", names.ADVERTISEMENT)
            self._drop_advert(key)
            self.log(f"Release {key[0]} {key[1]}")

    def _count_adverts(self, adapter):
        if names.AD_MANAGER not in adapter.props:
            return
        count = len([k for k in self.adverts if k[2] == adapter.path])
        adapter.update(names.AD_MANAGER, ActiveInstances=dbus.Byte(count),
                       SupportedInstances=dbus.Byte(SUPPORTED_INSTANCES - count))

    def on_air(self, adapter=None):
        """The adverts being sent, as (adapter path, Advertisement): on a
        powered adapter (the one given, else any), the registered ones that
        no power-off has taken off the controller since they were
        registered."""
        return [(key[2], a) for key, a in self.adverts.items()
                if key not in self.lapsed and key[2] in self.adapters
                and self.adapters[key[2]].powered and adapter in (None, key[2])]

    def _call_ignoring(self, owner, path, interface, method, signature, args):
        """A call on the app whose answer, reply or error, changes nothing."""
        self.conn.call_async(owner, path, interface, method, signature, args,
                             lambda *reply: None, lambda error: None)

    def _send_no_reply(self, owner, path, method, interface=names.GATT_CHRC,
                       signature=None, args=()):
        message = dbus.lowlevel.MethodCallMessage(owner, path, interface, method)
        if args:
            message.append(*args, signature=signature)
        message.set_no_reply(True)
        self.conn.send_message(message)


def adapter_path(name):
    """The object path of the adapter named hciN."""
    if not (name.startswith("hci") and name[3:].isdigit()):
        raise ControlError("Invalid", f"not an adapter name: {name}")
    return "/org/bluez/" + name


def _on(path):
    """Log text naming an adapter other than hci0."""
    return "" if path == names.ADAPTER_PATH else " on " + path.rsplit("/", 1)[1]
