"""The phones inside the guest: centrals on hci1 and hci2 driven through
bluetoothd's own GATT client over D-Bus. Each scans, connects, subscribes to
the response characteristic, writes request frames with and without response
and rebuilds reply frames from the Value notifications of its own device
object. Everything waits on the GLib main loop with a bound, so D-Bus
signals keep arriving and nothing hangs."""

import struct
import time

import dbus
import dbus.service
from gi.repository import GLib

SERVICE = "a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"  # bluetoothd reports UUIDs in lower case
REQUEST = "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01"
RESPONSE = "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"
PERIPHERAL_ADAPTER = "/org/bluez/hci0"
CENTRAL_ADAPTER = "/org/bluez/hci1"
SECOND_CENTRAL_ADAPTER = "/org/bluez/hci2"
# The emulator reports the initiator's link handle to both ends, so a second
# link into hci0 would collide with the first. The second central first
# links to this partner, which makes its link to hci0 handle 2 on both ends.
PARTNER_ADAPTER = "/org/bluez/hci3"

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


def frame(payload):
    """A frame: the payload's length as 4 bytes big-endian, then the payload."""
    return struct.pack(">I", len(payload)) + payload


class Loop:
    """Waits on the GLib main loop, so D-Bus signals keep arriving."""

    def __init__(self):
        self.context = GLib.MainContext.default()
        GLib.timeout_add(100, lambda: True)  # wakes every wait at least this often

    def wait_for(self, predicate, timeout, what):
        """Returns predicate's first true value; Failure after timeout seconds."""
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


class Agent(dbus.service.Object):
    """Accepts every pairing without input or output (Just Works), for both
    sides: one bluetoothd serves both controllers."""

    path = "/vm/agent"

    def __init__(self, bus):
        super().__init__(bus, self.path)
        manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"),
                                 "org.bluez.AgentManager1")
        manager.RegisterAgent(self.path, "NoInputNoOutput")
        manager.RequestDefaultAgent(self.path)

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        pass

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        pass

    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        pass


class Beacon(dbus.service.Object):
    """A connectable advertisement the harness registers itself."""

    def __init__(self, bus, path, uuids=()):
        super().__init__(bus, path)
        self.bus = bus
        self.path = path
        self.uuids = list(uuids)
        self.adapter = None

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        properties = {"Type": "peripheral", "Discoverable": True}
        if self.uuids:
            properties["ServiceUUIDs"] = dbus.Array(self.uuids, signature="s")
        return properties

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass

    def manager(self):
        return dbus.Interface(self.bus.get_object("org.bluez", self.adapter),
                              "org.bluez.LEAdvertisingManager1")

    def register(self, loop, adapter):
        """Asynchronous: bluetoothd reads the advertisement from this process
        before it answers."""
        self.adapter = adapter
        outcome = []
        self.manager().RegisterAdvertisement(self.path, {},
                                             reply_handler=lambda: outcome.append(None),
                                             error_handler=outcome.append, timeout=20)
        loop.wait_for(lambda: outcome, 25, "advertisement registered")
        if outcome[0] is not None:
            raise outcome[0]

    def unregister(self):
        if self.adapter:
            self.manager().UnregisterAdvertisement(self.path)
            self.adapter = None


