"""Bluetooth failing in the middle of a large reply, through the real
velloro-bridge: no crash, bounded memory, and the first request after
recovery gets exactly its own reply."""

import json
import time

import dbus

from velloro_testkit import CONNECTED, wait_until
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.measure import Sampler, figure, memory_bounds_apply
from velloro_testkit.standin import steer

REPLY_SIZE = 8 * 1024 * 1024  # several seconds of notifications at MTU 185


class BluetoothFaults(BridgeTestCase):
    def interrupt_large_reply(self, name, fault, recover):
        """Starts a large reply, runs `fault` once part of it has reached
        the phone, then `recover` (which returns a subscribed phone), and
        checks the next request."""
        phone = self.ready_phone()
        with Sampler(self.bridge.pid) as sampler:
            idle_rss = sampler.sample()["VmRSS"]
            self.assertEqual(phone.write_frame(steer(body_size=REPLY_SIZE)), "")
            wait_until(lambda: phone.received()["bytes"] > 1024 * 1024, 60, "the reply under way")
            self.fault_seq = max((seq for seq, _ in self.sim.events()), default=0)
            fault(phone)
            phone = recover(phone)
            self.wait_status(CONNECTED, 20)
            started = time.monotonic()
            request = json.dumps({"after": name}, separators=(",", ":")).encode()
            try:
                reply = phone.request(request, timeout=30)
            except dbus.DBusException as error:
                self.fail(f"no reply after {name}: {error.get_dbus_message()}; "
                          f"the phone holds {phone.received()}")
            self.assertEqual(reply, request)
            recovery = time.monotonic() - started
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")
        # The reply and its frame are held once each at most, plus slack.
        if memory_bounds_apply():
            self.assertLess(sampler.peak_rss_kib - idle_rss, 4 * REPLY_SIZE // 1024)
        figure("bluetooth_" + name, idle_rss_kib=idle_rss, peak_rss_kib=sampler.peak_rss_kib,
               peak_threads=sampler.peak_threads, next_reply_seconds=f"{recovery:.2f}")

    def resubscribe(self, phone):
        """Reconnects and subscribes once the bridge has published and
        advertised again after the fault (the simulator logs both)."""
        wait_until(self.republished, 20, "the bridge publishing again")
        return self.reconnect(phone)

    def reconnect(self, phone):
        self.assertTrue(self.sim.wait("advertising", 20), "no advertising after the fault")
        fresh = phone.reconnect()
        fresh.subscribe()
        return fresh

    def republished(self):
        texts = [text for _, text in self.sim.events(self.fault_seq)]
        return all(any(t.startswith(call) and t.endswith(" ok") for t in texts)
                   for call in ("RegisterApplication", "RegisterAdvertisement"))

    def test_bluetoothd_vanishing_and_returning(self):
        def fault(_phone):
            # Back to back: the bridge sees the loss and the return in one go.
            self.sim.vanish()
            self.sim.come_back()
        self.interrupt_large_reply("vanish", fault, self.resubscribe)

    def test_adapter_powered_off_and_on(self):
        def fault(_phone):
            self.sim.set_powered(False)
            self.sim.set_powered(True)
        self.interrupt_large_reply("power_cycle", fault, self.resubscribe)

    def test_phone_disconnecting(self):
        def fault(phone):
            phone.disconnect()
            # A phone takes far longer than this to reconnect. Back at once,
            # it could still be sent the chunks that the bridge had handed to
            # bluetoothd before it heard of the disconnect.
            time.sleep(0.2)
        self.interrupt_large_reply("disconnect", fault, self.reconnect)
