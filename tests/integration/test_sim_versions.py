"""The simulator's --version switch against tiny_peripheral.py: notify sockets
from AcquireNotify, as bluetoothd 5.66, 5.72 and 5.82 hand them out, read them
and close them."""

import contextlib
import time
import unittest

import dbus
import dbus.bus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from bluezsim.bus import PrivateBus
from bluezsim.client import Sim, start_simulator
from harness import TinyPeripheral
from velloro_testkit import frame, wait_until

ACQUIRING = "bridge_like_objects(notify_acquired=True)"
A = "4C:57:CA:00:00:01"
B = "4C:57:CA:00:00:02"


@contextlib.contextmanager
def rig(version, objects=ACQUIRING, register=True):
    """A private bus, the simulator playing `version` (None: its default), and
    a tiny peripheral whose response characteristic asks for sockets,
    registered with its advert unless told otherwise."""
    with contextlib.ExitStack() as stack:
        bus = stack.enter_context(PrivateBus())
        switch = ("--version", version) if version else ()
        stack.enter_context(start_simulator(bus.address, "--quiet", *switch))
        sim = stack.enter_context(Sim(bus.address))
        tiny = stack.enter_context(TinyPeripheral(bus.address, objects=objects))
        if register:
            tiny.register()
        sim.address = bus.address
        yield sim, tiny


class Bystander:
    """Another process on the bus with a plain match rule (no eavesdropping)
    on every PropertiesChanged: the values it sees changed."""

    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.values = []
        self.conn.add_signal_receiver(
            lambda interface, changed, invalidated: self.values.append(
                bytes(changed["Value"])) if "Value" in changed else None,
            signal_name="PropertiesChanged", dbus_interface="org.freedesktop.DBus.Properties",
            byte_arrays=True)
        self.conn.get_unique_name()  # a round trip: the rule is in place

    def wait_for(self, value, timeout=5):
        context = GLib.MainContext.default()

        def seen():
            while context.iteration(False):
                pass
            return value in self.values
        wait_until(seen, timeout, f"the bystander to see {value!r}")

    def close(self):
        self.conn.close()


def hangups(tiny):
    """Devices whose notify socket the peripheral saw closed, in order."""
    return [e["device"] for e in tiny.entries() if e.get("socket") == "hup"]


def sock_write(tiny, phone, value):
    reply = tiny.command("sock_write", device=phone.path, hex=value.hex())
    if reply["reply"] != "ok":
        raise AssertionError(f"writing to the socket of {phone.path}: {reply}")


def tiny_response(tiny):
    return tiny.calls("AcquireNotify")[0]["path"]


def events(sim):
    return [text for _, text in sim.events()]


def wait_sockets(sim, count):
    """Until the simulator has taken `count` sockets from AcquireNotify replies."""
    wait_until(lambda: " ".join(events(sim)).count("socket, mtu") == count, 5,
               f"{count} notify sockets")


