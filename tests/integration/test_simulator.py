"""The simulator on its own, against tiny_peripheral.py: does it behave like
bluetoothd 5.66 where the bridge depends on it?"""

import subprocess
import threading
import time
import unittest

import dbus

from bluezsim.client import Phone, Sim
from harness import ROOT, SimTestCase, TinyPeripheral
from velloro_testkit import frame, wait_until

SIMCTL = ROOT / "tools" / "bluez-sim" / "simctl"

REQUEST = "/tiny/app/service0/char0"
ADVERT = "/tiny/advert0"
RESPONSE = "/tiny/app/service0/char1"
SERVICE_UUID = "a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"

# Objects for GetManagedObjects, as Python over `dbus`; {svc}/{chrc} fill in.
SVC = ('"UUID": "a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01", "Primary": dbus.Boolean(True)')
CHRC = ('"UUID": "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01", "Service": dbus.ObjectPath(SERVICE), '
        '"Flags": dbus.Array(["write"], signature="s")')


def objects(service=SVC, chrc=CHRC, extra=""):
    return ('{SERVICE: {"org.bluez.GattService1": {%s}}, '
            'REQUEST: {"org.bluez.GattCharacteristic1": {%s}}%s}' % (service, chrc, extra))


class Registration(SimTestCase):
    def peripheral(self, **kw):
        tiny = self.enterContext(TinyPeripheral(self.bus.address, **kw))
        return tiny

    def test_application_is_checked_like_bluetoothd(self):
        no_valid = ("org.bluez.Error.Failed", "No valid service object found")
        no_object = ("org.bluez.Error.Failed", "No object received")
        cases = [
            ("valid", objects(), None),
            ("16-bit service UUID", objects(service='"UUID": "180f", "Primary": dbus.Boolean(True)'),
             None),
            ("Handle not q", objects(service=SVC + ', "Handle": dbus.Int32(0)'), no_valid),
            ("unknown flag", objects(chrc=CHRC.replace('["write"]', '["write", "shout"]')),
             no_valid),
            ("missing UUID", objects(service='"Primary": dbus.Boolean(True)'), no_valid),
            ("bad UUID", objects(service='"UUID": "not-a-uuid", "Primary": dbus.Boolean(True)'),
             no_valid),
            ("Flags not as", objects(chrc=CHRC.replace('dbus.Array(["write"], signature="s")',
                                                       '"write"')), no_valid),
            ("characteristic of a foreign service",
             objects(chrc=CHRC.replace("dbus.ObjectPath(SERVICE)", 'dbus.ObjectPath("/other/s")')),
             no_valid),
            ("reserved GAP service", objects(service='"UUID": "1800", "Primary": dbus.Boolean(True)'),
             no_valid),
            ("reserved GATT service",
             objects(service='"UUID": "00001801-0000-1000-8000-00805f9b34fb", '
                             '"Primary": dbus.Boolean(True)'), no_valid),
            ("nothing", "{}", no_object),
            ("only objects outside the app", '{"/elsewhere/s": {"org.bluez.GattService1": {%s}}}'
             % SVC, no_object),
            ("no service", '{REQUEST: {"org.bluez.GattCharacteristic1": {%s}}}' % CHRC, no_valid),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                tiny = self.peripheral(objects=tree)
                reply = tiny.command("register_app")
                got = None if reply["reply"] == "ok" else (reply["name"], reply["message"])
                self.assertEqual(got, expected)
                # The reply comes only after the app was asked for its objects.
                self.assertEqual([c["path"] for c in tiny.calls("GetManagedObjects")],
                                 ["/tiny/app"])
                tiny.close()

    def test_bad_arguments_are_invalid_arguments(self):
        adapter = self.sim.conn.get_object("org.bluez", "/org/bluez/hci0", introspect=False)
        cases = [
            ("org.bluez.GattManager1", "RegisterApplication", ("/tiny/app", {}), "sa{sv}"),
            ("org.bluez.GattManager1", "RegisterApplication", (dbus.ObjectPath("/a"),), "o"),
            ("org.bluez.GattManager1", "UnregisterApplication", ("/a",), "s"),
            ("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
             (dbus.ObjectPath("/a"), "options"), "os"),
        ]
        for interface, method, args, signature in cases:
            with self.subTest(method=method, signature=signature):
                with self.assertRaises(dbus.DBusException) as raised:
                    getattr(adapter, method)(*args, dbus_interface=interface, signature=signature)
                self.assertEqual(raised.exception.get_dbus_name(),
                                 "org.bluez.Error.InvalidArguments")

    def test_handle_zero_is_written_back(self):
        tiny = self.peripheral(objects=objects(service=SVC + ', "Handle": dbus.UInt16(0)'))
        self.assertEqual(tiny.command("register_app")["reply"], "ok")
        set_call = tiny.wait_call("Set")[0]
        self.assertEqual(set_call["path"], "/tiny/app/service0")
        self.assertEqual(set_call["args"][:2], ["org.bluez.GattService1", "Handle"])
        self.assertGreater(set_call["args"][2], 0)

    def test_same_application_twice_and_unknown_unregister(self):
        tiny = self.peripheral()
        self.assertEqual(tiny.command("register_app")["reply"], "ok")
        self.assertEqual(tiny.command("register_app")["name"], "org.bluez.Error.AlreadyExists")
        self.assertEqual(tiny.command("unregister_app")["reply"], "ok")
        self.assertEqual(tiny.command("unregister_app")["name"], "org.bluez.Error.DoesNotExist")
        self.assertEqual(tiny.command("unregister_ad")["name"], "org.bluez.Error.DoesNotExist")

    def test_advertisement_is_checked_like_bluetoothd(self):
        parse_failure = "Failed to parse advertisement."
        base = ('"Type": "peripheral", "Discoverable": dbus.Boolean(True), '
                '"ServiceUUIDs": dbus.Array(["%s"], signature="s")' % SERVICE_UUID)
        cases = [
            ("valid", "{%s, 'LocalName': 'Mac'}" % base, None, "Mac", False),
            ("name from Includes", "{%s, 'Includes': dbus.Array(['local-name'], signature='s')}"
             % base, None, "Velloro Test", False),
            ("name over 29 bytes", "{%s, 'LocalName': '%s'}" % (base, "N" * 40), None, "N" * 29, True),
            ("LocalName and Includes local-name",
             "{%s, 'LocalName': 'Mac', 'Includes': dbus.Array(['local-name'], signature='s')}"
             % base, parse_failure, None, None),
            ("two 128-bit UUIDs",
             "{%s}" % base.replace('["%s"]' % SERVICE_UUID,
                                   '["%s", "a5f0d1ff-6c7b-4b3e-9a1d-2e4f8c7b1a01"]' % SERVICE_UUID),
             parse_failure, None, None),
            ("unknown Type", "{%s}" % base.replace('"peripheral"', '"loud"'), parse_failure,
             None, None),
            ("Discoverable not b", "{%s}" % base.replace("dbus.Boolean(True)", "'yes'"),
             parse_failure, None, None),
        ]
        for name, advert, error, on_air_name, shortened in cases:
            with self.subTest(name):
                tiny = self.peripheral(advert=advert)
                reply = tiny.command("register_ad")
                if error:
                    self.assertEqual((reply["name"], reply["message"]),
                                     ("org.bluez.Error.Failed", error))
                    self.assertEqual(self.sim.advertising(), [])
                else:
                    self.assertEqual(reply["reply"], "ok")
                    [advert_on_air] = self.sim.advertising()
                    self.assertEqual(advert_on_air["service_uuids"], [SERVICE_UUID])
                    self.assertEqual(advert_on_air["local_name"], on_air_name)
                    self.assertEqual(advert_on_air["name_shortened"], shortened)
                    self.assertEqual(tiny.command("register_ad")["name"],
                                     "org.bluez.Error.AlreadyExists")
                    tiny.wait_call("Set")
                # Only an advert that was taken gets its TxPower written.
                self.assertEqual(len(tiny.calls("Set")), 0 if error else 1)
                tiny.close()
                self.assertTrue(self.sim.wait("not-advertising", 5))

    def test_advert_is_asked_for_objects_and_told_its_tx_power(self):
        tiny = self.peripheral()  # refuses both calls, as the bridge does
        self.assertEqual(tiny.command("register_ad")["reply"], "ok")
        tiny.wait_call("Set")
        calls = [c for c in tiny.calls() if c["path"] == ADVERT]
        self.assertEqual([c["call"] for c in calls], ["GetManagedObjects", "GetAll", "Set"])
        set_call = calls[-1]
        self.assertEqual(set_call["args"], ["org.bluez.LEAdvertisement1", "TxPower", 0])
        self.assertEqual(set_call["types"][2], "Int16")
        self.assertFalse(set_call["no_reply"])
        # The refusals change nothing: the advert stays on air and registered.
        self.assertEqual([a["path"] for a in self.sim.advertising()], [ADVERT])
        self.assertEqual(tiny.command("unregister_ad")["reply"], "ok")

    def test_owner_leaving_drops_its_registrations(self):
        tiny = self.peripheral()
        tiny.register()
        self.assertTrue(self.sim.wait("advertising", 1))
        tiny.close()
        self.assertTrue(self.sim.wait("no-application", 5))
        self.assertTrue(self.sim.wait("not-advertising", 5))


class Lifecycle(SimTestCase):
    def setUp(self):
        super().setUp()
        self.tiny = self.enterContext(TinyPeripheral(self.bus.address))
        self.tiny.register()

    def adapter_powered(self):
        proxy = self.sim.conn.get_object("org.bluez", "/org/bluez/hci0", introspect=False)
        return bool(proxy.Get("org.bluez.Adapter1", "Powered",
                              dbus_interface="org.freedesktop.DBus.Properties"))

    def signal_paths(self, signal, count):
        """The object paths of the first `count` ObjectManager signals seen."""
        def paths():
            found = [e["args"][0] for e in self.tiny.entries() if e.get("signal") == signal]
            return found if len(found) >= count else None
        return wait_until(paths, 5, f"{count} × {signal}")

    def powered_signals(self, count):
        """The Powered values of the first `count` PropertiesChanged seen."""
        def values():
            found = [e["args"][1]["Powered"] for e in self.tiny.entries()
                     if e.get("signal") == "PropertiesChanged" and "Powered" in e["args"][1]]
            return found if len(found) >= count else None
        return wait_until(values, 5, f"{count} × Powered")

    def test_power_cycle_keeps_registrations_and_drops_links(self):
        phone = self.sim.connect("4C:57:CA:00:00:01")
        phone.subscribe()
        self.sim.set_powered(False)
        self.assertFalse(self.adapter_powered())
        self.assertEqual(self.sim.advertising(), [])
        self.tiny.wait_call("StopNotify")
        with self.assertRaises(dbus.DBusException):
            phone.write(b"x")  # not connected any more
        self.sim.set_powered(True)
        self.assertEqual(len(self.sim.applications()), 1)
        # The signal reaches the peripheral on its own way, not with the
        # simulator's reply: wait for it.
        self.assertEqual(self.powered_signals(2), [False, True])

    def test_power_cycle_keeps_the_advert_registered_but_off_air(self):
        self.sim.set_powered(False)
        self.sim.set_powered(True)
        # As 5.66: still registered, yet the controller sends nothing and no
        # phone finds the adapter.
        self.assertEqual(self.tiny.command("register_ad")["name"], "org.bluez.Error.AlreadyExists")
        self.assertEqual(self.sim.advertising(), [])
        self.assertFalse(self.sim.wait("advertising", 0.2))
        with self.assertRaises(dbus.DBusException) as raised:
            self.sim.connect("4C:57:CA:00:00:01", scan=0.2)
        self.assertEqual(raised.exception.get_dbus_name(), "org.velloro.BluezSim.Error.NotConnected")
        # Only registering anew puts it on air again.
        self.assertEqual(self.tiny.command("unregister_ad")["reply"], "ok")
        self.assertEqual(self.tiny.command("register_ad")["reply"], "ok")
        self.assertEqual([a["path"] for a in self.sim.advertising()], [ADVERT])
        self.sim.connect("4C:57:CA:00:00:01")

    def test_adapter_removal_releases_adverts(self):
        self.sim.connect("4C:57:CA:00:00:01")
        self.sim.remove_adapter()
        self.tiny.wait_call("Release")
        self.assertEqual(self.signal_paths("InterfacesRemoved", 2),
                         ["/org/bluez/hci0/dev_4C_57_CA_00_00_01", "/org/bluez/hci0"])
        self.assertEqual(self.sim.applications(), [])
        self.sim.add_adapter()
        self.assertEqual(self.signal_paths("InterfacesAdded", 2)[-1], "/org/bluez/hci0")
        self.tiny.register()  # a fresh adapter takes the same paths again

    def test_vanish_and_return(self):
        self.sim.vanish()
        self.tiny.wait_call("Release")
        with self.assertRaises(dbus.DBusException) as raised:
            self.sim.conn.get_object("org.bluez", "/", introspect=False).GetManagedObjects(
                dbus_interface="org.freedesktop.DBus.ObjectManager")
        self.assertEqual(raised.exception.get_dbus_name(),
                         "org.freedesktop.DBus.Error.ServiceUnknown")
        self.sim.come_back()
        self.assertEqual(self.sim.applications(), [])
        self.tiny.register()  # nothing of the old run is remembered

    def test_adapter_name_follows_the_pretty_hostname(self):
        hostnamed = self.sim.conn.get_object("org.freedesktop.hostname1",
                                             "/org/freedesktop/hostname1", introspect=False)
        hostnamed.SetPrettyHostname("Küche", False, dbus_interface="org.freedesktop.hostname1")
        changes = wait_until(lambda: [e["args"][1] for e in self.tiny.entries()
                                      if e.get("signal") == "PropertiesChanged"
                                      and "Name" in e["args"][1]], 5, "Name change")
        self.assertEqual(changes[-1], {"Name": "Küche", "Alias": "Küche"})
        hostnamed.SetPrettyHostname("", False, dbus_interface="org.freedesktop.hostname1")
        wait_until(lambda: [e for e in self.tiny.entries() if e.get("signal") == "PropertiesChanged"
                            and e["args"][1].get("Name") == "velloro-test"], 5, "fallback name")


class CommandLine(SimTestCase):
    def simctl(self, *args, check=True):
        result = subprocess.run([str(SIMCTL), "--bus", self.bus.address, *args],
                                capture_output=True, text=True, timeout=30)
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_simctl_drives_a_phone_and_the_adapter(self):
        tiny = self.enterContext(TinyPeripheral(self.bus.address))
        tiny.register()
        self.simctl("wait", "advertising", "--timeout", "5")
        self.assertIn("'local_name': 'Tiny'", self.simctl("advertising").stdout)
        device = self.simctl("connect", "4c:57:ca:00:00:09", "--mtu", "100").stdout.strip()
        self.assertEqual(device, "/org/bluez/hci0/dev_4C_57_CA_00_00_09")
        self.simctl("subscribe", device)
        self.assertEqual(self.simctl("write", device, "00000001").stdout.strip(), "ok")
        write = tiny.wait_call("WriteValue")[0]
        self.assertEqual((write["args"][0], write["args"][1]["mtu"]), ("00000001", 100))
        tiny.command("notify", hex="000000026869")
        wait_until(lambda: "'frames': 1" in self.simctl("received", device).stdout, 5, "a frame")
        self.assertEqual(self.simctl("frames", device).stdout, "hi\n")
        self.simctl("power", "off")
        self.assertEqual(self.simctl("wait", "advertising", "--timeout", "0.2",
                                     check=False).returncode, 1)
        failed = self.simctl("subscribe", device, check=False)
        self.assertIn("NotConnected", failed.stderr)
        self.assertTrue(any("powered off" in line for line in self.simctl("events").stdout.splitlines()))


class Phones(SimTestCase):
    def setUp(self):
        super().setUp()
        self.tiny = self.enterContext(TinyPeripheral(self.bus.address))
        self.tiny.register()

    def test_writes_arrive_in_order_with_bluetoothds_options(self):
        phone = self.sim.connect("4C:57:CA:00:00:01", mtu=185)
        chunks = [bytes([i]) * 182 for i in range(30)]
        for chunk in chunks:
            self.assertEqual(phone.write(chunk), "")
        self.assertEqual(phone.write(b"r" * 400, kind="request"), "")  # a merged long write
        writes = self.tiny.wait_call("WriteValue", 31)
        self.assertEqual([bytes.fromhex(w["args"][0]) for w in writes], chunks + [b"r" * 400])
        for write in writes:
            self.assertEqual(write["path"], REQUEST)
            self.assertTrue(write["no_reply"])  # write-without-response on the characteristic
            self.assertEqual(write["args"][1], {"device": phone.path, "link": "LE", "mtu": 185})
        with self.assertRaises(dbus.DBusException):
            phone.write(b"x" * 183)  # a write command carries at most MTU - 3

    def test_writes_over_the_limits_never_reach_the_app(self):
        phone = self.sim.connect("4C:57:CA:00:00:01", mtu=185)
        invalid = "org.velloro.BluezSim.Error.Invalid"  # the phone cannot send it
        cases = [
            ("long write request of 512 bytes", lambda: phone.write(b"a" * 512, kind="request"),
             "", [b"a" * 512]),
            ("long write request of 513 bytes", lambda: phone.write(b"b" * 513, kind="request"),
             "0x0d", []),
            ("write command of MTU - 3", lambda: phone.write(b"c" * 182, kind="command"),
             "", [b"c" * 182]),
            ("write command of MTU - 2", lambda: phone.write(b"d" * 183, kind="command"),
             invalid, []),
            ("frame in write requests of 600 bytes",
             lambda: phone.write_frame(b"e" * 700, chunk=600, kind="request"), "0x0d", []),
            ("frame in write commands of MTU - 2",
             lambda: phone.write_frame(b"f" * 300, chunk=183, kind="command"), invalid, []),
        ]
        for name, write, expected, reaching in cases:
            with self.subTest(name):
                before = len(self.tiny.calls("WriteValue"))
                if expected == invalid:
                    with self.assertRaises(dbus.DBusException) as raised:
                        write()
                    self.assertEqual(raised.exception.get_dbus_name(), invalid)
                else:
                    self.assertEqual(write(), expected)
                # A marker write behind it shows everything that got through.
                self.assertEqual(phone.write(b"m"), "")
                writes = self.tiny.wait_call("WriteValue", before + len(reaching) + 1)
                self.assertEqual([bytes.fromhex(w["args"][0]) for w in writes[before:]],
                                 reaching + [b"m"])

    def test_write_replies_become_att_results(self):
        tiny = self.enterContext(TinyPeripheral(self.bus.address, objects=objects()))  # "write" alone
        self.tiny.close()
        tiny.register()
        phone = self.sim.connect("4C:57:CA:00:00:01")
        self.assertEqual(phone.write(b"ok"), "")
        # The peripheral's record of the call comes over its own pipe.
        self.assertFalse(tiny.wait_call("WriteValue")[0]["no_reply"])
        for error, att in [("org.bluez.Error.Failed", "0x80"), ("org.bluez.Error.NotPermitted", "0x03"),
                           ("org.bluez.Error.InvalidValueLength", "0x0d"),
                           ("org.freedesktop.DBus.Error.UnknownMethod", "0x0e")]:
            with self.subTest(error):
                tiny.command("reject_writes", error=error)
                self.assertEqual(phone.write(b"no"), att)

    def test_a_reply_after_five_seconds_is_a_timeout(self):
        tiny = self.enterContext(TinyPeripheral(self.bus.address, objects=objects()))
        self.tiny.close()
        tiny.register()
        tiny.command("slow_writes", seconds=6)
        phone = self.sim.connect("4C:57:CA:00:00:01")
        started = time.monotonic()
        self.assertEqual(phone.write(b"slow"), "0x0e")
        self.assertLess(time.monotonic() - started, 5.9)

    def test_write_requests_wait_for_each_other(self):
        tiny = self.enterContext(TinyPeripheral(self.bus.address, objects=objects()))
        self.tiny.close()
        tiny.register()
        tiny.command("slow_writes", seconds=0.6)
        phone = self.sim.connect("4C:57:CA:00:00:01")
        results = []
        clients = [Sim(self.bus.address) for _ in range(2)]  # one blocking call each
        for client in clients:
            self.addCleanup(client.close)
        writers = [threading.Thread(target=lambda c=c, v=v: results.append(
            Phone(c, phone.path).write(v))) for c, v in zip(clients, (b"1", b"2"))]
        for writer in writers:
            writer.start()
        tiny.wait_call("WriteValue")
        time.sleep(0.3)  # the second is sent by now, and held
        self.assertEqual(len(tiny.calls("WriteValue")), 1)  # the second waits its turn
        for writer in writers:
            writer.join(10)
        self.assertEqual(results, ["", ""])
        self.assertEqual(len(tiny.calls("WriteValue")), 2)

    def test_notifications_reach_every_subscriber_cut_to_mtu_minus_5(self):
        small = self.sim.connect("4C:57:CA:00:00:01", mtu=23)
        large = self.sim.connect("4C:57:CA:00:00:02", mtu=517)
        idle = self.sim.connect("4C:57:CA:00:00:03")  # connected, never subscribes
        small.subscribe()
        large.subscribe()
        self.tiny.wait_call("StartNotify", 2)  # one call for each enabling phone
        value = bytes(range(200)) * 3
        self.tiny.command("notify", hex=frame(value[4:]).hex())
        wait_until(lambda: large.received()["notifications"] == 1, 5, "the notification")
        self.assertEqual(small.received()["bytes"], 18)
        self.assertEqual(small.received()["truncated"], 1)
        self.assertEqual(large.received()["bytes"], 512)
        self.assertEqual(idle.received()["notifications"], 0)

    def test_frames_are_rebuilt_across_notifications(self):
        phone = self.sim.connect("4C:57:CA:00:00:01", mtu=185)
        phone.subscribe()
        payloads = [b"", b"one", bytes(range(256)) * 2]
        stream = b"".join(frame(p) for p in payloads)
        for start in range(0, len(stream), 180):
            self.tiny.command("notify", hex=stream[start:start + 180].hex())
        self.assertEqual(phone.wait_frames(3, 5), payloads)
        self.tiny.command("notify", hex="00000010abcd")
        wait_until(lambda: phone.received()["partial"] == 6, 5, "partial frame")
        with self.assertRaises(dbus.DBusException) as raised:
            phone.wait_frames(1, 0.2)
        self.assertEqual(raised.exception.get_dbus_name(), "org.velloro.BluezSim.Error.Timeout")
        # Unsubscribing and subscribing again keeps the unfinished frame:
        # its rest completes it.
        phone.unsubscribe()
        phone.subscribe()
        self.assertEqual(phone.received()["partial"], 6)
        rest = bytes(range(14))
        self.tiny.command("notify", hex=rest.hex())
        self.assertEqual(phone.wait_frames(1, 5), [b"\xab\xcd" + rest])
        # Only a dropped link loses it.
        self.tiny.command("notify", hex="00000010abcd")
        wait_until(lambda: phone.received()["partial"] == 6, 5, "partial frame")
        phone.disconnect()
        self.assertEqual(phone.received()["partial"], 0)
        phone = self.sim.connect("4C:57:CA:00:00:01", mtu=185)
        phone.subscribe()
        self.tiny.command("notify", hex="0000000142")
        self.assertEqual(phone.wait_frames(1, 5), [b"B"])

    def test_value_among_invalidated_properties_is_a_fault(self):
        self.tiny.command("invalidate_value")
        wait_until(lambda: any(t.startswith("fault: Value among the invalidated")
                               for t in self.event_texts()), 5, "fault")

    def test_stop_notify_follows_the_last_subscriber(self):
        first = self.sim.connect("4C:57:CA:00:00:01")
        second = self.sim.connect("4C:57:CA:00:00:02")
        first.subscribe()
        second.subscribe()
        first.disconnect()
        second.unsubscribe()
        self.tiny.wait_call("StopNotify")
        time.sleep(0.1)
        self.assertEqual(len(self.tiny.calls("StartNotify")), 2)
        self.assertEqual(len(self.tiny.calls("StopNotify")), 1)

    def test_disconnect_signals_before_stop_notify(self):
        phone = self.sim.connect("4C:57:CA:00:00:01")
        phone.subscribe()
        phone.disconnect()
        self.tiny.wait_call("StopNotify")
        order = [e.get("call") or e["args"][1].get("Connected") for e in self.tiny.entries()
                 if e.get("call") == "StopNotify"
                 or (e.get("signal") == "PropertiesChanged" and "Connected" in e["args"][1])]
        self.assertEqual(order, [True, False, "StopNotify"])

    def test_bonded_phone_keeps_its_subscription(self):
        phone = self.sim.connect("4C:57:CA:00:00:01", bonded=True)
        phone.subscribe()
        # The call has no reply to wait for, and the peripheral may take a
        # later command off its stdin before it: wait until it is recorded.
        self.tiny.wait_call("StartNotify")
        phone.disconnect()
        phone = phone.reconnect()
        phone.subscribe()  # the same CCC value: bluetoothd calls nothing
        self.tiny.command("notify", hex="0000000141")
        self.assertEqual(phone.wait_frames(1, 5), [b"A"])
        self.assertEqual(len(self.tiny.calls("StartNotify")), 1)
        self.assertEqual(self.tiny.calls("StopNotify"), [])

    def test_phones_connect_only_to_an_advertising_adapter(self):
        self.tiny.command("unregister_ad")
        with self.assertRaises(dbus.DBusException) as raised:
            self.sim.connect("4C:57:CA:00:00:01", scan=0.2)
        self.assertEqual(raised.exception.get_dbus_name(), "org.velloro.BluezSim.Error.NotConnected")
        # A phone that is still scanning connects as soon as the advert is up.
        scanner = self.enterContext(Sim(self.bus.address))
        connected = []
        thread = threading.Thread(target=lambda: connected.append(
            scanner.connect("4C:57:CA:00:00:01", scan=5).path))
        thread.start()
        time.sleep(0.3)
        self.assertEqual(connected, [])
        self.tiny.command("register_ad")
        thread.join(5)
        self.assertEqual(connected, ["/org/bluez/hci0/dev_4C_57_CA_00_00_01"])

if __name__ == "__main__":
    unittest.main()
