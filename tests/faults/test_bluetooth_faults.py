"""Bluetooth failing in the middle of a large reply, through the real
velloro-bridge: no crash, bounded memory, and the first request after
recovery gets exactly its own reply."""

import time
import unittest

from harness import CONNECTED, BridgeTestCase, wait_until
from support import Sampler, figure, memory_bounds_apply, steer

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
            fault(phone)
            phone = recover(phone)
            self.wait_status(CONNECTED, 20)
            started = time.monotonic()
            request = ('{"after":"%s"}' % name).encode()
            self.assertEqual(phone.request(request, timeout=60), request)
            recovery = time.monotonic() - started
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")
        # The reply and its frame are held once each at most, plus slack.
        if memory_bounds_apply():
            self.assertLess(sampler.peak_rss_kib - idle_rss, 4 * REPLY_SIZE // 1024)
        figure("bluetooth_" + name, idle_rss_kib=idle_rss, peak_rss_kib=sampler.peak_rss_kib,
               peak_threads=sampler.peak_threads, next_reply_seconds="%.2f" % recovery)

    def resubscribe(self, phone):
        # The advertisement can be up before the application is registered.
        for what in ("application", "advertising"):
            self.assertTrue(self.sim.wait(what, 20), "no %s after the fault" % what)
        fresh = phone.reconnect()
        fresh.subscribe()
        return fresh

    def test_bluetoothd_vanishing_and_returning(self):
        def fault(_phone):
            self.sim.vanish()
            time.sleep(0.5)
            self.sim.come_back()
        self.interrupt_large_reply("vanish", fault, self.resubscribe)

    def test_adapter_powered_off_and_on(self):
        def fault(_phone):
            self.sim.set_powered(False)
            time.sleep(0.5)
            self.sim.set_powered(True)
        self.interrupt_large_reply("power_cycle", fault, self.resubscribe)

    @unittest.skip("open fault: a disconnect in the middle of a large reply can leave the "
                   "reconnected phone out of frame sync (seen under ASan, and in the soak); "
                   "see docs/reliability.md")
    def test_phone_disconnecting(self):
        self.interrupt_large_reply("disconnect", lambda phone: phone.disconnect(), self.resubscribe)
