"""The phones' side of the simulated bluetoothd: links, subscriptions (CCC
state) and ATT reads and writes, turned into the calls bluetoothd makes
on the app. A mixin of Bluez, whose apps, phones, conn and log it uses; runs
on the GLib main loop like the rest.
"""

import os
import socket

import dbus
from gi.repository import GLib

from . import names
from .bluez_objects import Device
from .errors import ControlError
from .notify_io import NotifySocket
from .phone import Phone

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
ATT_INVALID_LENGTH = 0x0D  # Invalid Attribute Value Length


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


def device_path(address, adapter=names.ADAPTER_PATH):
    return adapter + "/dev_" + address.replace(":", "_")


class PhoneLinks:
    """Mixed into Bluez: everything a phone does over its link."""

    def connect(self, address, mtu, name, bonded, keyboard=False, adapter=names.ADAPTER_PATH):
        self._require_adapter()
        if adapter not in self.adapters:
            raise ControlError("NoAdapter", f"there is no adapter {adapter}")
        path = device_path(address, adapter)
        phone = self.phones.get(path)
        if phone is None:
            phone = Phone(Device(self, path, address, name, bonded, keyboard, adapter), address,
                          name, bonded, mtu, adapter)
            self.phones[path] = phone
            self.root.InterfacesAdded(path, phone.device.props)
        elif phone.connected:
            raise ControlError("Invalid", "%s is already connected" % address)
        phone.mtu = mtu
        phone.connected = True
        phone.link += 1
        phone.device.update(names.DEVICE, Connected=dbus.Boolean(True),
                            ServicesResolved=dbus.Boolean(True))
        self.log("%s connected, mtu %d" % (path, mtu))
        return phone

    def disconnect(self, phone):
        """The link drops. The app sees the notify sockets it touches shut
        before Connected goes false: a socket needs no hop over the bus."""
        phone.drop_link()
        if not phone.bonded:
            for chrc in list(phone.ccc):
                self._disable(phone, chrc, STOP_NOTIFY_DELAY_MS, first_client=True)
        if self.features.socket_per_device:
            # The link's own sockets are shut; a bonded device keeps its CCC
            # and so comes back without one.
            for app in self.apps.values():
                for chrc in app.characteristics():
                    self._close_socket(chrc, phone.path, "link down")
        phone.device.update(names.DEVICE, Connected=dbus.Boolean(False),
                            ServicesResolved=dbus.Boolean(False))
        self.log("%s disconnected" % phone.path)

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
        app, chrc = self.characteristic(uuid, phone.adapter)
        if not chrc.notifiable:
            raise ControlError("Invalid", "%s cannot notify" % uuid)
        # The phone keeps an unfinished reply frame: its rest may follow.
        if chrc in phone.ccc:
            return  # the same CCC value again: bluetoothd calls nothing
        phone.ccc.add(chrc)
        if chrc.notify_acquired:
            if self.notify_socket(phone, chrc) is None:
                self._acquire(app, chrc, phone)
            else:
                chrc.subscribers += 1  # the socket there serves this device too
            return
        chrc.subscribers += 1
        self._send_no_reply(app.owner, chrc.path, "StartNotify")
        self.log("StartNotify %s" % chrc.path)

    def notify_socket(self, phone, chrc):
        """The socket whose values reach this device, or None."""
        if self.features.socket_per_device:
            return chrc.sockets.get(phone.path)
        return next(iter(chrc.sockets.values()), None)

    def _acquire(self, app, chrc, phone):
        """AcquireNotify for a subscription without a socket. An fd makes a
        socket; Failed or no reply leaves the subscription uncounted and
        unserved; any other error or a malformed reply falls back to
        StartNotify. bluetoothd reads the answers in the order they come,
        and handles each with the state of that moment."""
        self.log("AcquireNotify %s for %s" % (chrc.path, phone.path))
        link = phone.link

        def gone():
            """The link this subscription came over has dropped."""
            return not phone.connected or phone.link != link

        def fall_back(why):
            self.log("AcquireNotify %s: %s, StartNotify instead" % (chrc.path, why))
            chrc.subscribers += 1
            self._send_no_reply(app.owner, chrc.path, "StartNotify")

        def replied(*reply):
            fds = [r.take() for r in reply if isinstance(r, dbus.types.UnixFd)]
            if gone():
                # Its link went while we waited: bluetoothd drops the answer,
                # and any fd closes with the message.
                for fd in fds:
                    os.close(fd)
                self.log("AcquireNotify %s: reply ignored, %s is gone" % (chrc.path, phone.path))
                return
            if len(reply) != 2 or not isinstance(reply[0], dbus.types.UnixFd):
                for fd in fds:
                    os.close(fd)
                fall_back("malformed reply")
                return
            fd = fds[0]
            if self.refuse_next_socket:
                # As bluetoothd with an answer it cannot use: StartNotify
                # first, the fd closed unread with the message after.
                self.refuse_next_socket = False
                fall_back("unusable answer")
                os.close(fd)
                return
            # Taken and counted even if the phone's CCC went off meanwhile:
            # bluetoothd looks only at the link.
            chrc.subscribers += 1
            if self.notify_socket(phone, chrc) is not None:
                if self.features.socket_per_device:
                    # client_notify_io_get() finds this device's socket and
                    # keeps it; the new fd is never read nor closed.
                    self.leaked.append(socket.socket(fileno=fd))
                    self.log("AcquireNotify %s for %s: a socket is there, the new one is "
                             "never read" % (chrc.path, phone.path))
                else:
                    os.close(fd)  # one socket per characteristic, and it is there
                return
            chrc.sockets[phone.path] = NotifySocket(
                fd, phone.path, lambda sock, value, truncated: self._socket_value(
                    chrc, sock, value, truncated),
                lambda sock: self._socket_hung_up(chrc, sock), self.log)
            self.log("AcquireNotify %s for %s: socket, mtu %d"
                     % (chrc.path, phone.path, int(reply[1])))

        def failed(error):
            name = error.get_dbus_name()
            if gone():
                self.log("AcquireNotify %s: reply ignored, %s is gone" % (chrc.path, phone.path))
            elif name in ("org.bluez.Error.Failed", "org.freedesktop.DBus.Error.NoReply"):
                self.log("AcquireNotify %s failed: %s" % (chrc.path, name))
            else:
                fall_back(name)

        def held(handle):
            """While answers are held, each waits its turn, unread."""
            def handler(*args):
                if self.held_replies is None:
                    handle(*args)
                else:
                    self.held_replies.append(lambda: handle(*args))
            return handler

        self.conn.call_async(app.owner, chrc.path, names.GATT_CHRC, "AcquireNotify", "a{sv}",
                             (_options(phone),), held(replied), held(failed))

    def hold_acquire_replies(self, holding):
        """Holds AcquireNotify answers unread, or handles those held, in
        order, and then each as it comes."""
        if holding:
            if self.held_replies is None:
                self.held_replies = []
            return
        held, self.held_replies = self.held_replies or [], None
        for handle in held:
            handle()

    def disconnect_then_write(self, phone, value):
        """The link drops, and a write the phone sent just before is handed
        on after the disconnect was announced (bluetoothd reads the MGMT
        event before the ATT socket's last data)."""
        app, chrc = self.characteristic(names.REQUEST_UUID, phone.adapter)
        self.disconnect(phone)
        self._write_value(app, chrc, phone, value, None if chrc.write_without_response
                          else lambda result: None)

    def _socket_value(self, chrc, sock, value, truncated):
        """A value read from a notify socket: to its own device from 5.76 on,
        before to every device whose CCC is on."""
        if self.features.delivery_per_device:
            targets = [self.phones.get(sock.device)]
        else:
            targets = list(self.phones.values())
        for phone in targets:
            if phone is not None and phone.connected and chrc in phone.ccc:
                cut = value[:phone.notification_limit]
                phone.receive(cut, truncated or len(cut) < len(value))

    def _socket_hung_up(self, chrc, sock):
        """The app closed its end: the socket goes, the count stays."""
        for path, held in list(chrc.sockets.items()):
            if held is sock:
                del chrc.sockets[path]

    def _close_socket(self, chrc, path, why):
        sock = chrc.sockets.pop(path, None)
        if sock is not None:
            sock.close()
            self.log("notify socket of %s closed: %s" % (path, why))
        return sock

    def unsubscribe(self, phone, uuid):
        _, chrc = self.characteristic(uuid, phone.adapter)
        if chrc in phone.ccc:
            self._disable(phone, chrc, 0)

    def _disable(self, phone, chrc, delay_ms, first_client=False):
        """The CCC of this device goes off. first_client: as bluetoothd
        clears an unbonded device's state at disconnect, matching the oldest
        socket of the characteristic, whoever holds it."""
        phone.ccc.discard(chrc)
        closed = None
        if self.features.socket_per_device and chrc.sockets:
            path = next(iter(chrc.sockets)) if first_client else phone.path
            closed = self._close_socket(chrc, path, "CCC off")
        if not chrc.subscribers:
            return  # never counted: AcquireNotify failed
        chrc.subscribers -= 1
        if chrc.subscribers:
            return
        if not self.features.socket_per_device and chrc.sockets:
            self._close_socket(chrc, next(iter(chrc.sockets)), "no subscriber left")
            return
        if closed is not None:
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
        app, chrc = self.characteristic(uuid, phone.adapter)
        if kind is None:
            kind = "command" if chrc.write_without_response else "request"
        if kind == "command":
            if len(value) > phone.mtu - 3:
                # The phone's stack cannot even send it.
                raise ControlError("Invalid", "a write command carries at most MTU - 3 bytes")
            if not chrc.write_without_response:
                self.log("write command to %s dropped: no write-without-response" % chrc.path)
            else:
                self._write_value(app, chrc, phone, value, None)
            done("")
            return
        if kind != "request":
            raise ControlError("Invalid", "type is command or request")
        if not (chrc.writable or chrc.write_without_response):
            done("0x03")
        elif len(value) > names.MAX_ATTRIBUTE_VALUE:
            # The long write outgrows an attribute value: the server refuses
            # it and the app never hears of it.
            self.log("write request of %d bytes to %s refused: over %d bytes"
                     % (len(value), chrc.path, names.MAX_ATTRIBUTE_VALUE))
            done("0x%02x" % ATT_INVALID_LENGTH)
        elif chrc.write_without_response:
            # No owner queue: bluetoothd acknowledges the request itself.
            self._write_value(app, chrc, phone, value, None)
            done("")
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
        app, chrc = self.characteristic(uuid, phone.adapter)
        if not chrc.readable:
            err(ControlError("Att", "0x02"))
            return

        def failed(error):
            err(ControlError("Att", "0x%02x" % att_code(error)))

        self.conn.call_async(app.owner, chrc.path, names.GATT_CHRC, "ReadValue", "a{sv}",
                             (_options(phone),),
                             lambda value: ok(bytes(value)[:names.MAX_ATTRIBUTE_VALUE]),
                             failed, timeout=names.ATTRIBUTE_TIMEOUT_S, byte_arrays=True)
