#!/usr/bin/python3
"""A minimal peripheral app for testing the simulator on its own.

It exports a GATT application and an advertisement shaped like the bridge's
(or the objects given with --objects / --advert as Python expressions over
`dbus`) and takes one JSON command per stdin line:
  {"cmd": "register_app"} {"cmd": "unregister_app"} {"cmd": "register_ad"}
  {"cmd": "unregister_ad"} {"cmd": "notify", "hex": "..", "path": "..", "destination": ..}
  {"cmd": "invalidate_value"} {"cmd": "reject_writes", "error": "org.bluez.Error.X"}
  {"cmd": "slow_writes", "seconds": 6}
  {"cmd": "acquire", "mode": "fd" | "malformed" | "org.bluez.Error.X", "seconds": 0}
  (how AcquireNotify is answered, and after how long; "fd" at once by default) {"cmd": "sock_write", "device": .., "hex": ..}
  {"cmd": "sock_fill", "device": .., "size": n} (writes until the socket is full)
  {"cmd": "sock_close", "device": ..}
With --objects "bridge_like_objects(notify_acquired=True)" the response
characteristic carries NotifyAcquired, and each AcquireNotify is answered with one end of a SEQPACKET socketpair,
kept by the device named in its options.
It answers each command with one stdout line {"reply": "ok"} or
{"reply": "error", "name": .., "message": ..}, and reports every call it
gets as {"call": .., ...} and every org.bluez signal as {"signal": .., ...}; a notify socket whose other
end went is reported as {"socket": "hup", "device": ..}.
"""

import argparse
import errno
import json
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

APP = "/tiny/app"
SERVICE = APP + "/service0"
REQUEST = SERVICE + "/char0"
RESPONSE = SERVICE + "/char1"
ADVERT = "/tiny/advert0"
UUID_BASE = "-6c7b-4b3e-9a1d-2e4f8c7b1a01"


def bridge_like_objects(notify_acquired=False):
    objects = {
        SERVICE: {"org.bluez.GattService1": {
            "UUID": "a5f0d100" + UUID_BASE, "Primary": dbus.Boolean(True)}},
        REQUEST: {"org.bluez.GattCharacteristic1": {
            "UUID": "a5f0d101" + UUID_BASE, "Service": dbus.ObjectPath(SERVICE),
            "Flags": dbus.Array(["write", "write-without-response"], signature="s")}},
        RESPONSE: {"org.bluez.GattCharacteristic1": {
            "UUID": "a5f0d102" + UUID_BASE, "Service": dbus.ObjectPath(SERVICE),
            "Flags": dbus.Array(["notify"], signature="s")}},
    }
    if notify_acquired:
        objects[RESPONSE]["org.bluez.GattCharacteristic1"]["NotifyAcquired"] = dbus.Boolean(False)
    return objects


def bridge_like_advert():
    return {"Type": "peripheral",
            "ServiceUUIDs": dbus.Array(["a5f0d100" + UUID_BASE], signature="s"),
            "LocalName": "Tiny", "Discoverable": dbus.Boolean(True)}


def say(**fields):
    print(json.dumps(fields), flush=True)


def plain(value):
    if isinstance(value, (bytes, dbus.ByteArray)):
        return value.hex()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    return value if isinstance(value, int) else str(value)


class Tree(dbus.service.FallbackObject):
    """Answers every call under the app and the advert by hand."""

    def __init__(self, conn, objects, advert):
        super().__init__(conn, "/tiny")
        self.objects = objects
        self.advert = advert
        self.write_error = None
        self.write_delay = 0
        self.acquire_delay = 0
        self.acquire = "fd"
        self.sockets = {}  # device path → our end of its notify socket

    def _dispatch(self, message):
        member = message.get_member()
        path = message.get_path()
        args = message.get_args_list(byte_arrays=True)
        say(call=member, path=path, args=plain(args), types=[type(a).__name__ for a in args],
            no_reply=message.get_no_reply())
        if path == ADVERT:
            return self._advert_call(member)
        if member == "GetManagedObjects":
            return dbus.Dictionary(self.objects, signature="oa{sa{sv}}"), "a{oa{sa{sv}}}"
        if member == "WriteValue" and self.write_error:
            raise dbus.DBusException("rejected", name=self.write_error)
        if member == "AcquireNotify":
            return self._acquire_notify(args[0])
        return None, ""

    def _acquire_notify(self, options):
        if self.acquire == "malformed":
            return dbus.UInt16(0), "q"
        if self.acquire != "fd":
            raise dbus.DBusException("refused", name=self.acquire)
        ours, theirs = socket.socketpair(socket.AF_UNIX,
                                         socket.SOCK_SEQPACKET | socket.SOCK_NONBLOCK)
        device = str(options["device"])
        old = self.sockets.pop(device, None)
        if old is not None:
            old.close()
        self.sockets[device] = ours
        GLib.io_add_watch(ours.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR,
                          self._hung_up, device, ours)
        fd = dbus.types.UnixFd(theirs)  # a duplicate travels in the reply
        theirs.close()
        return (fd, dbus.UInt16(int(options["mtu"]))), "hq"

    def _hung_up(self, fd, condition, device, sock):
        say(socket="hup", device=device)
        if self.sockets.get(device) is sock:
            del self.sockets[device]
        sock.close()
        return False

    def _advert_call(self, member):
        """The advert answers like the bridge's: properties read-only, no
        object manager."""
        if member == "GetAll":
            return dbus.Dictionary(self.advert, signature="sv"), "a{sv}"
        if member == "Set":
            raise dbus.DBusException("Properties are read-only",
                                     name="org.freedesktop.DBus.Error.PropertyReadOnly")
        if member == "GetManagedObjects":
            raise dbus.DBusException("No method GetManagedObjects at " + ADVERT,
                                     name="org.freedesktop.DBus.Error.UnknownMethod")
        return None, ""

    def _message_cb(self, conn, message):
        try:
            result, signature = self._dispatch(message)
        except dbus.DBusException as error:
            if not message.get_no_reply():
                conn.send_message(dbus.lowlevel.ErrorMessage(
                    message, error.get_dbus_name(), str(error)))
            return
        if message.get_no_reply():
            return
        reply = dbus.lowlevel.MethodReturnMessage(message)
        if isinstance(result, tuple):
            reply.append(*result, signature=signature)
        elif result is not None:
            reply.append(result, signature=signature)
        delay = {"WriteValue": self.write_delay,
                 "AcquireNotify": self.acquire_delay}.get(message.get_member())
        if delay:
            GLib.timeout_add(int(delay * 1000),
                             lambda: conn.send_message(reply) and False)
        else:
            conn.send_message(reply)


