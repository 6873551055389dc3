#!/usr/bin/env python3
"""A small relay peripheral on hci0, used only to check the harness itself:
the same service and advertisement as the bridge, frames reassembled,
posted to the stand-in add-on and the reply notified back in chunks. It
keeps no status file and does no flow control."""

import argparse
import json
import socket
import struct
import threading
import urllib.request

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"
REQUEST = "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01"
RESPONSE = "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"
ADAPTER = "/org/bluez/hci0"
ROOT = "/vm/app"
ADDON_DOWN = {"result": None, "error": "Anki antwortet nicht. Läuft es gerade?"}


class Properties(dbus.service.Object):
    def properties(self):
        raise NotImplementedError

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s",
                         out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[interface]


class Application(dbus.service.Object):
    def __init__(self, bus, children):
        super().__init__(bus, ROOT)
        self.children = children

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {child.path: child.properties() for child in self.children}


class Service(Properties):
    def __init__(self, bus):
        self.path = ROOT + "/service0"
        super().__init__(bus, self.path)

    def properties(self):
        return {"org.bluez.GattService1": {"UUID": SERVICE, "Primary": True}}


class Characteristic(Properties):
    def __init__(self, bus, index, uuid, flags, on_write=None, on_subscribe=None):
        self.path = f"{ROOT}/service0/char{index}"
        super().__init__(bus, self.path)
        self.uuid, self.flags = uuid, flags
        self.on_write, self.on_subscribe = on_write, on_subscribe

    def properties(self):
        return {"org.bluez.GattCharacteristic1": {
            "UUID": self.uuid, "Service": dbus.ObjectPath(ROOT + "/service0"),
            "Flags": dbus.Array(self.flags, signature="s")}}

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}")
    def WriteValue(self, value, options):
        self.on_write(bytes(value), int(options.get("mtu", 23)))

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StartNotify(self):
        if self.on_subscribe:
            self.on_subscribe()

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        pass

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify(self, chunk):
        self.PropertiesChanged("org.bluez.GattCharacteristic1",
                               {"Value": dbus.Array(chunk, signature="y")}, [])


class Advertisement(Properties):
    path = "/vm/advertisement"

    def __init__(self, bus):
        super().__init__(bus, self.path)

    def properties(self):
        return {"org.bluez.LEAdvertisement1": {
            "Type": "peripheral", "ServiceUUIDs": dbus.Array([SERVICE], signature="s"),
            "LocalName": socket.gethostname(), "Discoverable": True}}

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


class Relay:
    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}"
        self.buffer = bytearray()
        self.response = None
        self.mtu = 23

    def on_write(self, value, mtu):
        self.mtu = mtu
        self.buffer += value
        while len(self.buffer) >= 4:
            length = struct.unpack(">I", self.buffer[:4])[0]
            if len(self.buffer) < 4 + length:
                break
            message = bytes(self.buffer[4:4 + length])
            del self.buffer[:4 + length]
            threading.Thread(target=self.forward, args=(message,), daemon=True).start()

    def forward(self, message):
        try:
            request = urllib.request.Request(self.url, data=message, method="POST")
            with urllib.request.urlopen(request, timeout=12) as answer:
                reply = answer.read()
        except OSError:
            reply = json.dumps(ADDON_DOWN, ensure_ascii=False).encode("utf-8")
        GLib.idle_add(self.deliver, reply)

    def deliver(self, reply):
        data = struct.pack(">I", len(reply)) + reply
        size = max(20, min(self.mtu - 5, 512))
        for offset in range(0, len(data), size):
            self.response.notify(data[offset:offset + size])
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    relay = Relay(args.port)
    request = Characteristic(bus, 0, REQUEST, ["write", "write-without-response"],
                             relay.on_write)
    relay.response = Characteristic(bus, 1, RESPONSE, ["notify"],
                                    on_subscribe=relay.buffer.clear)
    Application(bus, [Service(bus), request, relay.response])
    advertisement = Advertisement(bus)
    adapter = bus.get_object("org.bluez", ADAPTER)
    loop = GLib.MainLoop()

    def failed(what):
        def report(error):
            print(f"{what} failed: {error}", flush=True)
            loop.quit()
        return report

    advertising = dbus.Interface(adapter, "org.bluez.LEAdvertisingManager1")

    def advertise():
        advertising.RegisterAdvertisement(
            advertisement.path, {}, reply_handler=lambda: print("advertising", flush=True),
            error_handler=failed("RegisterAdvertisement"))

    # bluetoothd keeps the registration over a power cycle but the controller
    # does not advertise it again, so register it anew, as the bridge does.
    def on_adapter_changed(interface, changed, invalidated):
        if interface == "org.bluez.Adapter1" and changed.get("Powered"):
            try:
                advertising.UnregisterAdvertisement(advertisement.path)
                print("unregistered the advertisement", flush=True)
            except dbus.DBusException as error:
                print(f"UnregisterAdvertisement: {error.get_dbus_name()}", flush=True)
            advertise()
    bus.add_signal_receiver(on_adapter_changed, signal_name="PropertiesChanged",
                            dbus_interface="org.freedesktop.DBus.Properties",
                            bus_name="org.bluez", path=ADAPTER)
    dbus.Interface(adapter, "org.bluez.GattManager1").RegisterApplication(
        ROOT, {}, reply_handler=advertise, error_handler=failed("RegisterApplication"))
    loop.run()


if __name__ == "__main__":
    main()
