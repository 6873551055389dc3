"""Garbage and hostile writes against the real velloro-bridge over the
simulator: nothing crashes, only complete frames reach the add-on, and a
resubscription brings the link back."""

import random
import time

import dbus
import dbus.bus

from velloro_testkit import CONNECTED, frame, unframe
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.measure import Sampler, figure, memory_bounds_apply, proc_status

REQUEST_UUID = "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01"
RESPONSE_UUID = "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"
CHUNK = 182  # MTU 185 - 3: the largest write command


def write_stream(phone, stream, sizes):
    """Writes the stream in chunks whose sizes come from `sizes()`."""
    pos = 0
    while pos < len(stream):
        n = sizes()
        result = phone.write(stream[pos:pos + n])
        if result:
            raise AssertionError("write failed with ATT error " + result)
        pos += n


class HostileInput(BridgeTestCase):
    def forwarded(self):
        return [bytes.fromhex(r["body_hex"]) for r in self.standin.requests()]

    def settle(self, seconds=1.0):
        """Lets the bridge work off what is queued, then checks it lives."""
        time.sleep(seconds)
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")

    def assert_link_comes_back(self, phone):
        """After a resubscription a good request gets its own reply."""
        phone.unsubscribe()
        phone.subscribe()
        self.wait_status(CONNECTED)
        phone.frames()  # drop anything that arrived before
        request = b'{"action":"version","after":"recovery"}'
        self.assertEqual(phone.request(request, timeout=20), request)

    def test_random_streams_forward_exactly_their_complete_frames(self):
        phone = self.ready_phone()
        rng = random.Random(20261218)
        total_bytes, expected_all = 0, []
        for _ in range(8):
            # Pieces that look like frames, but whose declared length is
            # right only now and then: the stream drifts out of step, and
            # only a resubscription brings it back to a frame boundary.
            stream = b""
            for _ in range(40):
                declared = rng.randrange(0, 600)
                actual = declared if rng.random() < 0.8 else rng.randrange(0, 600)
                stream += declared.to_bytes(4, "big") + rng.randbytes(actual)
            expected = unframe(stream)
            write_stream(phone, stream, lambda: rng.randrange(1, CHUNK + 1))
            self.assertCountEqual(phone.wait_frames(len(expected), 60), expected)  # echoed
            phone.unsubscribe()
            phone.subscribe()
            total_bytes += len(stream)
            expected_all += expected
        self.settle()
        self.assertCountEqual(self.forwarded(), expected_all)
        figure("random_stream", bytes=total_bytes, complete_frames=len(expected_all),
               forwarded=len(self.forwarded()))
        self.assert_link_comes_back(phone)

    def test_a_declared_length_of_4294967295_holds_bytes_and_forwards_nothing(self):
        phone = self.ready_phone()
        before = proc_status(self.bridge.pid)["VmRSS"]
        tail = bytes(range(256)) * 4096  # 1 MiB after the length field
        write_stream(phone, b"\xff\xff\xff\xff" + tail, lambda: CHUNK)
        self.settle()
        growth_kib = proc_status(self.bridge.pid)["VmRSS"] - before
        self.assertEqual(self.forwarded(), [])
        self.assertEqual(phone.frames(), [])
        # The held bytes, with growth slack, and never the declared 4 GiB.
        if memory_bounds_apply():
            self.assertLess(growth_kib, 16 * 1024)
        figure("max_declared_length", held_bytes=len(tail) + 4, rss_growth_kib=growth_kib)
        self.assert_link_comes_back(phone)

    def test_a_flood_of_empty_writes_changes_nothing(self):
        phone = self.ready_phone()
        with Sampler(self.bridge.pid, interval=0.5) as sampler:
            start_rss = sampler.sample()["VmRSS"]
            count, deadline = 0, time.monotonic() + 20
            while time.monotonic() < deadline:
                for _ in range(100):
                    self.assertEqual(phone.write(b""), "")
                count += 100
            elapsed = 20 + (time.monotonic() - deadline)
            # With nothing held, the next frame is read from a fresh length
            # field: no resubscription needed.
            request = b'{"after":"empty writes"}'
            self.assertEqual(phone.request(request, timeout=60), request)
        self.assertEqual(self.forwarded(), [request])
        figure("empty_writes", count=count, seconds=f"{elapsed:.1f}",
               per_second=int(count / elapsed), rss_start_kib=start_rss,
               rss_peak_kib=sampler.peak_rss_kib)

    def test_writes_from_a_phone_that_never_subscribed(self):
        phone = self.ready_phone()
        stranger = self.sim.connect("4C:57:CA:00:00:02", mtu=185)
        own = b'{"from":"stranger"}'
        self.assertEqual(stranger.write_frame(own), "")
        self.settle()
        self.assertEqual(self.forwarded(), [own])  # a complete frame: relayed
        leaked = phone.frames()
        figure("unsubscribed_writer", forwarded=len(self.forwarded()),
               replies_seen_by_subscribed_phone=len(leaked))
        self.assertEqual(leaked, [], "the stranger's reply reached the subscribed phone")
        self.assertEqual(stranger.frames(), [])  # it cannot hear notifications
        request = b'{"from":"phone"}'
        self.assertEqual(phone.request(request, timeout=20), request)
        # With two phones connected the layer cannot tell whose subscription
        # a StartNotify is; the link comes back once the stranger has gone.
        stranger.disconnect()
        self.assert_link_comes_back(phone)

    def test_writes_to_the_response_characteristic_are_refused(self):
        phone = self.ready_phone()
        result = phone.write(frame(b'{"to":"response"}'), uuid=RESPONSE_UUID, kind="request")
        self.assertNotEqual(result, "", "a write to the notify-only characteristic succeeded")
        self.settle()
        self.assertEqual(self.forwarded(), [])
        request = b'{"after":"response write"}'
        self.assertEqual(phone.request(request, timeout=20), request)

    def test_calls_from_a_bus_peer_that_is_not_bluetoothd(self):
        phone = self.ready_phone()
        # The bridge answers no one but bluetoothd, not even for its object
        # tree, so the characteristics' paths come from the simulator's log.
        warmup = b'{"before":"intruder"}'
        self.assertEqual(phone.request(warmup, timeout=20), warmup)
        [app] = [a for a in self.sim.applications() if REQUEST_UUID in a["characteristics"]]
        events = [text.split() for _, text in self.sim.events()]
        paths = {RESPONSE_UUID: next(e[1] for e in events if e[0] in ("AcquireNotify", "StartNotify")),
                 REQUEST_UUID: next(e[1] for e in events if e[0] == "WriteValue")}
        intruder = dbus.bus.BusConnection(self.stack.bus.address)
        self.addCleanup(intruder.close)
        tree = dbus.Interface(intruder.get_object(app["owner"], app["path"], introspect=False),
                              "org.freedesktop.DBus.ObjectManager")

        def characteristic(uuid):
            return dbus.Interface(intruder.get_object(app["owner"], paths[uuid], introspect=False),
                                  "org.bluez.GattCharacteristic1")

        options = dbus.Dictionary({"device": dbus.ObjectPath(phone.path), "link": "LE",
                                   "mtu": dbus.UInt16(185)}, signature="sv")
        outcomes = {}
        calls = [
            ("GetManagedObjects", lambda: tree.GetManagedObjects(timeout=5)),
            ("WriteValue request", lambda: characteristic(REQUEST_UUID).WriteValue(
                dbus.ByteArray(frame(b'{"from":"intruder"}')), options, timeout=5)),
            ("WriteValue response", lambda: characteristic(RESPONSE_UUID).WriteValue(
                dbus.ByteArray(frame(b'{"from":"intruder"}')), options, timeout=5)),
            ("StopNotify", lambda: characteristic(RESPONSE_UUID).StopNotify(timeout=5)),
            ("StartNotify", lambda: characteristic(RESPONSE_UUID).StartNotify(timeout=5)),
        ]
        for name, call in calls:
            try:
                call()
                outcomes[name] = "accepted"
            except dbus.DBusException as error:
                outcomes[name] = error.get_dbus_name()
        self.settle()
        figure("foreign_peer", **{k.replace(" ", "_"): v for k, v in outcomes.items()})
        self.assertNotIn("accepted", outcomes.values())
        self.assertEqual(self.forwarded(), [warmup], outcomes)
        self.wait_status(CONNECTED)  # a stranger's StopNotify does not disconnect
        request = b'{"after":"intruder"}'
        self.assertEqual(phone.request(request, timeout=20), request)
