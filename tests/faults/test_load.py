"""Load through the real velloro-bridge: many messages in flight from one
phone against an add-on with random latency."""

import random
import time

from velloro_testkit import frame
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.measure import Sampler, figure
from velloro_testkit.standin import steer

MESSAGES = 500
MAX_LATENCY_MS = 2000


class Load(BridgeTestCase):
    def test_500_messages_in_flight_are_each_answered_once_with_their_own_reply(self):
        phone = self.ready_phone()
        rng = random.Random(500)
        bodies = [f"reply {i:03d} {'x' * rng.randrange(0, 400)}" for i in range(MESSAGES)]
        stream = b"".join(frame(steer(body=body, delay_ms=rng.randrange(0, MAX_LATENCY_MS + 1)))
                          for body in bodies)
        with Sampler(self.bridge.pid) as sampler:
            idle_rss = sampler.sample()["VmRSS"]
            started = time.monotonic()
            for pos in range(0, len(stream), 182):  # writes straddle frames
                self.assertEqual(phone.write(stream[pos:pos + 182]), "")
            written = time.monotonic() - started
            replies = phone.wait_frames(MESSAGES, 240)
            elapsed = time.monotonic() - started
            time.sleep(1)
            late = phone.frames()
        self.assertEqual(late, [], "more replies than messages")
        self.assertCountEqual([r.decode() for r in replies], bodies)
        self.assertEqual(len(self.standin.requests()), MESSAGES)
        figure("load_500", written_seconds=f"{written:.2f}", all_replies_seconds=f"{elapsed:.1f}",
               idle_rss_kib=idle_rss, peak_rss_kib=sampler.peak_rss_kib,
               peak_threads=sampler.peak_threads, in_order=[r.decode() for r in replies] == bodies)