class Central:
    """A phone, on its own adapter (hci1 by default), through bluetoothd's GATT
    client."""

    def __init__(self, bus, loop, adapter_path=CENTRAL_ADAPTER, name="phone"):
        self.bus = bus
        self.loop = loop
        self.adapter_path = adapter_path
        self.name = name
        self.device = None
        self.partner = None
        self.beacon = None
        self.request = None
        self.response = None
        self.inbox = bytearray()
        self.largest_notification = 0
        self.receiver = None

    def objects(self):
        manager = dbus.Interface(self.bus.get_object("org.bluez", "/"),
                                 "org.freedesktop.DBus.ObjectManager")
        return manager.GetManagedObjects()

    def adapter(self, path=None):
        return dbus.Interface(self.bus.get_object("org.bluez", path or self.adapter_path),
                              ADAPTER)

    def address(self, path=None):
        properties = dbus.Interface(
            self.bus.get_object("org.bluez", path or self.adapter_path), PROPERTIES)
        return str(properties.Get(ADAPTER, "Address"))

    def set_powered(self, path, on):
        properties = dbus.Interface(self.bus.get_object("org.bluez", path), PROPERTIES)
        properties.Set(ADAPTER, "Powered", dbus.Boolean(on))

    def device_property(self, name):
        properties = dbus.Interface(self.bus.get_object("org.bluez", self.device), PROPERTIES)
        return properties.Get(DEVICE, name)

    def peripherals(self):
        """Devices seen by this adapter that advertise the service: path →
        properties."""
        found = {}
        for path, interfaces in self.objects().items():
            device = interfaces.get(DEVICE)
            if (device and path.startswith(self.adapter_path + "/")
                    and SERVICE in [str(u).lower() for u in device.get("UUIDs", [])]):
                found[str(path)] = device
        return found

    def forget(self):
        """Removes what bluetoothd remembers, so the next scan must see a fresh
        advertisement rather than a cached device."""
        for path in self.peripherals():
            self.adapter().RemoveDevice(dbus.ObjectPath(path))
        self.device = None

    def discover(self, timeout=60, wanted=None, uuids=(SERVICE,)):
        """Scans until a wanted device is seen (by default one advertising the
        service) and returns its properties, with the name from the scan
        response when one comes. The emulated controller reports an
        advertiser once per scan start and the report can be lost, so the
        scan is restarted every few seconds."""
        wanted = wanted or self.peripherals
        adapter = self.adapter()
        adapter.SetDiscoveryFilter({"UUIDs": dbus.Array(list(uuids), signature="s"),
                                    "Transport": "le"})
        deadline = time.monotonic() + timeout
        scans = 0
        try:
            while time.monotonic() < deadline:
                adapter.StartDiscovery()
                scans += 1
                try:
                    found = self.loop.wait_for(wanted, 5, "advertisement")
                except Failure:
                    adapter.StopDiscovery()
                    continue
                path = next(iter(found))
                log(f"{self.name}: found {path} in scan {scans}")
                if wanted != self.peripherals:
                    return path
                self.device = path
                try:
                    self.loop.wait_for(lambda: "Name" in self.peripherals()[self.device], 3,
                                       "name")
                except Failure:
                    pass  # the caller sees that the name is missing
                return self.peripherals()[self.device]
            raise Failure(f"no advertisement within {timeout} s ({self.name})")
        finally:
            try:
                adapter.StopDiscovery()
            except dbus.DBusException:
                pass  # not discovering any more

    def link_partner(self, partner_adapter):
        """Connects to the controller partner_adapter, which this call makes
        advertise, so that this adapter's next link takes the next handle.
        Returns the partner's device path."""
        address = self.address(partner_adapter)
        if not self.beacon:
            self.beacon = Beacon(self.bus, "/vm/partner_advertisement")

        def partner():
            return {str(path): device for path, interfaces in self.objects().items()
                    if (device := interfaces.get(DEVICE))
                    and str(path).startswith(self.adapter_path + "/")
                    and str(device.get("Address")) == address}
        # 5.66's emulator at times never reports the new advertiser to a
        # scan; a fresh registration starts its advertising anew.
        for attempt in range(3):
            try:
                self.beacon.unregister()  # still registered from an earlier link
            except dbus.DBusException:
                self.beacon.adapter = None  # registered with a bluetoothd now gone
            self.beacon.register(self.loop, partner_adapter)
            try:
                path = self.discover(20, partner, uuids=())
                break
            except Failure:
                self.beacon.unregister()
                if attempt == 2:
                    raise
        device = dbus.Interface(self.bus.get_object("org.bluez", path), DEVICE)
        properties = dbus.Interface(self.bus.get_object("org.bluez", path), PROPERTIES)
        try:
            device.Connect(timeout=40)
        except dbus.DBusException as error:
            # The link comes up, but this side has no profile for the partner.
            if not properties.Get(DEVICE, "Connected"):
                raise
            log(f"{self.name}: {error.get_dbus_message()}, linked all the same")
        self.loop.pause(1)
        if not properties.Get(DEVICE, "Connected"):
            raise Failure("the link to the partner dropped")
        log(f"{self.name}: linked to the partner {address}")
        return path

    def connect(self, attempts=3):
        device = dbus.Interface(self.bus.get_object("org.bluez", self.device), DEVICE)
        for attempt in range(attempts):
            try:
                device.Connect(timeout=40)
                break
            except dbus.DBusException as error:
                log(f"{self.name}: connect attempt {attempt + 1}: {error}")
                if attempt == attempts - 1:
                    raise
                self.loop.pause(1)
        log(f"{self.name}: connected")
        self.loop.wait_for(lambda: self.device_property("ServicesResolved"), 30,
                           "ServicesResolved")
        log(f"{self.name}: services resolved")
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

    def unsubscribe(self):
        """Writes the subscription off; the receiver stays, so anything still
        notified to this device shows in the inbox."""
        characteristic = dbus.Interface(self.bus.get_object("org.bluez", self.response),
                                        CHARACTERISTIC)
        characteristic.StopNotify()
        self.loop.wait_for(
            lambda: not self.characteristic_property(self.response, "Notifying"), 10,
            "Notifying off")

    def characteristic_property(self, path, name):
        properties = dbus.Interface(self.bus.get_object("org.bluez", path), PROPERTIES)
        return properties.Get(CHARACTERISTIC, name)

    def on_changed(self, interface, changed, invalidated):
        if interface == CHARACTERISTIC and "Value" in changed:
            value = bytes(changed["Value"])
            self.inbox += value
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
                raise Failure(f"{len(self.inbox)} bytes after the reply frame: "
                              f"{bytes(self.inbox[:60])!r}…")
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

    def pair(self):
        """Bonds with the connected peripheral; the agent accepts both sides.
        The call is asynchronous: bluetoothd asks this process's agent while
        the pairing is pending."""
        device = dbus.Interface(self.bus.get_object("org.bluez", self.device), DEVICE)
        outcome = []
        device.Pair(reply_handler=lambda: outcome.append(None),
                    error_handler=outcome.append, timeout=40)
        self.loop.wait_for(lambda: outcome, 45, "end of pairing")
        if outcome[0] is not None:
            raise outcome[0]
        if not self.device_property("Paired"):
            raise Failure("pairing ended but the device is not paired")

    def disconnect(self):
        device = dbus.Interface(self.bus.get_object("org.bluez", self.device), DEVICE)
        device.Disconnect()
        self.wait_disconnected()

    def wait_disconnected(self, timeout=20):
        self.loop.wait_for(lambda: not self.device_property("Connected"), timeout,
                           "disconnection")