class Delivery(unittest.TestCase):
    def test_who_receives_what_a_socket_carries(self):
        # (version, phones asked for a socket, who gets A's bytes, who gets
        # B's bytes (None: B has no socket), Connectable on the adapter)
        cases = [
            (None, ["A"], {"A", "B"}, None, False),  # the default is 5.66
            ("5.66", ["A"], {"A", "B"}, None, False),
            ("5.72", ["A", "B"], {"A", "B"}, {"A", "B"}, False),
            ("5.82", ["A", "B"], {"A"}, {"B"}, True),
        ]
        for version, acquired, from_a, from_b, connectable in cases:
            with self.subTest(version), rig(version) as (sim, tiny):
                phones = {"A": sim.connect(A, mtu=185), "B": sim.connect(B, mtu=247)}
                bystander = sim.connect("4C:57:CA:00:00:03")  # connected, never subscribes
                phones["A"].subscribe()
                wait_sockets(sim, 1)
                phones["B"].subscribe()
                wait_sockets(sim, len(acquired))
                tiny.wait_call("AcquireNotify", len(acquired))  # its record comes on its own way
                time.sleep(0.2)  # time for a call that must not come
                calls = tiny.calls("AcquireNotify")
                self.assertEqual([c["args"][0] for c in calls],
                                 [{"device": phones[n].path, "link": "LE",
                                   "mtu": 185 if n == "A" else 247} for n in acquired])
                self.assertEqual(tiny.calls("StartNotify"), [])

                for source, expected in (("A", from_a), ("B", from_b)):
                    if expected is None:
                        reply = tiny.command("sock_write", device=phones[source].path, hex="00")
                        self.assertEqual(reply["name"], "nosocket")
                        continue
                    payload = f"from {source}".encode()
                    sock_write(tiny, phones[source], frame(payload))
                    for name, phone in phones.items():
                        if name in expected:
                            self.assertEqual(phone.wait_frames(1, 5), [payload], name)
                    # Delivery is one step in the simulator: whoever has
                    # nothing by now gets nothing.
                    for name, phone in phones.items():
                        if name not in expected:
                            self.assertEqual(phone.frames(), [], name)
                    self.assertEqual(bystander.received()["notifications"], 0)

                adapter = sim.conn.get_object("org.bluez", "/org/bluez/hci0", introspect=False)
                props = adapter.GetAll("org.bluez.Adapter1",
                                       dbus_interface="org.freedesktop.DBus.Properties")
                self.assertEqual("Connectable" in props, connectable)

    def test_values_are_read_up_to_512_bytes_and_cut_to_mtu_minus_5(self):
        with rig("5.72") as (sim, tiny):
            small = sim.connect(A, mtu=23)
            large = sim.connect(B, mtu=517)
            small.subscribe()
            large.subscribe()
            wait_sockets(sim, 2)
            sock_write(tiny, small, bytes(range(200)) * 3)
            wait_until(lambda: large.received()["notifications"] == 1, 5, "the value")
            self.assertEqual((large.received()["bytes"], large.received()["truncated"]), (512, 1))
            self.assertEqual((small.received()["bytes"], small.received()["truncated"]), (18, 1))
            sock_write(tiny, small, b"x" * 18)
            wait_until(lambda: small.received()["notifications"] == 2, 5, "the short value")
            self.assertEqual(small.received()["truncated"], 1)

    def test_properties_changed_still_reaches_socket_holders(self):
        with rig("5.82") as (sim, tiny):
            first, second = sim.connect(A), sim.connect(B)
            first.subscribe()
            second.subscribe()
            wait_sockets(sim, 2)
            tiny.command("notify", hex=frame(b"to all").hex())
            self.assertEqual(first.wait_frames(1, 5), [b"to all"])
            self.assertEqual(second.wait_frames(1, 5), [b"to all"])


class Refusal(unittest.TestCase):
    def test_acquire_errors_fall_back_like_bluetoothd(self):
        # (answer to AcquireNotify, StartNotify follows and the phone is served)
        cases = [
            ("org.bluez.Error.NotSupported", True),
            ("org.bluez.Error.NotPermitted", True),
            ("malformed", True),
            ("org.bluez.Error.Failed", False),
        ]
        for version in ("5.66", "5.82"):
            for answer, falls_back in cases:
                with self.subTest(version=version, answer=answer), rig(version) as (sim, tiny):
                    tiny.command("acquire", mode=answer)
                    phone = sim.connect(A)
                    phone.subscribe()
                    tiny.wait_call("AcquireNotify")
                    if falls_back:
                        start = tiny.wait_call("StartNotify")[0]
                        self.assertTrue(start["no_reply"])
                    # The CCC is on either way, so a signal reaches the phone.
                    tiny.command("notify", hex=frame(b"signal").hex())
                    self.assertEqual(phone.wait_frames(1, 5), [b"signal"])
                    phone.unsubscribe()
                    if falls_back:
                        tiny.wait_call("StopNotify")
                    else:
                        # Never counted, so nothing to stop.
                        time.sleep(0.2)
                        self.assertEqual(tiny.calls("StartNotify"), [])
                        self.assertEqual(tiny.calls("StopNotify"), [])

    def test_characteristic_without_notify_acquired_gets_start_notify(self):
        with rig("5.82", objects="bridge_like_objects()") as (sim, tiny):
            phone = sim.connect(A)
            phone.subscribe()
            tiny.wait_call("StartNotify")
            self.assertEqual(tiny.calls("AcquireNotify"), [])
            with self.assertRaises(dbus.DBusException) as raised:
                phone.pause_reading()
            self.assertEqual(raised.exception.get_dbus_name(), "org.velloro.BluezSim.Error.NotFound")