class Peripheral:
    def __init__(self, bus, objects, advert):
        self.bus = bus
        self.manager = "/org/bluez/hci0"
        self.tree = Tree(bus, objects, advert)

    def call(self, interface, method, *args, adapter=None):
        manager = "/org/bluez/" + adapter if adapter else self.manager
        proxy = self.bus.get_object("org.bluez", manager, introspect=False)
        getattr(proxy, method)(*args, dbus_interface=interface,
                               reply_handler=lambda *r: say(reply="ok"),
                               error_handler=lambda e: say(reply="error", name=e.get_dbus_name(),
                                                           message=e.get_dbus_message()))

    def command(self, line):
        cmd = json.loads(line)
        name = cmd["cmd"]
        if name == "register_app":
            self.call("org.bluez.GattManager1", "RegisterApplication", dbus.ObjectPath(APP),
                      dbus.Dictionary({}, signature="sv"), adapter=cmd.get("adapter"))
        elif name == "unregister_app":
            self.call("org.bluez.GattManager1", "UnregisterApplication", dbus.ObjectPath(APP))
        elif name == "register_ad":
            self.call("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                      dbus.ObjectPath(ADVERT), dbus.Dictionary({}, signature="sv"),
                      adapter=cmd.get("adapter"))
        elif name == "unregister_ad":
            self.call("org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement",
                      dbus.ObjectPath(ADVERT))
        elif name in ("notify", "invalidate_value"):
            changed = {"Value": dbus.ByteArray(bytes.fromhex(cmd.get("hex", "")))}
            invalidated = ["Value"] if name == "invalidate_value" else []
            signal = dbus.lowlevel.SignalMessage(cmd.get("path", RESPONSE),
                                                 "org.freedesktop.DBus.Properties",
                                                 "PropertiesChanged")
            signal.append("org.bluez.GattCharacteristic1",
                          dbus.Dictionary({} if invalidated else changed, signature="sv"),
                          dbus.Array(invalidated, signature="s"), signature="sa{sv}as")
            if cmd.get("destination"):
                signal.set_destination(cmd["destination"])  # unicast
            self.bus.send_message(signal)
            say(reply="ok")
        elif name == "reject_writes":
            self.tree.write_error = cmd["error"]
            say(reply="ok")
        elif name == "slow_writes":
            self.tree.write_delay = cmd["seconds"]
            say(reply="ok")
        elif name == "acquire":
            self.tree.acquire = cmd["mode"]
            self.tree.acquire_delay = cmd.get("seconds", 0)
            say(reply="ok")
        elif name in ("sock_write", "sock_fill", "sock_close"):
            self.socket_command(name, cmd)
        else:
            say(reply="error", name="unknown", message=name)

    def socket_command(self, name, cmd):
        sock = self.tree.sockets.get(cmd["device"])
        if sock is None:
            say(reply="error", name="nosocket", message=cmd["device"])
            return
        if name == "sock_close":
            del self.tree.sockets[cmd["device"]]
            sock.close()
            say(reply="ok")
            return
        sent = 0
        try:
            if name == "sock_write":
                sock.send(bytes.fromhex(cmd["hex"]))
            else:
                value = bytes(cmd["size"])
                while True:
                    sock.send(value)
                    sent += 1
        except OSError as error:
            if name == "sock_write" or error.errno != errno.EAGAIN:
                say(reply="error", name=errno.errorcode.get(error.errno, "?"), sent=sent)
                return
        say(reply="ok", sent=sent)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", required=True)
    parser.add_argument("--objects", help="Python expression over dbus for GetManagedObjects")
    parser.add_argument("--advert", help="Python expression over dbus for the advert's GetAll")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.bus)
    scope = {"dbus": dbus, "APP": APP, "SERVICE": SERVICE, "REQUEST": REQUEST,
             "RESPONSE": RESPONSE, "bridge_like_objects": bridge_like_objects}
    objects = eval(args.objects, scope) if args.objects else bridge_like_objects()
    advert = eval(args.advert, scope) if args.advert else bridge_like_advert()
    peripheral = Peripheral(bus, objects, advert)
    for signal in ("PropertiesChanged", "InterfacesAdded", "InterfacesRemoved"):
        bus.add_signal_receiver(
            lambda *args, member, path: say(signal=member, path=path, args=plain(list(args))),
            signal_name=signal, bus_name="org.bluez", member_keyword="member",
            path_keyword="path", byte_arrays=True)

    pending = bytearray()

    def on_stdin(source, condition):
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            peripheral.command(line)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    say(ready=bus.get_unique_name())
    loop.run()


if __name__ == "__main__":
    main()
