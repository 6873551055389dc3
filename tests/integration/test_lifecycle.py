"""The real velloro-bridge through Bluetooth going away and coming back, and
through a phone that leaves in the middle of a reply."""

import json
import unittest

from velloro_testkit import CONNECTED, OFF, READY, wait_until
from velloro_testkit.cases import BridgeTestCase


class Disruptions(BridgeTestCase):
    def check_requests_work(self, address):
        phone = self.ready_phone(address)
        self.assertEqual(phone.request(b'{"action":"version"}', timeout=15),
                         b'{"action":"version"}')
        return phone

    def test_bluetooth_going_away_and_back(self):
        cases = [
            ("adapter off and on", lambda: self.sim.set_powered(False),
             lambda: self.sim.set_powered(True)),
            ("bluetoothd gone and back", self.sim.vanish, self.sim.come_back),
            ("adapter removed and added", self.sim.remove_adapter, self.sim.add_adapter),
        ]
        self.check_requests_work("4C:57:CA:00:00:01")
        for n, (name, take_away, give_back) in enumerate(cases, start=2):
            with self.subTest(name):
                take_away()
                self.wait_status(OFF)
                give_back()
                self.assertTrue(self.sim.wait("advertising", 10))
                self.wait_status(READY)
                # One application and one advert: the old ones were withdrawn
                # or forgotten, none registered twice.
                self.assertEqual(len(self.sim.applications()), 1)
                self.assertEqual(len(self.sim.advertising()), 1)
                self.check_requests_work(f"4C:57:CA:00:00:{n:02d}")

    def test_phone_leaving_mid_reply_then_a_new_connection_works(self):
        phone = self.ready_phone("4C:57:CA:00:00:01", mtu=185)
        big = json.dumps({"standin": {"body_size": 2 * 1024 * 1024}}).encode()
        self.assertEqual(phone.write_frame(big), "")
        wait_until(lambda: phone.received()["bytes"] > 100000, 30, "the reply to start")
        phone.disconnect()
        self.assertLess(phone.received()["bytes"], 2 * 1024 * 1024)  # really mid-reply
        self.wait_status(READY)
        newcomer = self.sim.connect("4C:57:CA:00:00:02", mtu=185)
        newcomer.subscribe()
        self.wait_status(CONNECTED)
        reply = newcomer.request(b'{"after":"reconnect"}', timeout=60)
        self.assertEqual(reply, b'{"after":"reconnect"}')
        # Nothing of the old reply reached the new phone.
        self.assertEqual(newcomer.received()["bytes"], 4 + len(reply))

    def test_two_phones_status_is_connected_while_either_is_subscribed(self):
        self.assertTrue(self.sim.wait("advertising", 10))
        first = self.sim.connect("4C:57:CA:00:00:01")
        first.subscribe()
        self.wait_status(CONNECTED)
        written = self.status_file.stat().st_mtime_ns
        second = self.sim.connect("4C:57:CA:00:00:02")
        second.subscribe()
        self.assertEqual(second.request(b'{"second":1}', timeout=15), b'{"second":1}')
        self.assertEqual(self.status_file.stat().st_mtime_ns, written)  # same status: no write
        first.disconnect()
        # The second phone's reply comes after the bridge heard of the first's end.
        self.assertEqual(second.request(b'{"second":2}', timeout=15), b'{"second":2}')
        self.assertEqual(self.stack.status(), CONNECTED)
        second.disconnect()
        self.wait_status(READY)

    # A bonded phone keeps its subscription inside bluetoothd: on reconnect
    # it writes the same CCC value and the app gets no StartNotify at all,
    # yet the phone must show as connected again.
    def test_bonded_phone_reconnecting_is_connected_again(self):
        self.assertTrue(self.sim.wait("advertising", 10))
        phone = self.sim.connect("4C:57:CA:00:00:01", bonded=True)
        phone.subscribe()
        self.wait_status(CONNECTED)
        phone.disconnect()
        self.wait_status(READY)
        phone = phone.reconnect()
        phone.subscribe()
        self.assertEqual(phone.request(b'{"bonded":1}', timeout=15), b'{"bonded":1}')
        self.wait_status(CONNECTED, timeout=3)

    def test_status_file_follows_each_step(self):
        self.assertTrue(self.sim.wait("advertising", 10))
        self.wait_status(READY)
        phone = self.sim.connect("4C:57:CA:00:00:01")
        phone.subscribe()
        self.wait_status(CONNECTED)
        phone.disconnect()  # StopNotify: the only subscriber went
        self.wait_status(READY)
        self.sim.set_powered(False)
        self.wait_status(OFF)
        self.sim.set_powered(True)
        self.wait_status(READY)


class AdvertisedName(BridgeTestCase):
    def advertised_name_after_power_cycle(self, pretty):
        self.assertTrue(self.sim.wait("advertising", 10))
        self.sim.set_hostnames(pretty)
        self.sim.set_powered(False)
        self.wait_status(OFF)
        self.sim.set_powered(True)
        self.assertTrue(self.sim.wait("advertising", 10))
        self.wait_status(READY)
        [advert] = self.sim.advertising()
        return advert

    def test_name_is_read_again_at_each_power_on(self):
        advert = self.advertised_name_after_power_cycle("Küchen-Mac")
        self.assertEqual(advert["local_name"], "Küchen-Mac")
        self.assertEqual(advert["service_uuids"], ["a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"])
        self.assertTrue(advert["discoverable"])

    def test_a_long_name_is_never_cut_inside_a_character(self):
        # 28 bytes, then "ü" (2 bytes): bluetoothd cuts the name at 29 bytes.
        name = "Rechner im Büro von Anna M." + "ü"
        advert = self.advertised_name_after_power_cycle(name)
        sent = advert["local_name_bytes"].decode("utf-8")  # raises if cut mid-character
        self.assertTrue(name.startswith(sent), sent)
        self.assertGreater(len(sent), 20)


class StartsWithBluetoothOff(BridgeTestCase):
    simulator_args = ("--unpowered",)

    def test_no_status_file_until_bluetooth_comes_on(self):
        # bluetoothOff equals the initial status: nothing is written.
        self.assertFalse(self.sim.wait("application", 1.5))
        self.assertFalse(self.status_file.exists())
        self.sim.set_powered(True)
        self.wait_status(READY)


if __name__ == "__main__":
    unittest.main()