class Reading(unittest.TestCase):
    def test_an_empty_message_stops_reading_for_good(self):
        for version in ("5.66", "5.82"):
            with self.subTest(version), rig(version) as (sim, tiny):
                phone = sim.connect(A)
                phone.subscribe()
                wait_sockets(sim, 1)
                sock_write(tiny, phone, frame(b"before"))
                self.assertEqual(phone.wait_frames(1, 5), [b"before"])
                sock_write(tiny, phone, b"")
                sock_write(tiny, phone, frame(b"after"))
                filled = tiny.command("sock_fill", device=phone.path, size=20)
                self.assertEqual(filled["reply"], "ok")  # it filled up: nobody reads
                self.assertEqual(phone.frames(), [])
                self.assertEqual(phone.received()["notifications"], 1)
                self.assertEqual(hangups(tiny), [])  # stopped, not closed
                self.assertIn(f"empty value on the notify socket of {phone.path}: reading stopped",
                              events(sim))

    def test_paused_reading_fills_the_socket_and_resuming_drains_it(self):
        with rig("5.82") as (sim, tiny):
            paused, other = sim.connect(A), sim.connect(B)
            paused.subscribe()
            other.subscribe()
            wait_sockets(sim, 2)
            paused.pause_reading()
            filled = tiny.command("sock_fill", device=paused.path, size=20)
            self.assertEqual(filled["reply"], "ok")
            self.assertGreater(filled["sent"], 0)
            refused = tiny.command("sock_write", device=paused.path, hex="00")
            self.assertEqual(refused["name"], "EAGAIN")
            # The other phone's socket is read on.
            sock_write(tiny, other, frame(b"other"))
            self.assertEqual(other.wait_frames(1, 5), [b"other"])
            self.assertEqual(paused.received()["notifications"], 0)
            paused.pause_reading(False)
            wait_until(lambda: paused.received()["notifications"] == filled["sent"], 5,
                       "the held values")
            self.assertEqual(paused.received()["bytes"], 20 * filled["sent"])
            sock_write(tiny, paused, b"\x00\x00\x00\x00")
            wait_until(lambda: paused.received()["notifications"] == filled["sent"] + 1, 5,
                       "a value after resuming")


class Closing(unittest.TestCase):
    def test_sockets_close_as_their_subscriptions_end(self):
        # (version, hang-ups after A unsubscribes, after B disconnects too)
        cases = [
            ("5.66", [], ["A"]),  # one socket for all, until the last one leaves
            ("5.72", ["A"], ["A", "B"]),
            ("5.82", ["A"], ["A", "B"]),
        ]
        for version, after_a, after_b in cases:
            with self.subTest(version), rig(version) as (sim, tiny):
                phones = {"A": sim.connect(A), "B": sim.connect(B)}
                phones["A"].subscribe()
                wait_sockets(sim, 1)
                phones["B"].subscribe()
                wait_sockets(sim, 1 if version == "5.66" else 2)
                time.sleep(0.2)
                phones["A"].unsubscribe()
                paths = {p.path: n for n, p in phones.items()}
                wait_until(lambda: len(hangups(tiny)) == len(after_a), 5, "hang-ups")
                time.sleep(0.1)
                self.assertEqual([paths[d] for d in hangups(tiny)], after_a)
                phones["B"].disconnect()
                wait_until(lambda: len(hangups(tiny)) == len(after_b), 5, "hang-ups")
                self.assertEqual([paths[d] for d in hangups(tiny)], after_b)
                # bluetoothd found a socket each time: no StopNotify.
                time.sleep(0.1)
                self.assertEqual(tiny.calls("StopNotify"), [])

    def test_unbonded_disconnect_closes_the_oldest_socket(self):
        # A leaves and comes back, so B's socket is the older one; when A
        # disconnects, bluetoothd shuts B's socket first, then A's own.
        with rig("5.82") as (sim, tiny):
            first, second = sim.connect(A), sim.connect(B)
            first.subscribe()
            wait_sockets(sim, 1)
            second.subscribe()
            wait_sockets(sim, 2)
            first.unsubscribe()
            wait_until(lambda: hangups(tiny) == [first.path], 5, "A's hang-up")
            first.subscribe()
            wait_sockets(sim, 3)
            first.disconnect()
            wait_until(lambda: len(hangups(tiny)) == 3, 5, "hang-ups")
            self.assertEqual(hangups(tiny), [first.path, second.path, first.path])
            # B is still subscribed: a signal reaches it. Its unsubscription
            # finds no socket and, the count at 0, stops the app.
            tiny.command("notify", hex=frame(b"still here").hex())
            self.assertEqual(second.wait_frames(1, 5), [b"still here"])
            second.unsubscribe()
            tiny.wait_call("StopNotify")

    def test_bonded_phone_returns_without_a_socket(self):
        with rig("5.82") as (sim, tiny):
            phone = sim.connect(A, bonded=True)
            phone.subscribe()
            wait_sockets(sim, 1)
            phone.disconnect()
            wait_until(lambda: hangups(tiny) == [phone.path], 5, "the hang-up")
            # The socket is shut before Connected goes false.
            log = events(sim)
            self.assertLess(log.index(f"notify socket of {phone.path} closed: link down"),
                            log.index(f"{phone.path} disconnected"))
            phone = phone.reconnect()
            phone.subscribe()  # the same CCC value: no call
            time.sleep(0.2)
            self.assertEqual(len(tiny.calls("AcquireNotify")), 1)
            with self.assertRaises(dbus.DBusException):
                phone.pause_reading()
            tiny.command("notify", hex=frame(b"signal").hex())
            self.assertEqual(phone.wait_frames(1, 5), [b"signal"])

    def test_a_socket_for_a_phone_gone_meanwhile_is_closed(self):
        with rig("5.82") as (sim, tiny):
            tiny.command("acquire", mode="fd", seconds=0.5)
            phone = sim.connect(A)
            phone.subscribe()
            tiny.wait_call("AcquireNotify")
            phone.disconnect()
            wait_until(lambda: hangups(tiny) == [phone.path], 5, "the hang-up")
            self.assertIn(f"AcquireNotify {tiny_response(tiny)}: reply ignored, {phone.path} is gone",
                          events(sim))
            # Nothing was counted, so nothing is stopped.
            time.sleep(0.1)
            self.assertEqual(tiny.calls("StopNotify"), [])

    def test_app_closing_its_end_drops_the_socket(self):
        with rig("5.82") as (sim, tiny):
            phone = sim.connect(A)
            phone.subscribe()
            wait_sockets(sim, 1)
            tiny.command("sock_close", device=phone.path)
            wait_until(lambda: f"notify socket of {phone.path} hung up by the app" in events(sim),
                       5, "the hang-up")
            with self.assertRaises(dbus.DBusException):
                phone.pause_reading()
            # Still counted: unsubscribing finds no socket and stops the app.
            phone.unsubscribe()
            tiny.wait_call("StopNotify")

    def test_the_app_or_bluetoothd_going_closes_every_socket(self):
        cases = [
            ("unregister", lambda sim, tiny: self.assertEqual(
                tiny.command("unregister_app")["reply"], "ok")),
            ("bluetoothd exits", lambda sim, tiny: sim.vanish()),
        ]
        for name, end in cases:
            with self.subTest(name), rig("5.82") as (sim, tiny):
                first, second = sim.connect(A), sim.connect(B)
                first.subscribe()
                second.subscribe()
                wait_sockets(sim, 2)
                end(sim, tiny)
                wait_until(lambda: sorted(hangups(tiny)) == sorted([first.path, second.path]), 5,
                           "hang-ups")


