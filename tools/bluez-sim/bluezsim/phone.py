"""A simulated phone's side of the link: its ATT state and the reply frames
it rebuilds from the notifications it receives."""

import collections

from gi.repository import GLib

from . import names


class Phone:
    """One central. Owned by the Bluez run that created its Device1."""

    def __init__(self, device, address, name, bonded, mtu, adapter):
        self.device = device  # the Device1 object
        self.adapter = adapter  # the adapter's object path
        self.address = address
        self.name = name
        self.bonded = bonded
        self.mtu = mtu
        self.connected = False
        self.link = 0  # counts the connections; an answer names the one it came over
        self.ccc = set()  # characteristics this phone has notifications on for
        # Bytes of the reply frame being received. Kept across unsubscribing
        # and subscribing again, so a frame's rest sent after a
        # resubscription completes it; lost only with the link.
        self.rx = bytearray()
        self.frames = collections.deque()
        self.waiters = []  # [count, ok, err, timer id]
        self.requests = []  # ATT requests: the first is outstanding, the rest wait
        self.stats = {"notifications": 0, "bytes": 0, "truncated": 0, "largest": 0}

    @property
    def path(self):
        return self.device.path

    @property
    def notification_limit(self):
        """Largest value this phone receives in one notification."""
        return min(self.mtu - 5, names.MAX_ATTRIBUTE_VALUE)

    def receive(self, value, truncated):
        self.stats["notifications"] += 1
        self.stats["bytes"] += len(value)
        self.stats["truncated"] += truncated
        self.stats["largest"] = max(self.stats["largest"], len(value))
        self.rx += value
        completed = False
        while len(self.rx) >= 4:
            length = int.from_bytes(self.rx[:4], "big")
            if len(self.rx) < 4 + length:
                break
            self.frames.append(bytes(self.rx[4:4 + length]))
            del self.rx[:4 + length]
            completed = True
        if completed:
            self._serve_waiters()

    def drop_link(self):
        """The link went down: an unfinished frame is lost."""
        self.connected = False
        self.rx.clear()

    def take(self, count=None):
        count = len(self.frames) if count is None else count
        return [self.frames.popleft() for _ in range(count)]

    def wait(self, count, timeout_ms, ok, err):
        waiter = [count, ok, err, None]
        waiter[3] = GLib.timeout_add(timeout_ms, self._expire, waiter)
        self.waiters.append(waiter)
        self._serve_waiters()

    def _serve_waiters(self):
        while self.waiters and len(self.frames) >= self.waiters[0][0]:
            count, ok, _, timer = self.waiters.pop(0)
            GLib.source_remove(timer)
            ok(self.take(count))

    def _expire(self, waiter):
        self.waiters.remove(waiter)
        waiter[2](len(self.frames))
        return False

    def snapshot(self):
        return dict(self.stats, partial=len(self.rx), frames=len(self.frames))
