"""bluetoothd's end of a notify socket handed out by AcquireNotify.

bluetoothd reads one message per wake-up into a 512-byte buffer (a longer
SEQPACKET message is cut there), and hands each value on. An empty message
ends the reading for good, though the socket stays open; the app closing its
end is seen as a hang-up. Runs on the GLib main loop; the owner (the Bluez
run) drops the socket once it is closed either way.
"""

import socket

from gi.repository import GLib

from . import names

HANGUP = GLib.IO_HUP | GLib.IO_ERR | GLib.IO_NVAL


class NotifySocket:
    def __init__(self, fd, device, deliver, hung_up, log):
        self.sock = socket.socket(fileno=fd)
        self.sock.setblocking(False)
        self.device = device  # path of the device whose subscription acquired it
        self.deliver = deliver  # (socket, value, cut at 512?) → None
        self.hung_up = hung_up  # (socket) → None, once, when the app closed its end
        self.log = log
        self.paused = False  # held by the control: values wait in the socket
        self.stopped = False  # an empty message came: never read again
        self.watch = None
        self._arm()

    @property
    def closed(self):
        return self.sock.fileno() < 0

    def _arm(self):
        if self.watch is not None:
            GLib.source_remove(self.watch)
        reading = not (self.paused or self.stopped)
        condition = HANGUP | GLib.IO_IN if reading else HANGUP
        self.watch = GLib.io_add_watch(self.sock.fileno(), GLib.PRIORITY_DEFAULT, condition,
                                       self._ready)

    def set_paused(self, paused):
        if self.closed or paused == self.paused:
            return
        self.paused = paused
        self._arm()

    def _ready(self, fd, condition):
        if condition & HANGUP:
            self.watch = None
            self.log(f"notify socket of {self.device} hung up by the app")
            self.close()
            self.hung_up(self)
            return False
        try:
            value, _, flags, _ = self.sock.recvmsg(names.MAX_ATTRIBUTE_VALUE)
        except BlockingIOError:
            return True
        if not value:
            self.log(f"empty value on the notify socket of {self.device}: reading stopped")
            self.stopped = True
            self.watch = None
            self._arm()
            return False
        self.deliver(self, value, bool(flags & socket.MSG_TRUNC))
        return True

    def close(self):
        """bluetoothd shuts its end: the app sees a hang-up."""
        if self.closed:
            return
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