class Signals(unittest.TestCase):
    def test_a_signal_addressed_to_bluetoothd_is_delivered_like_a_broadcast(self):
        # bluetoothd matches the app's PropertiesChanged by sender, path and
        # interface, never by destination; a unicast signal reaches nobody
        # else, and one addressed elsewhere never reaches bluetoothd.
        for version in ("5.66", "5.72", "5.82"):
            with self.subTest(version), rig(version, objects="bridge_like_objects()") as (
                    sim, tiny):
                bystander = Bystander(sim.address)
                try:
                    phones = [sim.connect(A), sim.connect(B)]
                    for phone in phones:
                        phone.subscribe()
                    tiny.wait_call("StartNotify", 2)
                    bluetoothd = sim.conn.get_name_owner("org.bluez")
                    elsewhere = bystander.conn.get_unique_name()
                    for hexed, destination in ((frame(b"elsewhere").hex(), elsewhere),
                                               (frame(b"unicast").hex(), bluetoothd)):
                        reply = tiny.command("notify", hex=hexed, destination=destination)
                        self.assertEqual(reply["reply"], "ok")
                    for phone in phones:
                        self.assertEqual(phone.wait_frames(1, 5), [b"unicast"])
                    tiny.command("notify", hex=frame(b"broadcast").hex())
                    broadcast = frame(b"broadcast")
                    bystander.wait_for(broadcast)
                    # Messages from one sender arrive in order: the unicast
                    # came before the broadcast, if at all.
                    self.assertEqual(bystander.values, [frame(b"elsewhere"), broadcast])
                    for phone in phones:
                        self.assertEqual(phone.wait_frames(1, 5), [b"broadcast"])
                finally:
                    bystander.close()


class Keyboard(unittest.TestCase):
    def test_a_keyboard_connects_without_an_advert_and_looks_like_one(self):
        with rig("5.82", register=False) as (sim, _):
            self.assertEqual(sim.advertising(), [])
            keyboard = sim.connect_keyboard("C8:3F:26:00:00:09")
            root = sim.conn.get_object("org.bluez", "/", introspect=False)
            objects = root.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
            device = objects[keyboard.path]["org.bluez.Device1"]
            self.assertTrue(device["Connected"])
            self.assertEqual((device["Icon"], int(device["Appearance"]), list(device["UUIDs"])),
                             ("input-keyboard", 0x03C1, ["00001812-0000-1000-8000-00805f9b34fb"]))
            self.assertEqual(device["Name"], "Keyboard")
            with self.assertRaises(dbus.DBusException) as raised:
                sim.connect(A, scan=0.2)  # a phone still needs an advert
            self.assertEqual(raised.exception.get_dbus_name(),
                             "org.velloro.BluezSim.Error.NotConnected")


if __name__ == "__main__":
    unittest.main()
